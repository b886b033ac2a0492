// OpenEXR, read by the OpenEXR library (exr.cpp).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "../picture.h"

// Whether the first bytes of a file are OpenEXR's magic number.
bool isexr(const unsigned char *head, size_t size);

// The layer, part or channel that EXR pictures show, where -L names it
// (exrlayergiven); else R, G, B or Y, else Blender's beauty pass.
extern std::string exrlayer;
extern bool exrlayergiven;

// Before anything is written, with -L: whether the EXR file fd, of size
// bytes, has what -L names, else error says what it has. A file whose
// headers cannot be read passes: its damage is said at its turn.
bool exrlookahead(int fd, long long size, std::string &error);

// Reads the picture of the EXR file (positioned anywhere) as 8-bit RGB,
// handing it to sink, its layer's name in its layer. threads: 1 where workers decode files side by side,
// 0 for the library's threads, one a core. False with error set
// ("picture 1: ..." or a reason for the whole file), or with it untouched
// where sink wanted no more.
bool readexr(FILE *file, int threads, const PictureSink &sink, std::string &error);
