// GIF's own checks of damage (gif.cpp).
#pragma once

#include <cstdint>

// Whether a GIF whose last byte is last ended whole, with its trailer: cut
// short, FFmpeg's demuxer and decoder stop at the last whole picture and
// say nothing. For a stream that can be read once only.
bool gifended(uint8_t last);

// Whether the GIF in the file fd, of size bytes, has all its blocks whole
// and its trailer after them; what follows the trailer is not part of it.
bool gifwhole(int fd, long long size);
