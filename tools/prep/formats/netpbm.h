// Reading netpbm pictures and streams, P1 to P7 (netpbm.cpp).
#pragma once

#include <cstdio>
#include <string>

#include "../picture.h"

enum PnmResult {
    PnmPicture,  // picture holds the next picture of the stream
    PnmEnd,      // the stream ended cleanly before another picture
    PnmError,    // error says what is wrong
};

// Reads the next netpbm picture (P1 to P7) of a stream of pictures back to
// back, as 8-bit RGB. size is the bytes left in a regular file, or -1: a
// header that claims more pixels than that is refused before any memory is
// taken.
PnmResult readpicture(FILE *file, long long size, Picture &picture, std::string &error);

// Every picture of a stream of netpbm pictures, handed to sink; false with
// error set ("picture 3: ..." or "no picture"), or with it untouched where
// sink wanted no more.
bool readnetpbm(FILE *file, const PictureSink &sink, std::string &error);

// Whether the first two bytes of an input mark netpbm (P1 to P7, or white
// space before one, as between the pictures of a stream); next is EOF when
// the first byte is not 'P'.
bool looksnetpbm(int firstbyte, int next);
