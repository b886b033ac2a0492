// Linear light to 8-bit sRGB (srgb.cpp).
#pragma once

#include <cstdint>

// Linear light, 8-bit sRGB encoded (0 for NaN and below 0, 255 from 1):
// srgb8 by tables, once srgbprepare has built them; srgb8formula computed.
void srgbprepare();
uint8_t srgb8(float linear);
uint8_t srgb8formula(float linear);
// count 32-bit float samples, step bytes apart, big- or little-endian, as
// srgb8 codes written outstep bytes apart.
void srgbrow(const uint8_t *in, int step, bool bigendian, int count, uint8_t *out, int outstep);
