// GIF's own checks of damage (gif.cpp).
#pragma once

#include <cstdint>

// Whether a GIF whose last byte is last ended whole, with its trailer: cut
// short, FFmpeg's demuxer and decoder stop at the last whole picture and
// say nothing.
bool gifended(uint8_t last);
