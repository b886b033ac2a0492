// WebP's own limits (webp.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

// Whether a WebP file holds an animation (an ANIM or ANMF chunk), which
// FFmpeg 5.1's decoder cannot decode: it says only "image data not found".
bool webpanimated(const uint8_t *data, size_t size);

// Said of an animated WebP.
extern const char *const kAnimatedWebp;
