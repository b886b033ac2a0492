// The sRGB encoding of linear light by tables gives exactly the formula's
// 8-bit codes: every half-float value (what a half EXR can hold), and a
// sweep of floats with 0, the straight part of the curve and its end, the
// codes' edges, 1, above 1, negatives, NaN and the infinities.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "../tools/prep/pixels/srgb.h"
#include "harness.h"

namespace {

float fromhalf(uint16_t h)
{
    int sign = h >> 15, exponent = (h >> 10) & 31, mantissa = h & 1023;
    float v = exponent == 0    ? std::ldexp(float(mantissa), -24)
              : exponent == 31 ? (mantissa ? std::numeric_limits<float>::quiet_NaN()
                                           : std::numeric_limits<float>::infinity())
                               : std::ldexp(float(mantissa | 1024), exponent - 25);
    return sign ? -v : v;
}

TEST(Srgb, EveryHalfFloatValue)
{
    srgbprepare();
    for (uint32_t h = 0; h < 65536; ++h) {
        float v = fromhalf(uint16_t(h));
        ASSERT_EQ(int(srgb8(v)), srgbcode(v)) << "half 0x" << std::hex << h << " = " << v;
    }
}

TEST(Srgb, FloatSweep)
{
    srgbprepare();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> values = {0.0f, -0.0f, 1e-45f, 1e-38f, 0.0031308f, 0.00313f, 0.0031309f,
                                 0.5f, 0.99999994f, 1.0f, 1.0000001f, 2.0f, 1e30f, inf, -inf,
                                 -1.0f, -1e-30f, std::numeric_limits<float>::quiet_NaN(),
                                 -std::numeric_limits<float>::quiet_NaN()};
    // Every code's edge and its neighbours, found from the formula itself.
    for (int k = 1; k < 256; ++k) {
        float lo = 0, hi = 1;
        for (int i = 0; i < 60; ++i) {
            float mid = lo + (hi - lo) / 2;
            (srgbcode(mid) >= k ? hi : lo) = mid;
        }
        values.insert(values.end(), {std::nextafter(hi, 0.0f), hi, std::nextafter(hi, 2.0f)});
    }
    // And a million steps from 0 to 2.
    for (int i = 0; i <= 1000000; ++i)
        values.push_back(float(i) * 2e-6f);
    for (float v : values)
        ASSERT_EQ(int(srgb8(v)), srgbcode(v)) << v;
    // Rows of big- and little-endian samples, a step apart, come out alike.
    float row[3] = {0.25f, -1.0f, 0.75f};
    uint8_t bytes[12], big[12], out[6] = {}, outbig[6] = {};
    memcpy(bytes, row, sizeof row);
    for (int i = 0; i < 12; ++i)
        big[i] = bytes[(i / 4) * 4 + 3 - i % 4];
    srgbrow(bytes, 4, false, 3, out, 2);
    srgbrow(big, 4, true, 3, outbig, 2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(int(out[2 * i]), srgbcode(row[i]));
        EXPECT_EQ(int(outbig[2 * i]), srgbcode(row[i]));
    }
}

}  // namespace
