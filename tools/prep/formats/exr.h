// OpenEXR's own checks (exr.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

// Whether the first bytes of a file are OpenEXR's magic number.
bool isexr(const unsigned char *head, size_t size);

// Whether every chunk of a scan-line OpenEXR picture lies within its
// bytes: FFmpeg's decoder leaves the chunks it does not find as they were,
// saying nothing. Tiled and multi-part files are left to the decoder.
bool exrwhole(const uint8_t *data, size_t size);
