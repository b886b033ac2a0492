// Reading one input: opening it and handing it to its format's reader
// (readinput.cpp).
#pragma once

#include <string>
#include <vector>

#include "inputs.h"
#include "workers.h"

// Reads every picture of input, handing each to sink: netpbm by the
// converter's own reader, the rest by FFmpeg's libraries. threads: the
// decoder's own (0: one per core). False with the message that ends the
// run, naming the input (or with none, where sink wanted no more).
bool readinput(const Input &input, bool stdinclosed, int threads, const TimedSink &sink,
               std::string &error);

// Before any frame is written, every input that can be looked at before it
// is read: with -e or -V, it must be a floating-point picture; with -L, an
// EXR must have what it names. Ends the run, naming the input, where not.
void lookahead(const std::vector<Input> &inputs);
