// PNG's own checks of damage (png.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "../picture.h"

// Whether data begins with PNG's signature.
bool pngsignature(const uint8_t *data, size_t size);

// Whether every chunk of a PNG, up to IEND, has the CRC it claims; else
// bad names the chunk. What is not a PNG, or is cut short, is the
// decoder's to say.
bool pngcrcs(const uint8_t *data, size_t size, std::string &bad);

// Whether a PNG of bytes bytes could hold a picture of width x height:
// zlib inflates at most about 1032 bytes a byte, and a PNG row holds at
// least a byte and a bit a pixel, so a 74-byte file cannot be a picture of
// gigabytes.
bool pngcanhold(long long width, long long height, long long bytes);

enum PngRead {
    PngDone,    // picture holds the file's picture
    PngFailed,  // error says why (a read error)
    PngOther,   // not for this reader, or something is wrong: FFmpeg's to read and judge
};

// Reads the PNG file (a regular file, read whole from its start) as 8-bit
// RGB into picture; where it returns PngOther, the file is back at its
// start for FFmpeg.
PngRead readpng(FILE *file, Picture &picture, std::string &error);
