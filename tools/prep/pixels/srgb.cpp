// Scene-linear light to 8-bit sRGB (IEC 61966-2-1) at table speed, with
// exactly the values of the formula: a 1080p EXR has six million samples,
// and pow for each took most of its conversion time.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "srgb.h"

uint8_t srgb8formula(float linear)
{
    if (!(linear > 0))  // NaN too
        return 0;
    if (linear >= 1)
        return 255;
    double v = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(double(linear), 1 / 2.4) - 0.055;
    return uint8_t(std::lround(v * 255));
}

namespace {

// The formula rises with its input, so code k begins at one float value,
// kStart[k], and a float in (0, 1) is code k for kStart[k] <= x <
// kStart[k + 1]. The bit patterns of positive floats sort as the floats
// do: a bucket of 2^15 neighbouring patterns gives the code at its start,
// and one comparison with the next start gives the exact one, as no
// bucket holds more than one start (every float below 1 was compared with
// the formula when this was written).
const int kShift = 15;
const uint32_t kOne = 0x3f800000;  // 1.0f
uint32_t kStart[257];              // kStart[256]: beyond every pattern
uint8_t kBucket[(kOne >> kShift) + 1];
std::once_flag built;

uint32_t bitsof(float f)
{
    uint32_t b;
    memcpy(&b, &f, sizeof b);
    return b;
}

float floatof(uint32_t b)
{
    float f;
    memcpy(&f, &b, sizeof f);
    return f;
}

void buildtables()
{
    kStart[0] = 0;
    for (int k = 1; k <= 255; ++k) {
        // The least pattern whose code is at least k.
        uint32_t lo = kStart[k - 1], hi = kOne;
        while (lo < hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            if (srgb8formula(floatof(mid)) >= k)
                hi = mid;
            else
                lo = mid + 1;
        }
        kStart[k] = lo;
    }
    kStart[256] = UINT32_MAX;
    int code = 0;
    for (uint32_t b = 0; b <= (kOne >> kShift); ++b) {
        while (code < 255 && kStart[code + 1] <= b << kShift)
            ++code;
        kBucket[b] = uint8_t(code);
    }
}

}  // namespace

void srgbprepare()
{
    std::call_once(built, buildtables);
}

uint8_t srgb8(float linear)
{
    // Without branches, which samples of 0 and 1 side by side would
    // mispredict: negative values, -0 and NaN sort above +inf as
    // patterns, and everything from 1 up to +inf is 1's code, 255.
    uint32_t b = bitsof(linear);
    bool zero = b > 0x7f800000u;
    b = std::min(b, kOne);
    int code = kBucket[b >> kShift];
    code += b >= kStart[code + 1];
    return zero ? 0 : uint8_t(code);
}

void srgbrow(const uint8_t *in, int step, bool bigendian, int count, uint8_t *out, int outstep)
{
    const bool swap = bigendian != (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
    for (int x = 0; x < count; ++x, in += step, out += outstep) {
        uint32_t bits;
        memcpy(&bits, in, sizeof bits);
        if (swap)
            bits = __builtin_bswap32(bits);
        *out = srgb8(floatof(bits));
    }
}
