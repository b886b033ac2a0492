// The command line of kinoreel-prep (options.cpp):
//   kinoreel-prep [-o ROOT] [-s FIRST] [-f] [-l] [-e STOPS] [-L LAYER]
//                 [-V VIEW] [-D DISPLAY] [-z WxH] [-r FPS] [-R HZ]
//                 [-j JOBS] [-p PASSES] [-C SIZE] [-v] INPUT...
#pragma once

#include <string>
#include <vector>

#include "display.h"
#include "run.h"

struct Options {
    bool closed[3];          // standard streams closed at the start
    std::string root;        // -o
    bool rootgiven = false;
    long first = 1;          // -s
    bool force = false;      // -f
    int fitwidth = 0, fitheight = 0;  // -z; 0: keep every pixel
    bool fitgiven = false;
    const char *fps = nullptr;  // -r as given, for its messages
    long long fpsnum = 0, fpsden = 1, hznum = 0, hzden = 1;
    long jobs = 1;           // -j
    long passes = 0;         // -p; 0: no playing
    bool verbose = false;    // -v
    const char *view = nullptr, *display = nullptr;  // -V, -D
    long long cachebound = -1;  // -C; -1: the default
    std::vector<std::string> inputs;
};

// Reads the command line: --help and --version are answered, and a bad
// option or value ends the program with its line, before any work. -l, -e,
// -L and the view (-V, -D, $OCIO) are set for the readers at once.
Options readoptions(int argc, char **argv);

// What of the options changes the pixels of frames, for the keys of the
// frames kept for the next look.
std::string keyoptions(const RunOptions &run);

// What the run is asked to do, from the options and the screen the frames
// play on: the box pictures fit in, and -r's cadence on the screen's rate
// (-R's where given). A rate the screen cannot show ends the program.
RunOptions runoptions(const Options &options, Monitor screen);
