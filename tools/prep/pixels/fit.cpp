// Fitting pictures to a screen (-z): a picture larger than the box is
// scaled down to fit inside it, its aspect ratio kept; one that fits is
// left as it is, byte for byte.
extern "C" {
#include <libavutil/macros.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "fit.h"

namespace {

// Each worker scales with a context and rows of its own.
struct Scaler {
    SwsContext *context = nullptr;
    std::vector<uint8_t> in, out;
    ~Scaler() { sws_freeContext(context); }
};
thread_local Scaler scaler;

// The area filter: each pixel is the average of the pixels it covers, so
// nothing aliases however far a picture shrinks, and no edge rings (a
// Lanczos filter overshoots beside the hard edges of renders, text and
// wireframes). Chroma at full resolution in and out, and exact rounding:
// swscale otherwise halves the colour resolution of an RGB picture on its
// way through, which blurs coloured edges by tens of levels.
const int kScaleFlags = SWS_AREA | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP | SWS_ACCURATE_RND;

// The size a w x h picture takes to fit inside boxw x boxh: itself where it
// fits, else scaled down with its aspect ratio kept, each side rounded to
// the nearest pixel and at least 1.
void fittedsize(int w, int h, int boxw, int boxh, int &outw, int &outh)
{
    outw = w, outh = h;
    if (boxw <= 0 || boxh <= 0 || (w <= boxw && h <= boxh))
        return;
    // The side that overflows most sets the scale; the other is rounded,
    // half up.
    if ((long long)w * boxh >= (long long)h * boxw) {
        outw = boxw;
        outh = int((2LL * h * boxw + w) / (2LL * w));
    } else {
        outh = boxh;
        outw = int((2LL * w * boxh + h) / (2LL * h));
    }
    outw = std::max(outw, 1);
    outh = std::max(outh, 1);
}

}  // namespace

void fitpicture(Picture &p, int boxw, int boxh)
{
    p.decodedwidth = p.width;
    p.decodedheight = p.height;
    int w, h;
    fittedsize(p.width, p.height, boxw, boxh, w, h);
    if (w == p.width && h == p.height)
        return;
    scaler.context = sws_getCachedContext(scaler.context, p.width, p.height, AV_PIX_FMT_RGB24, w, h,
                                          AV_PIX_FMT_RGB24, kScaleFlags, nullptr, nullptr, nullptr);
    // RGB to RGB at sizes the player takes: only memory can be missing.
    if (scaler.context == nullptr)
        throw std::bad_alloc();
    // swscale's fast paths read and write whole aligned blocks: rows of
    // its own with room to spare on both sides.
    size_t inrow = size_t(FFALIGN(p.width * 3, 64)), outrow = size_t(FFALIGN(w * 3, 64));
    scaler.in.resize(inrow * size_t(p.height + 1));
    scaler.out.resize(outrow * size_t(h + 1));
    for (int y = 0; y < p.height; ++y)
        memcpy(&scaler.in[size_t(y) * inrow], &p.rgb[size_t(y) * size_t(p.width) * 3],
               size_t(p.width) * 3);
    const uint8_t *src[4] = {scaler.in.data(), nullptr, nullptr, nullptr};
    int srcstride[4] = {int(inrow), 0, 0, 0};
    uint8_t *dst[4] = {scaler.out.data(), nullptr, nullptr, nullptr};
    int dststride[4] = {int(outrow), 0, 0, 0};
    sws_scale(scaler.context, src, srcstride, 0, p.height, dst, dststride);
    p.width = w;
    p.height = h;
    p.rgb.resize(size_t(w) * size_t(h) * 3);
    for (int y = 0; y < h; ++y)
        memcpy(&p.rgb[size_t(y) * size_t(w) * 3], &scaler.out[size_t(y) * outrow], size_t(w) * 3);
}
