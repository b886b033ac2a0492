// What a user sees on an X server without a window manager (a kiosk, a
// bare Xvfb): the screen itself is grabbed after every swap, besides the
// GL buffer, under an X server of the test's own.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

// A picture whose top row is red and left column green, the rest seeded:
// any shift of the window shows at the screen's corner.
std::string bordered(int w, int h, int seed)
{
    std::string bytes = pixelbytes(w, h, seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            char *p = &bytes[(size_t(y) * w + x) * 3];
            if (y == 0) {
                p[0] = char(255), p[1] = 0, p[2] = 0;
            } else if (x == 0) {
                p[0] = 0, p[1] = char(255), p[2] = 0;
            }
        }
    return bytes;
}

// Where two pictures first differ, as "pixel (x,y)", or "" when equal:
// a readable failure instead of two dumps of pixel bytes.
std::string firstdifference(const std::string &got, const std::string &want, int w)
{
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + " for " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i])
            return "pixel (" + std::to_string(i / 3 % size_t(w)) + "," +
                   std::to_string(i / 3 / size_t(w)) + ")";
    return "";
}

struct ScreenCase {
    const char *name;
    int w, h;
};

const ScreenCase kSizes[] = {
    {"OnePixel", 1, 1},   {"ThreeByOne", 3, 1}, {"OneByThree", 1, 3}, {"TwoByOne", 2, 1},
    {"OneByTwo", 1, 2},   {"Wide64x1", 64, 1},  {"Tall1x100", 1, 100}, {"Bordered7x5", 7, 5},
    {"Typical320x240", 320, 240},
};

class Screen : public testing::TestWithParam<ScreenCase> {};

TEST_P(Screen, EveryPictureWholeAtTheTopLeftCorner)
{
    const ScreenCase &c = GetParam();
    std::string dir = makedir();
    std::vector<std::string> pictures{bordered(c.w, c.h, 1), bordered(c.w, c.h, 2)};
    for (int n = 1; n <= 2; ++n)
        writefile(dir + "/a." + std::to_string(n) + ".ppm",
                  "P6 " + std::to_string(c.w) + " " + std::to_string(c.h) + " 255 " +
                      pictures[n - 1]);
    PrivateX x = startprivatex();
    PlayerRun run = runcaptured(dir, {"a", "1", "2", "2"}, "", {x.env});
    stopprivatex(x);
    ASSERT_EQ(run.status, 0) << "stderr: " << run.err;

    std::vector<std::string> shown = capturedpictures(dir, c.w, c.h);
    std::vector<std::string> screen = capturedscreens(dir, c.w, c.h);
    ASSERT_EQ(shown.size(), 4u);
    ASSERT_EQ(screen.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(firstdifference(shown[i], pictures[i % 2], c.w), "") << "GL buffer, picture " << i;
        EXPECT_EQ(firstdifference(screen[i], pictures[i % 2], c.w), "") << "screen, picture " << i;
    }
    removedir(dir);
}

INSTANTIATE_TEST_SUITE_P(Player, Screen, testing::ValuesIn(kSizes), CaseName());

}  // namespace
