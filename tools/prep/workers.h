// Worker threads that decode inputs side by side while one writer, the
// main thread, takes their pictures strictly in input order (workers.cpp).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "inputs.h"
#include "picture.h"

// Called for each picture of an input, in order, with where a video is in
// its time (for the progress line); false: decode no more.
using TimedSink =
    std::function<bool(Picture &, long position, double seconds, double duration)>;

// Decodes input i, the decoder taking threads of its own (0: one per
// core), handing each picture to sink; false with the message that ends
// the run.
using DecodeInput =
    std::function<bool(size_t i, int threads, const TimedSink &sink, std::string &error)>;

// Writes a picture of input i: called by nextpicture's caller, or, with no
// workers, as the picture is decoded.
using WritePicture =
    std::function<void(size_t i, Picture &, long position, double seconds, double duration)>;

// Starts up to jobs workers for inputs, never more than there are inputs;
// with one, this thread decodes as it writes, one picture at a time.
void startworkers(const std::vector<Input> &inputs, int jobs, const DecodeInput &decode,
                  const WritePicture &write);
// Writes every picture of input i, in order; the input's error, once its
// pictures before it are written, ends the run.
void writeinput(size_t i);
// Stops the workers, once every input is written.
void stopworkers();
