// -p: the player found, run on the frames, its log followed (play.cpp).
#pragma once

#include <string>

#include "display.h"

// What -p needs before anything is converted: the player (its path), and
// a display to play on, looked at in screen. Ends the program, saying
// which is missing, when either is.
std::string checkplaying(Monitor &screen);

// The memory the system reports available (MemAvailable), in bytes, as the
// player checks it; -1 when unknown.
long long memoryavailable();

// -r: the pictures' rate and the display's the frames were paced for
// (one frame a swap), as numbers and as said; hz 0 without -r.
struct Pacing {
    double fps = 0, hz = 0;
    std::string fpstext, hztext;
};

// Runs the player on the frames and ends with its status. In a folder of
// its own, it runs there, so that its window title is the bare root. Its
// log comes here and ends in one line on how fast it played, unless
// verbose hands it the terminal. With pacing, the player's swaps are asked
// to wait for the display, and a line says where they did not.
[[noreturn]] void play(const std::string &program, const std::string &folder,
                       const std::string &root, long first, long last, long passes, bool verbose,
                       const Pacing &pacing);
