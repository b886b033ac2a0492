// Turning pictures upright (turn.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "../picture.h"

// How a picture is turned upright for display, from its display matrix.
enum Turn { TurnNone, TurnClock, TurnCclock, TurnClockFlip, TurnCclockFlip };
struct Orientation {
    Turn turn = TurnNone;
    bool hflip = false, vflip = false;
    double other = 0;  // degrees of a turn that is no quarter turn: refused
};

// How a picture with this display matrix (nullptr: none) is turned upright.
Orientation orientation(const int32_t *matrix);
// The line for a turn that is no quarter turn, which is refused.
std::string noquarterturn(const Orientation &o);
// The picture turned as o says.
void turn(Picture &p, const Orientation &o);
