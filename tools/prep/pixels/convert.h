// FFmpeg's decoded frames as 8-bit RGB, and the settings that change the
// pixels of floating-point pictures (convert.cpp).
#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../picture.h"

// Floating-point (linear) pictures keep their values as they stand, clipped
// to 8 bits, instead of being encoded with the sRGB transfer function (-l).
extern bool keeplinear;

// The exposure of floating-point pictures (-e): their samples are
// multiplied by exposuregain first. Any other input is refused.
extern bool exposing;
extern float exposuregain;
// Said of an input that -e cannot expose, or -V show through a view.
extern const char *const kNotFloatingPoint;
extern const char *const kNotFloatingPointView;
// With -e or -V, which take floating-point pictures only, what is said of
// any other: one of the two above; nullptr, any picture is taken.
extern const char *floatonly;

using ScalerPtr = std::unique_ptr<SwsContext, decltype(&sws_freeContext)>;

// What one decoder's conversions keep from picture to picture.
struct Converter {
    ScalerPtr scaler{nullptr, sws_freeContext};
    std::vector<uint8_t> rows;
};

// The frame as 8-bit RGB in p: exposed first with -e (in the frame itself),
// which refuses a frame that is not floating-point. False with error set.
bool convert(AVFrame *f, Converter &cv, Picture &p, std::string &error);

// count pixels of floating-point light, channels samples each (3: RGB,
// 1: grey) one after another, as 8-bit RGB: exposed (in samples), then
// through the view where one is set, else the sRGB function.
void encodefloat(float *samples, int channels, long count, unsigned char *rgb);

// Floating-point light kept linear (-l), planes of width x height (3: R, G,
// B; 1: grey), as 8-bit RGB in p, as the ffmpeg command converts it to
// rgb24, exposed first with -e.
bool linearfloat(std::vector<float> planes[3], int channels, int width, int height, Picture &p,
                 std::string &error);
