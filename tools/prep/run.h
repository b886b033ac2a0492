// The run: every picture of every input written as a frame (run.cpp).
#pragma once

#include <string>
#include <vector>

#include "inputs.h"

// What a run is asked to do.
struct RunOptions {
    std::string outroot;     // frames are outroot.N.ppm
    long first = 1;          // N of the first frame
    bool force = false;      // -f
    bool stdinclosed = false;
    long long playmemory = -1;  // 0 or more (-p): the bytes the player may take
    int jobs = 1;            // workers decoding side by side
    int fitwidth = 0;        // -z: pictures scaled to fit inside this box; 0: none
    int fitheight = 0;
    bool fitscreen = false;  // the box is the screen's (-p without -z): said when it scales
    // -r: swaps per picture, swapsnum / swapsden (R / FPS, 1 or more), and
    // how it is said ("24 fps on a display at 60 Hz"); empty without -r.
    long long swapsnum = 1, swapsden = 1;
    std::string cadence;
    double fps = 0, hz = 0;  // -r: the pictures' rate, the display's it paces them for
    std::string fpstext, hztext;
    // -p without -o: each input's frames kept for the next look, keyed by
    // its identity and keyoptions (what changes pixels); outroot is in the
    // cache's play folder, and where the cache fails the frames move to
    // one under $TMPDIR, outroot with them.
    bool keep = false;
    std::string keyoptions;
};

// Reads every picture of inputs, in order, and writes each as the frame
// outroot.N.ppm, N from first, gaps left out; stops the run on the first
// error. With -r a picture is written as one frame a swap of its time,
// the repeats hard links of the first. With playmemory 0 or more (-p),
// also stops before writing a picture that would make the sequence larger
// than that many bytes, the memory the player may take. Gives the number
// after the last frame; outroot is where the frames are.
long long convertinputs(const std::vector<Input> &inputs, RunOptions &options);
