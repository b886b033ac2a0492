// The player, run on frames written here, against its whole standard output
// and its exit status.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

// One file the case creates in its own folder before the player runs; the name is relative to that
// folder and the content is taken as raw bytes, so an empty content gives an empty file
// (EveryFileSkipped).
struct File {
    std::string name;
    std::string content;
};

// One run of the player: the files to create, the arguments to pass, and the exact standard output
// and exit status expected.
struct TranscriptCase {
    // Shown by PrintTo in failure messages in place of the case's bytes.
    const char *name;
    std::vector<File> files;
    // The player's arguments in the order root, startframe, endframe, numtimes, as the usage line
    // gives them; any count other than four gives kUsage and status 1.
    std::vector<std::string> args;
    // The whole standard output, compared byte for byte, so the order of lines and every newline
    // matter.
    std::string out;
    // 0 where at least one frame played; 1 for usage, range, memory, mismatch and "no frames to
    // play" errors in the cases below.
    int status;
};

// Printed for zero, three and five arguments alike, with status 1.
const std::string kUsage = "Syntax: kinoreel <root> <startframe> <endframe> <numtimes>\n";
// Pixel data placed after the hand-written 2x2 headers below, so that those frames have bytes
// after their header just as ppm(2, 2, ...) frames do.
const std::string kPixels = pixelbytes(2, 2, 1);
// A 200-character root: the expected output repeats the whole name in each of its three places, so
// no part of it may be cut.
const std::string kLongRoot(200, 'r');

// The numbers follow atoi-like reading clamped to 32 bits: " \t+1x" gives 1, "2.9" gives 2 and
// "abc" gives 0, while 99999999999 becomes 2147483647 and -99999999999 becomes -2147483648. A
// range of 0..2147483647 holds 2^31 frames and is refused before "Reading". The range
// 1..2147483647 holds one frame fewer, so it passes the range check, and the memory for its frames
// is refused only once the first frame gives their size. The spec every later frame must match
// comes from the first frame that opens, not from startframe.
const TranscriptCase kCases[] = {
    {"NoArguments", {}, {}, kUsage, 1},
    {"ThreeArguments", {{"a.1.ppm", ppm(2, 2, 1)}}, {"a", "1", "1"}, kUsage, 1},
    {"FiveArguments", {{"a.1.ppm", ppm(2, 2, 1)}}, {"a", "1", "1", "1", "1"}, kUsage, 1},
    {"ThreeFrames",
     {{"a.1.ppm", ppm(2, 2, 1)}, {"a.2.ppm", ppm(2, 2, 2)}, {"a.3.ppm", ppm(2, 2, 3)}},
     {"a", "1", "3", "2"},
     "Reading a.ppm.1 -> a.ppm.3\n"
     "Opening a.1.ppm\nSuccess!\nRead frame 1: (2,2,255)\n"
     "Opening a.2.ppm\nSuccess!\nRead frame 2: (2,2,255)\n"
     "Opening a.3.ppm\nSuccess!\nRead frame 3: (2,2,255)\n",
     0},
    {"OneFrame",
     {{"a.7.ppm", ppm(3, 2, 1)}},
     {"a", "7", "7", "1"},
     "Reading a.ppm.7 -> a.ppm.7\nOpening a.7.ppm\nSuccess!\nRead frame 7: (3,2,255)\n",
     0},
    {"MissingMiddleFrame",
     {{"a.1.ppm", ppm(2, 2, 1)}, {"a.3.ppm", ppm(2, 2, 3)}},
     {"a", "1", "3", "1"},
     "Reading a.ppm.1 -> a.ppm.3\n"
     "Opening a.1.ppm\nSuccess!\nRead frame 1: (2,2,255)\n"
     "Opening a.2.ppm\nFailed\n"
     "Opening a.3.ppm\nSuccess!\nRead frame 3: (2,2,255)\n",
     0},
    {"MissingFirstFrame",
     {{"a.2.ppm", ppm(2, 2, 2)}},
     {"a", "1", "2", "1"},
     "Reading a.ppm.1 -> a.ppm.2\n"
     "Opening a.1.ppm\nFailed\n"
     "Opening a.2.ppm\nSuccess!\nRead frame 2: (2,2,255)\n",
     0},
    {"NegativeFrameNumbers",
     {{"a.-2.ppm", ppm(2, 2, 1)}, {"a.-1.ppm", ppm(2, 2, 2)}, {"a.0.ppm", ppm(2, 2, 3)}},
     {"a", "-2", "0", "1"},
     "Reading a.ppm.-2 -> a.ppm.0\n"
     "Opening a.-2.ppm\nSuccess!\nRead frame -2: (2,2,255)\n"
     "Opening a.-1.ppm\nSuccess!\nRead frame -1: (2,2,255)\n"
     "Opening a.0.ppm\nSuccess!\nRead frame 0: (2,2,255)\n",
     0},
    {"AtoiRulesOnCommandLine",
     {{"a.1.ppm", ppm(2, 2, 1)}, {"a.2.ppm", ppm(2, 2, 2)}},
     {"a", " \t+1x", "2.9", "1 pass"},
     "Reading a.ppm.1 -> a.ppm.2\n"
     "Opening a.1.ppm\nSuccess!\nRead frame 1: (2,2,255)\n"
     "Opening a.2.ppm\nSuccess!\nRead frame 2: (2,2,255)\n",
     0},
    {"StartframeWithoutDigitsIsZero",
     {{"a.0.ppm", ppm(2, 2, 1)}},
     {"a", "abc", "0", "1"},
     "Reading a.ppm.0 -> a.ppm.0\nOpening a.0.ppm\nSuccess!\nRead frame 0: (2,2,255)\n",
     0},
    {"StartAboveEnd",
     {{"a.3.ppm", ppm(2, 2, 1)}},
     {"a", "5", "3", "1"},
     "Reading a.ppm.5 -> a.ppm.3\nERROR: no frames to play\n",
     1},
    {"NoFileOpens",
     {},
     {"a", "1", "2", "1"},
     "Reading a.ppm.1 -> a.ppm.2\nOpening a.1.ppm\nFailed\nOpening a.2.ppm\nFailed\n"
     "ERROR: no frames to play\n",
     1},
    {"EveryFileSkipped",
     {{"a.1.ppm", ""}, {"a.2.ppm", "P6 0 2 255 "}},
     {"a", "1", "2", "1"},
     "Reading a.ppm.1 -> a.ppm.2\n"
     "Opening a.1.ppm\nSuccess!\nERROR: frame 1: unreadable header\n"
     "Opening a.2.ppm\nSuccess!\nERROR: frame 2: bad size (0,2)\n"
     "ERROR: no frames to play\n",
     1},
    {"FormatTagNotExamined",
     {{"a.1.ppm", "XY 2 2 255 " + kPixels}},
     {"a", "1", "1", "1"},
     "Reading a.ppm.1 -> a.ppm.1\nOpening a.1.ppm\nSuccess!\nRead frame 1: (2,2,255)\n",
     0},
    {"MaxvalAbove255",
     {{"a.1.ppm", "P6 2 2 1000 " + kPixels}},
     {"a", "1", "1", "1"},
     "Reading a.ppm.1 -> a.ppm.1\nOpening a.1.ppm\nSuccess!\nRead frame 1: (2,2,1000)\n",
     0},
    {"LineFeedInsideFirstField",
     {{"a.1.ppm", "P6\n640 2 2 255 " + kPixels}},
     {"a", "1", "1", "1"},
     "Reading a.ppm.1 -> a.ppm.1\nOpening a.1.ppm\nSuccess!\nRead frame 1: (2,2,255)\n",
     0},
    {"SignAndLeadingWhiteSpaceInNumbers",
     {{"a.1.ppm", "P6 +2 \n\t2 0255x " + kPixels}},
     {"a", "1", "1", "1"},
     "Reading a.ppm.1 -> a.ppm.1\nOpening a.1.ppm\nSuccess!\nRead frame 1: (2,2,255)\n",
     0},
    {"MismatchInHeight",
     {{"a.1.ppm", ppm(2, 2, 1)}, {"a.2.ppm", ppm(2, 3, 2)}, {"a.3.ppm", ppm(2, 2, 3)}},
     {"a", "1", "3", "1"},
     "Reading a.ppm.1 -> a.ppm.3\n"
     "Opening a.1.ppm\nSuccess!\nRead frame 1: (2,2,255)\n"
     "Opening a.2.ppm\nSuccess!\n"
     "ERROR: frame 2 different.  Spec was (2,2,255), now (2,3,255)\n",
     1},
    // Smaller sides too: a frame lower, or narrower, than the first would
    // otherwise be read into a slot of the first's size.
    {"MismatchLower",
     {{"a.1.ppm", ppm(3, 3, 1)}, {"a.2.ppm", ppm(3, 2, 2)}},
     {"a", "1", "2", "1"},
     "Reading a.ppm.1 -> a.ppm.2\n"
     "Opening a.1.ppm\nSuccess!\nRead frame 1: (3,3,255)\n"
     "Opening a.2.ppm\nSuccess!\n"
     "ERROR: frame 2 different.  Spec was (3,3,255), now (3,2,255)\n",
     1},
    {"MismatchNarrower",
     {{"a.1.ppm", ppm(3, 3, 1)}, {"a.2.ppm", ppm(2, 3, 2)}},
     {"a", "1", "2", "1"},
     "Reading a.ppm.1 -> a.ppm.2\n"
     "Opening a.1.ppm\nSuccess!\nRead frame 1: (3,3,255)\n"
     "Opening a.2.ppm\nSuccess!\n"
     "ERROR: frame 2 different.  Spec was (3,3,255), now (2,3,255)\n",
     1},
    {"MismatchInMaxval",
     {{"a.1.ppm", ppm(2, 2, 1)}, {"a.2.ppm", "P6 2 2 254 " + kPixels}},
     {"a", "1", "2", "1"},
     "Reading a.ppm.1 -> a.ppm.2\n"
     "Opening a.1.ppm\nSuccess!\nRead frame 1: (2,2,255)\n"
     "Opening a.2.ppm\nSuccess!\n"
     "ERROR: frame 2 different.  Spec was (2,2,255), now (2,2,254)\n",
     1},
    {"MismatchAfterMissingFirstFrame",
     {{"a.2.ppm", ppm(2, 2, 1)}, {"a.3.ppm", ppm(3, 2, 2)}},
     {"a", "1", "3", "1"},
     "Reading a.ppm.1 -> a.ppm.3\n"
     "Opening a.1.ppm\nFailed\n"
     "Opening a.2.ppm\nSuccess!\nRead frame 2: (2,2,255)\n"
     "Opening a.3.ppm\nSuccess!\n"
     "ERROR: frame 3 different.  Spec was (2,2,255), now (3,2,255)\n",
     1},
    {"HeaderNumberBeyond32Bits",
     {{"a.1.ppm", "P6 2 2 99999999999 " + kPixels}},
     {"a", "1", "1", "1"},
     "Reading a.ppm.1 -> a.ppm.1\nOpening a.1.ppm\nSuccess!\nRead frame 1: (2,2,2147483647)\n",
     0},
    {"CommandLineNumbersBeyond32Bits",
     {{"a.-2147483648.ppm", ppm(2, 2, 1)}, {"a.-2147483647.ppm", ppm(2, 2, 2)}},
     {"a", "-99999999999", "-2147483647", "-99999999999"},
     "Reading a.ppm.-2147483648 -> a.ppm.-2147483647\n"
     "Opening a.-2147483648.ppm\nSuccess!\nRead frame -2147483648: (2,2,255)\n"
     "Opening a.-2147483647.ppm\nSuccess!\nRead frame -2147483647: (2,2,255)\n",
     0},
    {"RangeEndingAtInt32Max",
     {{"a.2147483647.ppm", ppm(2, 2, 1)}},
     {"a", "2147483646", "99999999999", "1"},
     "Reading a.ppm.2147483646 -> a.ppm.2147483647\n"
     "Opening a.2147483646.ppm\nFailed\n"
     "Opening a.2147483647.ppm\nSuccess!\nRead frame 2147483647: (2,2,255)\n",
     0},
    // The largest range there is: its block is refused, not the range.
    {"LargestRange",
     {{"a.1.ppm", ppm(1000, 1000, 1)}},
     {"a", "1", "2147483647", "1"},
     "Reading a.ppm.1 -> a.ppm.2147483647\nOpening a.1.ppm\nSuccess!\n"
     "ERROR: not enough memory for 2147483647 frames of (1000,1000)\n",
     1},
    {"RangeTooLarge", {}, {"a", "0", "2147483647", "1"}, "ERROR: frame range too large\n", 1},
    {"WidestRangeTooLarge",
     {},
     {"a", "-2147483648", "2147483647", "1"},
     "ERROR: frame range too large\n",
     1},
    {"LongFileName",
     {{kLongRoot + ".1.ppm", ppm(2, 2, 1)}},
     {kLongRoot, "1", "1", "1"},
     "Reading " + kLongRoot + ".ppm.1 -> " + kLongRoot + ".ppm.1\nOpening " + kLongRoot +
         ".1.ppm\nSuccess!\nRead frame 1: (2,2,255)\n",
     0},
};

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const TranscriptCase &c, std::ostream *os)
{
    *os << c.name;
}

// Holds no state of its own; each instance only reads its case through GetParam.
class Transcript : public testing::TestWithParam<TranscriptCase> {};

TEST_P(Transcript, WholeOutputAndStatus)
{
    const TranscriptCase &c = GetParam();
    // Every file of the case is created under this folder, joined with "/", and the folder is
    // handed to runplayer.
    std::string dir = makedir();
    for (const File &f : c.files)
        makeentry(dir + "/" + f.name, f.content);
    // Gives the player's standard output, standard error and exit status.
    PlayerRun run = runplayer(dir, c.args);
    // EXPECT rather than ASSERT, so that a wrong transcript still lets the status be checked and
    // the folder be removed.
    EXPECT_EQ(run.out, c.out);
    // Standard error is not part of the transcript; it is printed only when the status differs, to
    // tell why.
    EXPECT_EQ(run.status, c.status) << "stderr: " << run.err;
    removedir(dir);
}

// One test for each element of kCases, grouped under the Player prefix; the last argument names
// each instance.
INSTANTIATE_TEST_SUITE_P(Player, Transcript, testing::ValuesIn(kCases), CaseName());

}  // namespace
