// Helpers for the tests that run the real player on frames they write.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Names each case of a parameterized table after its row's name field.
struct CaseName {
    template <typename Case> std::string operator()(const testing::TestParamInfo<Case> &info) const
    {
        return info.param.name;
    }
};

// A new empty folder under the system's temporary folder.
std::string makedir();
void removedir(const std::string &dir);

void writefile(const std::string &path, const std::string &content);

// Content for makeentry that makes a directory, or a symbolic link to the
// rest of the string, instead of a file.
extern const std::string kDir;
extern const std::string kLink;
void makeentry(const std::string &path, const std::string &content);
std::string readfile(const std::string &path);

// The pixel bytes of a w x h test picture, top row first; seed makes the
// pictures of one sequence differ.
std::string pixelbytes(int w, int h, int seed);
// A frame file: "P6 w h 255 " and the pixel bytes.
std::string ppm(int w, int h, int seed);

struct PlayerRun {
    std::string out;  // everything written on standard output
    std::string err;  // everything written on standard error
    int status;       // exit status, or 128 + signal
};

// Runs program in dir with args (program name not included), the extra
// environment variables env ("NAME=value") and input on its standard
// input; kills it after 30 s.
PlayerRun runprogram(const char *program, const std::string &dir,
                     const std::vector<std::string> &args,
                     const std::vector<std::string> &env = {}, const std::string &input = "");

// The same for the player.
PlayerRun runplayer(const std::string &dir, const std::vector<std::string> &args,
                    const std::vector<std::string> &env = {});

// Runs the player in dir with the capture library preloaded: the window's
// size and title go to dir/window.txt, every picture shown to
// dir/frames.rgb; keys are delivered just before the first display.
PlayerRun runcaptured(const std::string &dir, const std::vector<std::string> &args,
                      const std::string &keys = "", const std::vector<std::string> &env = {});

// The pictures captured in dir for a w x h window, each turned top row
// first, as a frame file has them.
std::vector<std::string> capturedpictures(const std::string &dir, int w, int h);

// The environment of a kinoreel-prep run ($PREP) that plays with -p: its
// temporary folder under dir/tmp, its cache of frames kept for the next
// look dir/cache, the capture library in the player.
std::vector<std::string> captureenv(const std::string &dir);

// command, run where the system reports availablekb kB of memory
// available: dir/meminfo stands in for /proc/meminfo in a mount namespace
// of its own (root only).
std::string withavailablememory(const std::string &dir, int availablekb,
                                const std::string &command);

// The screen grabs captured in dir: the w x h rectangle at the screen's
// top-left corner after every swap, top row first.
std::vector<std::string> capturedscreens(const std::string &dir, int w, int h);

// An X server of the test's own (Xvfb, a screen of 640x480 unless screen
// says otherwise, no window manager), for the cases that read the screen:
// no other test's window can cover what they grab. env is "DISPLAY=:N",
// for the runs.
struct PrivateX {
    int pid;
    std::string env;
};
PrivateX startprivatex(const char *screen = "640x480x24");
void stopprivatex(const PrivateX &x);

// The line the player writes on standard error once a run when frames are
// not in its format.
extern const std::string kHint;

// The names in dir, sorted.
std::vector<std::string> listdir(const std::string &dir);

// The sRGB function (IEC 61966-2-1) of a linear value, clipped to 0 to 1,
// as an 8-bit code: the formula written out on its own, for the tests to
// hold the converter's tables and other programs' values against.
int srgbcode(float v);
