// Turning pictures upright as their display matrix says, as the ffmpeg
// command turns them by default: a quarter turn either way (with a flip
// where the matrix mirrors), a half turn, or flips.
extern "C" {
#include <libavutil/display.h>
}

#include <cmath>
#include <cstdio>
#include <cstring>

#include "turn.h"

Orientation orientation(const int32_t *matrix)
{
    Orientation o;
    if (matrix == nullptr)
        return o;
    double theta = -std::round(av_display_rotation_get(matrix));
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    if (std::fabs(theta - 90) < 1)
        o.turn = matrix[3] > 0 ? TurnCclockFlip : TurnClock;
    else if (std::fabs(theta - 270) < 1)
        o.turn = matrix[3] < 0 ? TurnClockFlip : TurnCclock;
    else if (std::fabs(theta - 180) < 1) {
        o.hflip = matrix[0] < 0;
        o.vflip = matrix[4] < 0;
    } else if (std::fabs(theta) < 1) {
        o.vflip = matrix[4] < 0;
    } else if (!std::isnan(theta)) {
        o.other = theta;
    }
    return o;
}

// The line for a turn that is no quarter turn: turned, the picture would
// need a larger frame and corners of no picture.
std::string noquarterturn(const Orientation &o)
{
    char degrees[32];
    snprintf(degrees, sizeof degrees, "%.0f", o.other);
    return std::string("its display matrix turns it by ") + degrees +
           " degrees: kinoreel-prep turns pictures by quarter turns only";
}

// The picture turned as o says.
void turn(Picture &p, const Orientation &o)
{
    if (o.turn == TurnNone && !o.hflip && !o.vflip)
        return;
    int w = p.width, h = p.height;
    bool quarter = o.turn != TurnNone;
    int ow = quarter ? h : w, oh = quarter ? w : h;
    std::vector<unsigned char> out(p.rgb.size());
    for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) {
            int sx = x, sy = y;
            switch (o.turn) {
            case TurnClock: sx = y, sy = h - 1 - x; break;
            case TurnCclock: sx = w - 1 - y, sy = x; break;
            case TurnCclockFlip: sx = y, sy = x; break;
            case TurnClockFlip: sx = w - 1 - y, sy = h - 1 - x; break;
            case TurnNone:
                sx = o.hflip ? w - 1 - x : x;
                sy = o.vflip ? h - 1 - y : y;
                break;
            }
            memcpy(&out[(size_t(y) * ow + x) * 3], &p.rgb[(size_t(sy) * w + sx) * 3], 3);
        }
    p.rgb.swap(out);
    p.width = ow;
    p.height = oh;
}
