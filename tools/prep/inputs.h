// The inputs named on the command line (inputs.cpp): files, standard
// input, and numbered-sequence patterns expanded in numeric order.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct Input {
    std::string name;  // as shown in messages: the path, or "standard input"
    std::string path;  // what to open; empty for standard input
    long long skip;    // frame numbers left empty before it (a gap in a pattern)
    bool known;        // dev and ino hold the file's identity
    dev_t dev;
    ino_t ino;
};

// The inputs the arguments stand for, patterns expanded in numeric order.
// Warns of a gap in a pattern and of a plain list whose numbers go down.
std::vector<Input> expandinputs(const std::vector<std::string> &args);

// The root a temporary folder's frames are named after, from the first
// input: its base name without extension, without its number field (of a
// pattern, or of the first name of a numbered sequence) and the separators
// around it, without control bytes; "frame" when nothing is left.
std::string rootfromname(const std::vector<std::string> &args);
