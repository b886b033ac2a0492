// Decoding stills and videos through FFmpeg's libraries (decode.cpp).
#pragma once

#include <cstdio>
#include <string>

#include "../inputs.h"
#include "../picture.h"

// Decodes every picture of a still or video that FFmpeg's libraries read,
// from file (positioned at its start), calling sink for each. On failure
// returns false with error set ("picture 3: ..." or a reason for the whole
// input). threads: the decoder's own threads for pictures that stand alone
// (0: one per core); a video's frames are always decoded on every core.
bool decodemedia(FILE *file, const Input &input, int threads, const PictureSink &sink,
                 const ProgressSink &progress, std::string &error);
