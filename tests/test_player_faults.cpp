// The player where the operating system or the window system fails it: read
// errors injected with strace, closed standard streams, lost output,
// arguments that look like window-system options, frames too large for the
// window system or the GL. Each runs the real player, through a shell where
// the fault needs one, with the window capture preloaded.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

// The log of frames first..last of root, each w x h, with extra lines after
// the "Read frame" or "Success!" line of some.
std::string readlog(const std::string &root, int first, int last, int w, int h)
{
    std::string log = "Reading " + root + ".ppm." + std::to_string(first) + " -> " + root +
                      ".ppm." + std::to_string(last) + "\n";
    for (int n = first; n <= last; ++n)
        log += "Opening " + root + "." + std::to_string(n) + ".ppm\nSuccess!\nRead frame " +
               std::to_string(n) + ": (" + std::to_string(w) + "," + std::to_string(h) + ",255)\n";
    return log;
}

struct FaultCase {
    const char *name;
    std::vector<int> frames;  // a.N.ppm, 64 x 48, seeded by N
    std::string command;      // the shell's; $KINOREEL and $INJECT stand for the tools
    std::string out;
    std::string err;
    int status;
    std::vector<int> shown;  // frames seen in the window, in order; 0 for black
};

const FaultCase kFaults[] = {
    {"ReadErrorInsidePixelsBlanksTheSlot", {1, 2},
     "$INJECT -s preadv a.1.ppm 1 $KINOREEL a 1 2 1",
     "Reading a.ppm.1 -> a.ppm.2\nOpening a.1.ppm\nSuccess!\nRead frame 1: (64,48,255)\n"
     "ERROR: frame 1: read error: Input/output error\n"
     "Opening a.2.ppm\nSuccess!\nRead frame 2: (64,48,255)\n",
     "", 0, {0, 2}},
    {"ReadErrorInHeaderIsUnreadable", {1, 2}, "$INJECT a.1.ppm 1 $KINOREEL a 1 2 1",
     "Reading a.ppm.1 -> a.ppm.2\nOpening a.1.ppm\nSuccess!\nERROR: frame 1: unreadable header\n"
     "Opening a.2.ppm\nSuccess!\nRead frame 2: (64,48,255)\n",
     kHint, 0, {0, 2}},
    // The GL driver's messages (LIBGL_DEBUG makes sure there are some) must
    // not go into whatever takes descriptor 2: the X connection, else.
    {"StandardErrorClosed", {1, 2}, "LIBGL_DEBUG=verbose exec $KINOREEL a 1 2 1 2>&-", readlog("a", 1, 2, 64, 48), "", 0,
     {1, 2}},
    {"StandardInputClosed", {1, 2}, "$KINOREEL a 1 2 1 <&-", readlog("a", 1, 2, 64, 48), "", 0,
     {1, 2}},
    {"StandardOutputClosed", {1, 2}, "$KINOREEL a 1 2 1 >&-", "", "", 0, {1, 2}},
    // The log is lost, the frames are still played, and the status says so.
    {"OutputFull", {1, 2}, "$KINOREEL a 1 2 2 > /dev/full", "",
     "kinoreel: standard output: No space left on device\n", 1, {1, 2, 1, 2}},
    {"OutputPipeClosedWithSigpipeIgnored", {1, 2},
     "trap '' PIPE; { sleep 0.5; $KINOREEL a 1 2 1 2>err; echo $? > status; } | true; "
     "sleep 0.2; cat err status",
     "kinoreel: standard output: Broken pipe\n1\n", "", 0, {1, 2}},
    {"MissingFilesGiveTheHint", {}, "$KINOREEL anim 1 2 1",
     "Reading anim.ppm.1 -> anim.ppm.2\nOpening anim.1.ppm\nFailed\nOpening anim.2.ppm\nFailed\n"
     "ERROR: no frames to play\n",
     kHint, 1, {}},
    {"CleanRunWritesNoStandardError", {3}, "$KINOREEL a 3 3 1", readlog("a", 3, 3, 64, 48), "", 0,
     {3}},
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
}

std::string frame(int n)
{
    return n == 0 ? std::string(64 * 48 * 3, '\0') : pixelbytes(64, 48, n);
}

class PlayerFault : public testing::TestWithParam<FaultCase> {};

TEST_P(PlayerFault, DoesWhatItCanAndSaysWhatFailed)
{
    const FaultCase &c = GetParam();
    std::string dir = makedir();
    for (int n : c.frames)
        writefile(dir + "/a." + std::to_string(n) + ".ppm", ppm(64, 48, n));
    PlayerRun run = runprogram("/bin/sh", dir, {"-c", c.command},
                               {std::string("KINOREEL=") + KINOREEL_BIN,
                                std::string("INJECT=sh ") + SOURCE_DIR + "/tests/inject-eio.sh",
                                std::string("LD_PRELOAD=") + CAPTURE_LIB, "KINOREEL_CAPTURE=" + dir,
                                "KINOREEL_KEYS="});
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
    std::vector<std::string> expected;
    for (int n : c.shown)
        expected.push_back(frame(n));
    EXPECT_TRUE(capturedpictures(dir, 64, 48) == expected) << "the pictures shown";
    removedir(dir);
}

INSTANTIATE_TEST_SUITE_P(Player, PlayerFault, testing::ValuesIn(kFaults), CaseName());

// Roots that glutInit would take for its own options if it saw them.
class WindowOptionRoot : public testing::TestWithParam<const char *> {};

TEST_P(WindowOptionRoot, IsTheRootAndTheTitle)
{
    std::string root = GetParam();
    std::string dir = makedir();
    writefile(dir + "/" + root + ".1.ppm", ppm(5, 3, 1));
    writefile(dir + "/" + root + ".2.ppm", ppm(5, 3, 2));
    PlayerRun run = runcaptured(dir, {root, "1", "2", "1"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, readlog(root, 1, 2, 5, 3));
    EXPECT_EQ(readfile(dir + "/window.txt"), "size 5 3\ntitle " + root + "\n");
    EXPECT_EQ(capturedpictures(dir, 5, 3), (std::vector<std::string>{pixelbytes(5, 3, 1),
                                                                     pixelbytes(5, 3, 2)}));
    removedir(dir);
}

INSTANTIATE_TEST_SUITE_P(Player, WindowOptionRoot,
                         testing::Values("-geometry", "-display", "-iconic", "-sync", "-direct"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param + 1);
                         });

// A frame the X window system can hold but the GL cannot draw whole (Mesa's
// software GL draws at most 16384 x 16384): refused once the window exists.
struct TooLarge {
    const char *name;
    int w, h;
};

void PrintTo(const TooLarge &c, std::ostream *os)
{
    *os << c.name;
}

class BeyondTheGl : public testing::TestWithParam<TooLarge> {};

TEST_P(BeyondTheGl, RefusedBeforeAnyPass)
{
    const TooLarge &c = GetParam();
    std::string dir = makedir();
    writefile(dir + "/a.1.ppm", ppm(c.w, c.h, 1));
    PlayerRun run = runcaptured(dir, {"a", "1", "1", "1"});
    std::string size = std::to_string(c.w) + "," + std::to_string(c.h);
    EXPECT_EQ(run.out, readlog("a", 1, 1, c.w, c.h) + "ERROR: frames of (" + size +
                           ") exceed the largest picture this display can draw (16384,16384)\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(capturedpictures(dir, c.w, c.h), std::vector<std::string>{}) << "no pass drawn";
    removedir(dir);
}

INSTANTIATE_TEST_SUITE_P(Player, BeyondTheGl,
                         testing::Values(TooLarge{"Wide", 16385, 2}, TooLarge{"Tall", 2, 16385}),
                         CaseName());

TEST(PlayerFault, LargestFrameTheGlDrawsPlays)
{
    std::string dir = makedir();
    writefile(dir + "/a.1.ppm", ppm(16384, 2, 1));
    PlayerRun run = runcaptured(dir, {"a", "1", "1", "1"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(capturedpictures(dir, 16384, 2) == std::vector<std::string>{pixelbytes(16384, 2, 1)});
    removedir(dir);
}

TEST(PlayerFault, ShortReadsAreContinuedWhereTheyStopped)
{
    // Every scatter read gives 7 bytes, so rows and calls end mid-pixel.
    std::string dir = makedir();
    writefile(dir + "/a.1.ppm", ppm(13, 5, 1));
    writefile(dir + "/a.2.ppm", ppm(13, 5, 2));
    PlayerRun run = runprogram(KINOREEL_BIN, dir, {"a", "1", "2", "1"},
                               {std::string("LD_PRELOAD=") + SHORTREAD_LIB + ":" + CAPTURE_LIB,
                                "KINOREEL_SHORTREAD=7", "KINOREEL_CAPTURE=" + dir});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, readlog("a", 1, 2, 13, 5));
    EXPECT_EQ(capturedpictures(dir, 13, 5),
              (std::vector<std::string>{pixelbytes(13, 5, 1), pixelbytes(13, 5, 2)}));
    removedir(dir);
}

TEST(PlayerFault, ReadErrorAfterPartOfTheFrameBlanksAllOfIt)
{
    // 1000 bytes of the frame arrive, then the disk fails.
    std::string dir = makedir();
    writefile(dir + "/a.1.ppm", ppm(64, 48, 1));
    PlayerRun run = runprogram(KINOREEL_BIN, dir, {"a", "1", "1", "1"},
                               {std::string("LD_PRELOAD=") + SHORTREAD_LIB + ":" + CAPTURE_LIB,
                                "KINOREEL_SHORTREAD=500", "KINOREEL_EIO_AFTER=1000",
                                "KINOREEL_CAPTURE=" + dir});
    EXPECT_EQ(run.out, readlog("a", 1, 1, 64, 48) +
                           "ERROR: frame 1: read error: Input/output error\n");
    EXPECT_TRUE(capturedpictures(dir, 64, 48) == std::vector<std::string>{frame(0)})
        << "the whole frame shows black";
    removedir(dir);
}

TEST(PlayerFault, LogIsFlushedLineByLine)
{
    // Killed while it plays, the player has already handed over every line
    // of its load, though standard output is a pipe.
    std::string dir = makedir();
    writefile(dir + "/a.1.ppm", ppm(4, 3, 1));
    PlayerRun run = runprogram(
        "/bin/sh", dir, {"-c", "$KINOREEL a 1 1 2000000000 > log & sleep 1; kill $!; cat log"},
        {std::string("KINOREEL=") + KINOREEL_BIN});
    EXPECT_EQ(run.out, readlog("a", 1, 1, 4, 3));
    removedir(dir);
}

TEST(PlayerFault, MaxvalMinusOneIsComparedLikeAnyOther)
{
    std::string dir = makedir();
    writefile(dir + "/a.1.ppm", "P6 2 2 -1 " + pixelbytes(2, 2, 1));
    writefile(dir + "/a.2.ppm", ppm(2, 2, 2));
    PlayerRun run = runplayer(dir, {"a", "1", "2", "1"});
    EXPECT_EQ(run.out, "Reading a.ppm.1 -> a.ppm.2\nOpening a.1.ppm\nSuccess!\n"
                       "Read frame 1: (2,2,-1)\nOpening a.2.ppm\nSuccess!\n"
                       "ERROR: frame 2 different.  Spec was (2,2,-1), now (2,2,255)\n");
    EXPECT_EQ(run.status, 1);
    removedir(dir);
}

TEST(PlayerFault, DemoSaysWhatItPlayed)
{
    std::string dir = makedir();
    for (int n = 1; n <= 3; ++n)
        writefile(dir + "/d." + std::to_string(n) + ".ppm", ppm(8, 6, n));
    PlayerRun run = runprogram(
        "/bin/bash", dir,
        {"-c", std::string(". ") + SOURCE_DIR + "/scripts/common.sh && timedplay d 1 3 2 | tail -n 1"},
        {std::string("KINOREEL=") + KINOREEL_BIN, std::string("LD_PRELOAD=") + CAPTURE_LIB,
         "KINOREEL_CAPTURE=" + dir});
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        run.out, "Played 6 frames \\(3 x 2 passes\\) in [0-9]+\\.[0-9][0-9] s: [0-9]+ frames per second\n"))
        << run.out;
    EXPECT_EQ(capturedpictures(dir, 8, 6).size(), 6u);
    removedir(dir);
}

}  // namespace
