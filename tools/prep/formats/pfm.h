// PFM's own (pfm.cpp).
#pragma once

#include <cstddef>

#include "../picture.h"

// Whether the first bytes of a file mark a PFM picture.
bool ispfm(const unsigned char *head, size_t size);
// A PFM picture as FFmpeg 5.1 decodes it, top row first, turned right way up.
void pfmupright(Picture &picture);
