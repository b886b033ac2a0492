// MP4 and QuickTime's own checks of damage (mov.cpp).
#pragma once

#include <string>

// Whether the MP4 or MOV file fd, of size bytes, is cut inside one of its
// top-level boxes; box is then that box's type ("moov", "mdat").
bool movcut(int fd, long long size, std::string &box);
