// A picture as every reader hands it on (8-bit RGB, rows top first), how a
// reader hands its pictures on, and the largest picture the player shows.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;  // rows top first, 3 bytes a pixel
    // As decoded, before it was scaled down to fit (fitpicture).
    int decodedwidth = 0;
    int decodedheight = 0;
    // An EXR's layer shown ("" for its R, G, B or Y), which every EXR of a
    // run shares.
    bool exr = false;
    std::string layer;
    // Floating-point light shown through the view of $OCIO's config.
    bool viewed = false;
};

// Called for each picture of an input, in order; position counts from 1.
// It may take the picture's pixels; false: decode no more.
using PictureSink = std::function<bool(Picture &, long position)>;

// Reports progress of a video: seconds decoded and its duration (0 when
// unknown).
using ProgressSink = std::function<void(double seconds, double duration)>;

// Whether the player can show a picture of w x h: sides up to 32767 (the X
// window system's limit) and at most 2147483647 bytes of RGB. Else error
// says so.
bool fitsplayer(long long w, long long h, std::string &error);
