// Writing frame files whole, never over what must stay (writeframe.cpp).
#pragma once

#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "inputs.h"
#include "picture.h"

// Creates the folder of a root and its parents where missing (mkdir -p).
void makefolder(const std::string &root);

// The inputs still to be read, by file identity (device and inode), each
// with the names it is still to be read under, first first: looked up in
// constant time, so that a run is linear in its number of inputs.
struct FileIdHash {
    size_t operator()(const std::pair<dev_t, ino_t> &id) const
    {
        return std::hash<unsigned long long>()((unsigned long long)id.first * 0x9e3779b97f4a7c15ULL ^
                                               (unsigned long long)id.second);
    }
};
using PendingInputs =
    std::unordered_map<std::pair<dev_t, ino_t>, std::deque<std::string>, FileIdHash>;

// All of inputs, as still to be read; and input, read now, taken off.
PendingInputs pendinginputs(const std::vector<Input> &inputs);
void takeinput(PendingInputs &pending, const Input &input);

// The files named like frames of outroot (ROOT.N.ppm, N as printf writes
// it) that are in its folder now, by number. A gap is checked against
// them: one look at the folder, where a lookup a number would make a gap
// of millions cost millions of system calls.
using FramesThere = std::map<long long, std::string>;
FramesThere framesthere(const std::string &outroot);
// Makes sure nothing plays at the frame numbers from..from+count-1 that
// there holds: a file left there by an earlier run is removed with force,
// else the run stops; a folder there, or an input still to be read, always
// stops it.
void cleargaps(const FramesThere &there, long long from, long long count, bool force,
               const PendingInputs &pending);

// Writes picture as the frame file name: under a temporary name beside it,
// then moved into place, never over an existing file unless force, and
// never over one of pending (inputs still to be read).
void writeframe(const std::string &name, const Picture &picture, bool force,
                const PendingInputs &pending);
// Writes name as a repeat of the frame file from, the same picture: a hard
// link to it where the file system allows, else a copy of picture (of the
// file from, where picture's pixels are not at hand), written as
// writeframe writes it.
void repeatframe(const std::string &from, const std::string &name, const Picture &picture,
                 bool force, const PendingInputs &pending);
// The same two, giving why the frame is not written ("" when it is)
// instead of ending the run: for the frames kept for the next look, whose
// folder may fill.
std::string tryframe(const std::string &name, const Picture &picture, bool force,
                     const PendingInputs &pending);
std::string tryrepeat(const std::string &from, const std::string &name, const Picture &picture,
                      bool force, const PendingInputs &pending);
// name written as a copy of the frame file from, as writeframe writes.
std::string trycopy(const std::string &from, const std::string &name, bool force,
                    const PendingInputs &pending);

// A new folder for the frames, under $TMPDIR (else /tmp), that goes when
// the run ends, by a signal too (removefolder).
std::string maketempfolder();
