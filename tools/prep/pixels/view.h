// Floating-point pictures shown through a view of an OpenColorIO config
// (view.cpp), as review tools show them.
#pragma once

#include <string>

// Sets up the view that floating-point pictures are shown through: VIEW of
// DISPLAY in the config $OCIO names (nullptr: the config's default
// display, or that display's default view). Without $OCIO and without
// either, none: true, and the sRGB function is theirs. False with error:
// no config for -V or -D, a config that cannot be read, a display or view
// it lacks (listing those it has).
bool setupview(const char *display, const char *view, std::string &error);

// Whether a view is set up; how it is said ("the view Filmic of the
// display sRGB"); and whether it is the config's default, neither -V nor
// -D having chosen it.
bool viewing();
std::string viewname();
bool viewbydefault();
// What makes the view's pixels: display, view and the config's and the
// processor's identities ("" without a view).
std::string viewkey();

// count pixels of 32-bit float RGB, scene-linear, through the view to
// 8-bit RGB.
void applyview(const float *rgb, long count, unsigned char *out);
