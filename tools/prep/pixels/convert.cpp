// FFmpeg's decoded frames as 8-bit RGB: whole-number samples read as they
// stand (8-bit kept exactly, deeper ones rounded), floating-point light
// encoded with the sRGB function after the exposure, and YUV through
// swscale as the ffmpeg command converts it to rgb24.
extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cerrno>
#include <cstring>

#include "convert.h"
#include "srgb.h"
#include "view.h"

bool keeplinear;
bool exposing;
float exposuregain = 1;
const char *const kNotFloatingPoint =
    "not a floating-point picture (EXR or PFM), the only kind -e exposes";
const char *const kNotFloatingPointView =
    "not a floating-point picture (EXR or PFM), the only kind -V shows through a view";
const char *floatonly;

namespace {

// Formats whose samples are read as they stand: RGB, grey, palette and
// bitmaps of whole-number samples. These keep 8-bit values exactly and
// scale deeper ones by rounding, as the netpbm reader does; the rest (YUV,
// floating point) go through swscale as the ffmpeg command converts them.
bool readsdirectly(const AVPixFmtDescriptor *d)
{
    if (d->flags & (AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BAYER))
        return false;
    if (!(d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) && d->nb_components > 2)
        return false;
    for (int c = 0; c < d->nb_components; ++c)
        if (d->comp[c].depth > 16)
            return false;
    return true;
}

void readdirectly(const AVFrame *f, const AVPixFmtDescriptor *d, Picture &p)
{
    const uint8_t *data[4] = {f->data[0], f->data[1], f->data[2], f->data[3]};
    std::vector<uint32_t> line(size_t(f->width));
    for (int y = 0; y < f->height; ++y) {
        unsigned char *out = &p.rgb[size_t(y) * size_t(f->width) * 3];
        if (d->flags & AV_PIX_FMT_FLAG_PAL) {
            // Palette entries are 0xAARRGGBB in native order.
            const uint32_t *palette = reinterpret_cast<const uint32_t *>(f->data[1]);
            const uint8_t *index = f->data[0] + ptrdiff_t(y) * f->linesize[0];
            for (int x = 0; x < f->width; ++x) {
                uint32_t colour = palette[index[x]];
                out[3 * x] = uint8_t(colour >> 16);
                out[3 * x + 1] = uint8_t(colour >> 8);
                out[3 * x + 2] = uint8_t(colour);
            }
            continue;
        }
        bool rgb = d->flags & AV_PIX_FMT_FLAG_RGB;
        for (int c = 0; c < (rgb ? 3 : 1); ++c) {
            av_read_image_line2(line.data(), data, f->linesize, d, 0, y, c, f->width, 0, 4);
            uint32_t max = (uint32_t(1) << d->comp[c].depth) - 1;
            for (int x = 0; x < f->width; ++x) {
                uint32_t v = line[size_t(x)];
                if (f->format == AV_PIX_FMT_MONOWHITE)
                    v = 1 - v;
                auto out8 = uint8_t((uint64_t(v) * 255 + max / 2) / max);
                if (rgb)
                    out[3 * x + c] = out8;
                else
                    out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = out8;
            }
        }
    }
}

// 32-bit floating-point RGB, RGBA and grey (EXR, PFM) hold scene-linear
// light: each sample is encoded with the sRGB transfer function
// (IEC 61966-2-1), as displays expect, clipped to 0..1, then rounded to 8
// bits. Grey stays grey: it is not taken for limited-range luma.
bool readsfloat(const AVPixFmtDescriptor *d)
{
    if (!(d->flags & AV_PIX_FMT_FLAG_FLOAT) || (d->nb_components != 1 && d->nb_components < 3))
        return false;
    for (int c = 0; c < d->nb_components; ++c)
        if (d->comp[c].depth != 32)
            return false;
    return true;
}

// Through the view: the planes' samples gathered into rows of RGB first.
void viewfloat(const AVFrame *f, const AVPixFmtDescriptor *d, Picture &p)
{
    bool swap = bool(d->flags & AV_PIX_FMT_FLAG_BE) != (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
    int channels = d->nb_components == 1 ? 1 : 3;
    std::vector<float> row(size_t(f->width) * 3);
    for (int y = 0; y < f->height; ++y) {
        for (int c = 0; c < 3; ++c) {
            const AVComponentDescriptor &comp = d->comp[channels == 1 ? 0 : c];
            const uint8_t *in = f->data[comp.plane] + ptrdiff_t(y) * f->linesize[comp.plane] + comp.offset;
            for (int x = 0; x < f->width; ++x, in += comp.step) {
                uint32_t bits;
                memcpy(&bits, in, 4);
                bits = swap ? __builtin_bswap32(bits) : bits;
                memcpy(&row[size_t(x) * 3 + size_t(c)], &bits, 4);
            }
        }
        applyview(row.data(), f->width, &p.rgb[size_t(y) * size_t(f->width) * 3]);
    }
}

void readfloat(const AVFrame *f, const AVPixFmtDescriptor *d, Picture &p)
{
    if (viewing()) {
        viewfloat(f, d, p);
        return;
    }
    bool bigendian = d->flags & AV_PIX_FMT_FLAG_BE;
    int channels = d->nb_components == 1 ? 1 : 3;
    srgbprepare();
    for (int y = 0; y < f->height; ++y) {
        unsigned char *out = &p.rgb[size_t(y) * size_t(f->width) * 3];
        for (int c = 0; c < channels; ++c) {
            const AVComponentDescriptor &comp = d->comp[c];
            const uint8_t *row = f->data[comp.plane] + ptrdiff_t(y) * f->linesize[comp.plane] + comp.offset;
            srgbrow(row, comp.step, bigendian, f->width, out + c, 3);
        }
        if (channels == 1)
            for (int x = 0; x < f->width; ++x)
                out[3 * x + 1] = out[3 * x + 2] = out[3 * x];
    }
}

// YUV and the rest, through swscale with the flags, matrix and range the
// ffmpeg command uses for rgb24.
bool convertscaled(const AVFrame *f, Converter &cv, Picture &p, std::string &error)
{
    // The cached context is freed or given back by the call itself.
    cv.scaler.reset(sws_getCachedContext(cv.scaler.release(), f->width, f->height, AVPixelFormat(f->format),
                                     f->width, f->height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr,
                                     nullptr, nullptr));
    if (!cv.scaler) {
        error = std::string("cannot convert pixel format ") +
                av_get_pix_fmt_name(AVPixelFormat(f->format)) + " to RGB";
        return false;
    }
    // A new context starts from the defaults: the details are set each time.
    int *intable, *table, srcrange, dstrange, brightness, contrast, saturation;
    sws_getColorspaceDetails(cv.scaler.get(), &intable, &srcrange, &table, &dstrange, &brightness,
                             &contrast, &saturation);
    if (f->color_range != AVCOL_RANGE_UNSPECIFIED)
        srcrange = f->color_range == AVCOL_RANGE_JPEG;
    // Floating-point grey (-l) is light from 0 to 1, not luma in the video
    // range: swscale would stretch it (0.25 to 56, not 64).
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(AVPixelFormat(f->format));
    if (d != nullptr && (d->flags & AV_PIX_FMT_FLAG_FLOAT) && d->nb_components <= 2)
        srcrange = 1;
    sws_setColorspaceDetails(cv.scaler.get(), sws_getCoefficients(f->colorspace), srcrange, table,
                             dstrange, brightness, contrast, saturation);
    // swscale's fast paths want aligned rows with room to spare: it writes
    // into rows of its own, copied out after.
    int linesize = FFALIGN(f->width * 3, 64);
    cv.rows.resize(size_t(linesize) * size_t(f->height + 1));
    uint8_t *dst[4] = {cv.rows.data(), nullptr, nullptr, nullptr};
    int dstlinesize[4] = {linesize, 0, 0, 0};
    sws_scale(cv.scaler.get(), f->data, f->linesize, 0, f->height, dst, dstlinesize);
    for (int y = 0; y < f->height; ++y)
        memcpy(&p.rgb[size_t(y) * size_t(f->width) * 3], &cv.rows[size_t(y) * size_t(linesize)],
               size_t(f->width) * 3);
    return true;
}

// Multiplies every sample of a floating-point picture by the exposure's
// gain, in the frame itself (made its own first).
bool expose(AVFrame *f, const AVPixFmtDescriptor *d, std::string &error)
{
    if (av_frame_make_writable(f) < 0) {
        error = strerror(ENOMEM);
        return false;
    }
    bool bigendian = d->flags & AV_PIX_FMT_FLAG_BE;
    for (int c = 0; c < d->nb_components; ++c) {
        const AVComponentDescriptor &comp = d->comp[c];
        for (int y = 0; y < f->height; ++y) {
            uint8_t *at = f->data[comp.plane] + ptrdiff_t(y) * f->linesize[comp.plane] + comp.offset;
            for (int x = 0; x < f->width; ++x, at += comp.step) {
                uint32_t bits;
                memcpy(&bits, at, 4);
                if (bigendian)
                    bits = __builtin_bswap32(bits);
                float v;
                memcpy(&v, &bits, 4);
                v *= exposuregain;
                memcpy(&bits, &v, 4);
                if (bigendian)
                    bits = __builtin_bswap32(bits);
                memcpy(at, &bits, 4);
            }
        }
    }
    return true;
}

}  // namespace

bool convert(AVFrame *f, Converter &cv, Picture &p, std::string &error)
{
    if (f->width < 1 || f->height < 1) {
        error = "picture of " + std::to_string(f->width) + "x" + std::to_string(f->height);
        return false;
    }
    if (!fitsplayer(f->width, f->height, error))
        return false;
    p.width = f->width;
    p.height = f->height;
    p.rgb.resize(size_t(f->width) * size_t(f->height) * 3);
    p.viewed = false;
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(AVPixelFormat(f->format));
    if (d == nullptr) {
        error = "picture in an unknown pixel format";
        return false;
    }
    if (floatonly != nullptr && !readsfloat(d)) {
        error = floatonly;
        return false;
    }
    if (exposing && exposuregain != 1 && !expose(f, d, error))
        return false;
    if (f->format == AV_PIX_FMT_RGB24) {
        for (int y = 0; y < f->height; ++y)
            memcpy(&p.rgb[size_t(y) * size_t(f->width) * 3],
                   f->data[0] + ptrdiff_t(y) * f->linesize[0], size_t(f->width) * 3);
        return true;
    }
    if (readsdirectly(d)) {
        readdirectly(f, d, p);
        return true;
    }
    if (!keeplinear && readsfloat(d)) {
        readfloat(f, d, p);
        p.viewed = viewing();
        return true;
    }
    return convertscaled(f, cv, p, error);
}

void encodefloat(float *samples, int channels, long count, unsigned char *rgb)
{
    if (exposing && exposuregain != 1)
        for (long i = 0; i < count * channels; ++i)
            samples[i] *= exposuregain;
    if (viewing() && channels == 3) {
        applyview(samples, count, rgb);
        return;
    }
    if (viewing()) {
        thread_local std::vector<float> grey;
        grey.resize(size_t(count) * 3);
        for (long i = 0; i < count; ++i)
            grey[size_t(i) * 3] = grey[size_t(i) * 3 + 1] = grey[size_t(i) * 3 + 2] = samples[i];
        applyview(grey.data(), count, rgb);
        return;
    }
    srgbprepare();
    for (long i = 0; i < count; ++i)
        for (int c = 0; c < 3; ++c)
            rgb[3 * i + c] = srgb8(samples[i * channels + (channels == 1 ? 0 : c)]);
}

bool linearfloat(std::vector<float> planes[3], int channels, int width, int height, Picture &p,
                 std::string &error)
{
    // The frame borrows the planes: it owns no buffer to free.
    auto freeframe = [](AVFrame *frame) { av_frame_free(&frame); };
    std::unique_ptr<AVFrame, decltype(freeframe)> f(av_frame_alloc(), freeframe);
    if (!f) {
        error = strerror(ENOMEM);
        return false;
    }
    f->width = width;
    f->height = height;
    f->format = channels == 1 ? AV_PIX_FMT_GRAYF32LE : AV_PIX_FMT_GBRPF32LE;
    // GBRP: green, blue, red, as FFmpeg orders the planes.
    static const int kPlane[3] = {2, 0, 1};
    for (int c = 0; c < channels; ++c) {
        f->data[channels == 1 ? 0 : kPlane[c]] = reinterpret_cast<uint8_t *>(planes[c].data());
        f->linesize[channels == 1 ? 0 : kPlane[c]] = width * 4;
    }
    for (int c = 0; exposing && exposuregain != 1 && c < channels; ++c)
        for (float &v : planes[c])
            v *= exposuregain;
    Converter cv;
    p.width = width, p.height = height;
    p.viewed = false;
    return convertscaled(f.get(), cv, p, error);
}
