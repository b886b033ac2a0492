// Fitting pictures to a screen, -z (fit.cpp).
#pragma once

#include "../picture.h"

// Scales picture down to fit inside boxw x boxh (nothing where boxw is 0);
// decodedwidth and decodedheight keep its size before. Throws bad_alloc
// when the memory cannot be had.
void fitpicture(Picture &picture, int boxw, int boxh);
