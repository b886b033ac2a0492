// JPEG's own checks of damage (jpeg.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "../picture.h"

// What jpegdamage says of a second picture after a whole one in a packet:
// the whole one is written, and the damaged one named.
extern const char *const kMerged;

// What is wrong with the JPEG pictures of a packet, else nullptr: a frame
// header with no picture data after it, or kMerged. Of a still file (the
// packet is the file), the first whole picture is the picture.
const char *jpegdamage(const uint8_t *data, size_t size, bool still);

// Whether data begins with a JPEG's start marker.
bool jpegstart(const uint8_t *data, size_t size);

// Whether a warning of FFmpeg's JPEG decoder (its format string) means a
// picture was not decoded whole: a JPEG cut short (its end marker, or the
// scans of a progressive one, missing) is decoded with what it has and
// said only at warning level.
bool jpegdamagewarning(const char *format);

// Whether the JPEG file fd is arithmetic-coded, which FFmpeg 5.1 cannot
// decode.
bool jpegarithmetic(int fd);

// Reads the JPEG picture of file with libjpeg, as 8-bit RGB, handing it to
// sink; false with error set ("picture 1: ..."), or with it untouched
// where sink wanted no more.
bool readjpeg(FILE *file, const PictureSink &sink, std::string &error);

// What an error of FFmpeg's JPEG decoder means where it cannot decode a
// kind of JPEG at all, else nullptr: no damage, and said so.
const char *jpegunsupported(const std::string &said);
