// kinoreel-prep on what renderers, cameras and video tools write: every
// input is made inside the test by ffmpeg or ImageMagick, converted by the
// real converter, compared with ImageMagick's or ffmpeg's own decoding,
// then played by the real player, whose window must show those pictures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "harness.h"

namespace {

// Inputs are made from one 35 x 21 picture (odd width: rows are not
// aligned) or, for deep samples, a 16-bit gradient with every value in use.
#define BASE "ffmpeg -loglevel error -f lavfi -i testsrc2=size=36x22 -vf format=rgb24,crop=35:21:0:0 -frames:v 1 base.png && "
#define G16 "convert -size 35x21 gradient:'#ff0000'-'#0a10ff' -depth 16 "
#define VIDEO "ffmpeg -loglevel error -f lavfi -i testsrc2=size=36x20:rate=10 -frames:v 12 "
#define IM(file) "convert " file " -depth 8 rgb:-"
// 16-bit samples, most significant byte first, for the rounding rule.
#define IM16(file) "convert " file " -depth 16 -endian MSB rgb:-"
#define FF16(file) "ffmpeg -loglevel error -i " file " -f rawvideo -pix_fmt rgb48be -"
#define FF(file) "ffmpeg -loglevel error -i " file " -f rawvideo -pix_fmt rgb24 -"
#define ROTATED(matrix)                                                                        \
    VIDEO "-frames:v 2 -c:v libx264 -pix_fmt yuv444p -qp 0 plain.mp4 && python3 " SOURCE_DIR     \
          "/tests/set-rotation.py plain.mp4 in.mp4 " matrix
#define EACH(list, file) "for i in " list "; do convert " file " -depth 8 rgb:-; done"

struct MediaCase {
    const char *name;
    const char *make;       // shell commands that write the inputs
    const char *command;    // the converter's run, $PREP standing for it
    const char *reference;  // writes the expected frames, raw RGB, one after another
    int w, h;
    int first, last;           // the play command's range
    std::vector<int> missing;  // numbers in the range that have no frame
    const char *err = "";      // the whole of standard error
    bool deep = false;         // the reference gives 16-bit samples
};

const MediaCase kMedia[] = {
    {"Png8", BASE "convert base.png -define png:color-type=2 in.png", "$PREP in.png",
     IM("in.png"), 35, 21, 1, 1, {}},
    {"Png16", G16 "-define png:color-type=2 in.png", "$PREP in.png", IM16("in.png"), 35, 21, 1, 1, {}, "", true},
    {"PngPalette", BASE "convert base.png -colors 12 png8:in.png", "$PREP in.png", IM("in.png"), 35,
     21, 1, 1, {}},
    {"PngGrey", BASE "convert base.png -colorspace gray -define png:color-type=0 in.png",
     "$PREP in.png", IM("in.png"), 35, 21, 1, 1, {}},
    {"PngGrey16", G16 "-colorspace gray -define png:color-type=0 in.png", "$PREP in.png",
     IM16("in.png"), 35, 21, 1, 1, {}, "", true},
    // Alpha is dropped: the colour as stored.
    {"PngAlpha",
     BASE "convert base.png -alpha set -channel A -fx 'i/w' +channel -define png:color-type=6 in.png",
     "$PREP in.png", FF("in.png"), 35, 21, 1, 1, {}},
    {"PngOnStandardInput", BASE "true", "cat base.png | $PREP -", IM("base.png"), 35, 21, 1, 1, {}},
    {"Jpeg", BASE "convert base.png -quality 85 in.jpg", "$PREP in.jpg", FF("in.jpg"), 35, 21, 1, 1,
     {}},
    {"Tiff8", BASE "convert base.png in.tif", "$PREP in.tif", IM("in.tif"), 35, 21, 1, 1, {}},
    {"Tiff16", G16 "in.tif", "$PREP in.tif", IM16("in.tif"), 35, 21, 1, 1, {}, "", true},
    {"Bmp", BASE "convert base.png in.bmp", "$PREP in.bmp", IM("in.bmp"), 35, 21, 1, 1, {}},
    {"Tga", BASE "ffmpeg -loglevel error -i base.png in.tga", "$PREP in.tga", IM("in.tga"), 35, 21,
     1, 1, {}},
    {"WebpLossy", BASE "convert base.png -quality 80 in.webp", "$PREP in.webp", FF("in.webp"), 35,
     21, 1, 1, {}},
    {"WebpLossless", BASE "convert base.png -define webp:lossless=true in.webp", "$PREP in.webp",
     IM("in.webp"), 35, 21, 1, 1, {}},
    {"ExrLinearOption", BASE "ffmpeg -loglevel error -i base.png -pix_fmt gbrpf32le in.exr", "$PREP -l in.exr",
     FF("in.exr"), 35, 21, 1, 1, {}},
    {"Dpx16", G16 "in.dpx", "$PREP in.dpx", FF16("in.dpx"), 35, 21, 1, 1, {}, "", true},
    {"Ppm16ThroughNetpbm", G16 "in.ppm", "$PREP in.ppm", IM16("in.ppm"), 35, 21, 1, 1, {}, "", true},
    // XBM begins with '#', and decodes to a min-is-white bitmap.
    {"XbmBitmap", BASE "convert base.png -monochrome in.xbm", "$PREP in.xbm", IM("in.xbm"), 35, 21, 1,
     1, {}},
    {"NameThatExistsIsNoPattern", BASE "cp base.png 'a%d.png'", "$PREP 'a%d.png'", IM("'a%d.png'"),
     35, 21, 1, 1, {}},
    {"VideoH264", VIDEO "-c:v libx264 -pix_fmt yuv420p in.mp4", "$PREP -o out/clip in.mp4",
     FF("in.mp4"), 36, 20, 1, 12, {}},
    {"VideoTaggedBt709",
     VIDEO "-c:v libx264 -pix_fmt yuv444p -colorspace bt709 -color_primaries bt709 "
           "-color_trc bt709 in.mkv",
     "$PREP -o out/clip in.mkv", FF("in.mkv"), 36, 20, 1, 12, {}},
    // Display matrices as phones write them: turned upright as the ffmpeg
    // command turns them (lossless 4:4:4, so that the turn is all that differs).
    {"RotatedQuarterClockwise", ROTATED("0 1 -1 0"), "$PREP in.mp4", FF("in.mp4"), 20, 36, 1, 2, {}},
    {"RotatedQuarterAnticlockwise", ROTATED("0 -1 1 0"), "$PREP in.mp4", FF("in.mp4"), 20, 36, 1, 2, {}},
    {"RotatedHalfTurn", ROTATED("-1 0 0 -1"), "$PREP in.mp4", FF("in.mp4"), 36, 20, 1, 2, {}},
    {"MirroredQuarterTurn", ROTATED("0 1 1 0"), "$PREP in.mp4", FF("in.mp4"), 20, 36, 1, 2, {}},
    {"VideoFullRangeMjpeg", VIDEO "-c:v mjpeg -q:v 3 in.avi", "$PREP -o out/clip in.avi",
     FF("in.avi"), 36, 20, 1, 12, {}},
    // shot.01.png and shot.012.png are not what printf's %d writes.
    {"PatternPastTen", VIDEO "shot.%d.png && cp shot.3.png shot.01.png && cp shot.3.png shot.012.png", "$PREP -o out/s 'shot.%d.png'",
     EACH("1 2 3 4 5 6 7 8 9 10 11 12", "shot.$i.png"), 36, 20, 1, 12, {}},
    {"PatternPadded", VIDEO "-start_number 8 shot.%03d.png", "$PREP -o out/s -s 0 'shot.%03d.png'",
     EACH("008 009 010 011 012 013 014 015 016 017 018 019", "shot.$i.png"), 36, 20, 0, 11, {}},
    {"PatternHashesInAFolder",
     "mkdir render && ffmpeg -loglevel error -f lavfi -i testsrc2=size=36x20 -frames:v 3 "
     "render/frame_%04d.png",
     "$PREP -o out/s 'render/frame_####.png'", EACH("0001 0002 0003", "render/frame_$i.png"), 36,
     20, 1, 3, {}},
    {"PatternWithAGap",
     VIDEO "shot.%d.png && rm shot.3.png shot.4.png shot.9.png", "$PREP -o out/s 'shot.%d.png'",
     EACH("1 2 5 6 7 8 10 11 12", "shot.$i.png"), 36, 20, 1, 12, {3, 4, 9},
     "kinoreel-prep: warning: shot.%d.png: shot.3.png is missing (3 numbers from 1 to 12 in all); "
     "their frames are left out and play black\n"},
    {"PatternAndFiles",
     VIDEO "shot.%d.png && cp shot.1.png a.png", "$PREP -o out/s a.png 'shot.1%d.png' shot.2.png",
     "convert a.png -depth 8 rgb:-; " EACH("10 11 12 2", "shot.$i.png"),
     36, 20, 1, 5, {}},
};

void PrintTo(const MediaCase &c, std::ostream *os)
{
    *os << c.name;
}

// Runs a shell command in dir; gives its standard output.
std::string shell(const std::string &dir, const std::string &command)
{
    PlayerRun run = runprogram("/bin/sh", dir, {"-c", command});
    EXPECT_EQ(run.status, 0) << command << "\n" << run.err;
    return run.out;
}

std::string rootof(const std::string &command)
{
    size_t o = command.find("-o ");
    return o == std::string::npos ? "frame" : command.substr(o + 3, command.find(' ', o + 3) - o - 3);
}

// "" when the pictures are equal, else where and how much they differ: a
// whole picture is too long to print.
std::string differences(const std::string &got, const std::string &want)
{
    if (got == want)
        return "";
    if (got.size() != want.size())
        return std::to_string(got.size()) + " bytes, not " + std::to_string(want.size());
    size_t count = 0, first = 0;
    int largest = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        int d = std::abs(int((unsigned char)got[i]) - int((unsigned char)want[i]));
        if (d != 0 && count++ == 0)
            first = i;
        largest = std::max(largest, d);
    }
    return std::to_string(count) + " bytes differ, the first at byte " + std::to_string(first) +
           " (" + std::to_string((unsigned char)got[first]) + ", not " +
           std::to_string((unsigned char)want[first]) + "), by up to " + std::to_string(largest);
}

class PrepMedia : public testing::TestWithParam<MediaCase> {};

TEST_P(PrepMedia, ConvertsAsAnIndependentDecoderAndPlaysExactly)
{
    const MediaCase &c = GetParam();
    std::string dir = makedir();
    shell(dir, c.make);
    std::string reference = shell(dir, c.reference);
    if (c.deep) {
        // Deeper samples become 8 bits by rounding v x 255 / 65535.
        std::string eight;
        for (size_t i = 0; i + 1 < reference.size(); i += 2) {
            unsigned v = (unsigned char)reference[i] << 8 | (unsigned char)reference[i + 1];
            eight += char((v * 255 + 32767) / 65535);
        }
        reference = eight;
    }
    PlayerRun prep = runprogram("/bin/sh", dir, {"-c", c.command}, {std::string("PREP=") + PREP_BIN});
    std::string root = rootof(c.command);
    std::vector<std::string> play{root, std::to_string(c.first), std::to_string(c.last), "1"};
    ASSERT_EQ(prep.status, 0) << prep.err;
    EXPECT_EQ(prep.err, c.err);
    EXPECT_EQ(prep.out, "kinoreel " + root + " " + play[1] + " " + play[2] + " 1\n");

    size_t size = size_t(c.w) * c.h * 3;
    std::string header = "P6 " + std::to_string(c.w) + " " + std::to_string(c.h) + " 255 ";
    std::vector<std::string> expected;
    size_t at = 0;
    for (int n = c.first; n <= c.last; ++n) {
        std::string file = dir + "/" + root + "." + std::to_string(n) + ".ppm";
        bool gap = std::find(c.missing.begin(), c.missing.end(), n) != c.missing.end();
        if (gap) {
            EXPECT_EQ(access(file.c_str(), F_OK), -1) << file << " written for a gap";
            expected.push_back(std::string(size, '\0'));
            continue;
        }
        ASSERT_LE(at + size, reference.size()) << "the reference has fewer frames";
        expected.push_back(reference.substr(at, size));
        at += size;
        std::string frame = readfile(file);
        EXPECT_EQ(frame.substr(0, header.size()), header) << "frame " << n;
        EXPECT_EQ(differences(frame.substr(std::min(frame.size(), header.size())), expected.back()), "")
            << "frame " << n;
    }
    EXPECT_EQ(at, reference.size()) << "the reference has more frames";

    PlayerRun run = runcaptured(dir, play);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> shown = capturedpictures(dir, c.w, c.h);
    ASSERT_EQ(shown.size(), expected.size()) << "pictures shown";
    for (size_t i = 0; i < shown.size(); ++i)
        EXPECT_EQ(differences(shown[i], expected[i]), "") << "picture " << i + 1 << " shown";
    removedir(dir);
}

INSTANTIATE_TEST_SUITE_P(Converter, PrepMedia, testing::ValuesIn(kMedia), CaseName());

}  // namespace

namespace {

// The player's log for frames first..last of root, all w x h.
std::string transcript(const std::string &root, int first, int last, int w, int h,
                       const std::vector<int> &missing = {})
{
    std::string log = "Reading " + root + ".ppm." + std::to_string(first) + " -> " + root + ".ppm." +
                      std::to_string(last) + "\n";
    for (int n = first; n <= last; ++n) {
        log += "Opening " + root + "." + std::to_string(n) + ".ppm\n";
        if (std::find(missing.begin(), missing.end(), n) != missing.end())
            log += "Failed\n";
        else
            log += "Success!\nRead frame " + std::to_string(n) + ": (" + std::to_string(w) + "," +
                   std::to_string(h) + ",255)\n";
    }
    return log;
}

// Whether out is the one line -p ends with, for frames x passes.
bool isclosingline(const std::string &out, int frames, int passes)
{
    std::string start = "Played " + std::to_string(frames * passes) +
                        (frames * passes == 1 ? " frame (" : " frames (") + std::to_string(frames) +
                        " x " + std::to_string(passes) + (passes == 1 ? " pass) in " : " passes) in ");
    return out.rfind(start, 0) == 0 &&
           std::regex_match(out.substr(start.size()),
                            std::regex("[0-9]+\\.[0-9]{2} s: [0-9]+ frames per second\n"));
}

TEST(PrepPlay, WithoutRootPlaysFromATemporaryFolderThenRemovesIt)
{
    std::string dir = makedir();
    shell(dir, "mkdir tmp && " VIDEO "-c:v libx264 -pix_fmt yuv420p -frames:v 3 clip.mp4");
    std::string reference = shell(dir, FF("clip.mp4"));
    PlayerRun run = runprogram("/bin/sh", dir, {"-c", "$PREP -p 2 clip.mp4"}, captureenv(dir));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(isclosingline(run.out, 3, 2)) << run.out;
    // Run inside the folder, the window is titled with the bare root.
    EXPECT_EQ(readfile(dir + "/window.txt"), "size 36 20\ntitle clip\n");
    size_t size = 36 * 20 * 3;
    std::vector<std::string> expected;
    for (int pass = 0; pass < 2; ++pass)
        for (size_t at = 0; at < reference.size(); at += size)
            expected.push_back(reference.substr(at, size));
    EXPECT_TRUE(capturedpictures(dir, 36, 20) == expected) << "the pictures shown";
    EXPECT_EQ(listdir(dir + "/tmp"), std::vector<std::string>{}) << "the folder is removed";
    removedir(dir);
}

TEST(PrepPlay, WithRootKeepsTheFramesAndPlaysTheGapBlack)
{
    std::string dir = makedir();
    shell(dir, "mkdir tmp && " VIDEO "-frames:v 3 shot.%d.png && rm shot.2.png");
    PlayerRun run = runprogram("/bin/sh", dir, {"-c", "$PREP -v -o out/c -p 1 'shot.%d.png'"},
                               captureenv(dir));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "kinoreel-prep: warning: shot.%d.png: shot.2.png is missing (1 number from 1 "
                       "to 3 in all); its frame is left out and plays black\n");
    EXPECT_EQ(run.out, transcript("out/c", 1, 3, 36, 20, {2}));
    EXPECT_EQ(readfile(dir + "/window.txt"), "size 36 20\ntitle out/c\n");
    std::vector<std::string> shown = capturedpictures(dir, 36, 20);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_TRUE(shown[0] == readfile(dir + "/out/c.1.ppm").substr(13));
    EXPECT_TRUE(shown[1] == std::string(36 * 20 * 3, '\0')) << "the gap plays black";
    EXPECT_TRUE(shown[2] == readfile(dir + "/out/c.3.ppm").substr(13));
    EXPECT_EQ(listdir(dir + "/out"), (std::vector<std::string>{"c.1.ppm", "c.3.ppm"}));
    EXPECT_EQ(listdir(dir + "/tmp"), std::vector<std::string>{});
    removedir(dir);
}

TEST(PrepPlay, TemporaryRootIsThePatternsNameWithoutItsDot)
{
    std::string dir = makedir();
    shell(dir, "mkdir tmp && " VIDEO "-frames:v 2 shot.%03d.png");
    PlayerRun run = runprogram("/bin/sh", dir, {"-c", "$PREP -v -p 1 'shot.%03d.png'"}, captureenv(dir));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, transcript("shot", 1, 2, 36, 20));
    EXPECT_EQ(readfile(dir + "/window.txt"), "size 36 20\ntitle shot\n");
    removedir(dir);
}

// Each signal that ends a -p run ends the player too and removes the
// folder. env undoes what a shell does to a background job, which starts
// with SIGINT and SIGQUIT ignored.
struct SignalCase {
    const char *name;
    const char *signal;
    const char *out;
    std::string passes;  // its own, so that pgrep sees no other case's player
};

const SignalCase kSignals[] = {
    {"Term", "TERM", "143\ngone\n", "999983"},
    {"Int", "INT", "130\ngone\n", "999979"},
    {"Quit", "QUIT", "131\ngone\n", "999961"},
    {"Pipe", "PIPE", "141\ngone\n", "999959"},
    {"Hup", "HUP", "129\ngone\n", "999953"},
};

class PrepPlaySignal : public testing::TestWithParam<SignalCase> {};

TEST_P(PrepPlaySignal, EndsThePlayerAndRemovesTheFolder)
{
    const SignalCase &c = GetParam();
    std::string dir = makedir();
    shell(dir, "mkdir tmp && printf 'P6 2 2 255\\n000000000000' > in.ppm");
    PlayerRun run = runprogram(
        "/bin/sh", dir,
        {"-c", "ulimit -c 0; env --default-signal=INT,QUIT $PREP -v -p " + c.passes +
                   " in.ppm > log & sleep 2; kill -" + c.signal +
                   " $!; wait $! 2>/dev/null; echo $?; sleep 0.5; ls -A tmp; pgrep -f 'kinoreel in 1 "
                   "1 " + c.passes.substr(0, 5) + "[" + c.passes.substr(5) + "]' || echo gone"},
        {std::string("PREP=") + PREP_BIN, "TMPDIR=" + dir + "/tmp"});
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(readfile(dir + "/log").substr(0, 27), "Reading in.ppm.1 -> in.ppm.");
    removedir(dir);
}

INSTANTIATE_TEST_SUITE_P(Converter, PrepPlaySignal, testing::ValuesIn(kSignals), CaseName());

// Under nohup the hang-up is ignored from the start: by the player too, and
// kinoreel-prep never turns it on itself.
TEST(PrepPlay, HangUpIgnoredAtTheStartStaysIgnored)
{
    std::string dir = makedir();
    shell(dir, "mkdir tmp && printf 'P6 2 2 255\\n000000000000' > in.ppm");
    PlayerRun run = runprogram(
        "/bin/sh", dir,
        {"-c", "trap '' HUP; $PREP -p 15000 in.ppm > out & sleep 1; kill -HUP $!; "
               "pkill -HUP -f 'kinoreel in 1 1 15000'; wait $!; echo $?; cut -c1-19 out"},
        {std::string("PREP=") + PREP_BIN, "TMPDIR=" + dir + "/tmp"});
    EXPECT_EQ(run.out, "0\nPlayed 15000 frames\n");
    removedir(dir);
}

// The player gets the dispositions kinoreel-prep was started with, not the
// ones it set for itself: with its log beyond a file-size limit it ends by
// SIGXFSZ, as it does when run by hand, and so does the run.
TEST(PrepPlay, PlayerKeepsTheDispositionsOfTheStart)
{
    std::string dir = makedir();
    for (int i = 1; i <= 40; ++i)
        writefile(dir + "/in." + std::to_string(i) + ".ppm", "P6 2 2 255\n000000000000");
    shell(dir, "mkdir tmp");
    PlayerRun run = runprogram(
        "/bin/sh", dir,
        {"-c", "ulimit -f 2; $PREP -v -p 1 'in.%d.ppm' > log; echo $?; wc -c < log; ls -A tmp"},
        {std::string("PREP=") + PREP_BIN, "TMPDIR=" + dir + "/tmp"});
    EXPECT_EQ(run.out, "153\n1024\n");
    removedir(dir);
}

// A player that ends by a signal this run was started ignoring (here one
// beside the converter that takes the hang-up back and sends it to itself):
// kinoreel-prep exits with 128 + the signal instead of raising it on itself.
TEST(PrepPlay, SignalIgnoredAtTheStartIsNeverRaisedOnPrep)
{
    std::string dir = makedir();
    shell(dir, "mkdir tmp && printf 'P6 2 2 255\\n000000000000' > in.ppm && cp '" +
                   std::string(PREP_BIN) +
                   "' prep && printf '#!/usr/bin/env python3\\nimport os, signal\\n"
               "signal.signal(signal.SIGHUP, signal.SIG_DFL)\\nos.kill(os.getpid(), signal.SIGHUP)\\n' "
               "> kinoreel && chmod +x kinoreel");
    PlayerRun run = runprogram(
        "/bin/sh", dir,
        {"-c", "trap '' HUP; python3 -c 'import subprocess; "
               "print(subprocess.run([\"./prep\", \"-p\", \"1\", \"in.ppm\"]).returncode)'"},
        {"TMPDIR=" + dir + "/tmp"});
    EXPECT_EQ(run.out, "129\n") << "a negative status is a death by that signal";
    EXPECT_EQ(listdir(dir + "/tmp"), std::vector<std::string>{});
    removedir(dir);
}

}  // namespace

namespace {

// Many small inputs: the line is rewritten at most ten times a second.
TEST(PrepProgress, AtMostTenRewritesASecond)
{
    std::string dir = makedir();
    for (int i = 1; i <= 3000; ++i)
        writefile(dir + "/f." + std::to_string(i) + ".ppm", "P6 1 1 255\n123");
    PlayerRun tty = runprogram(
        "/bin/sh", dir,
        {"-c", "s=$(date +%s%N); script -qec \"$PREP -o x 'f.%d.ppm'\" /dev/null; e=$(date +%s%N); "
               "echo; echo $(( (e - s) / 1000000 ))"},
        {std::string("PREP=") + PREP_BIN});
    EXPECT_EQ(tty.status, 0);
    size_t rewrites = 0;
    for (size_t at = 0; (at = tty.out.find("\rkinoreel-prep: ", at)) != std::string::npos; ++at)
        ++rewrites;
    long ms = std::stol(tty.out.substr(tty.out.rfind('\n', tty.out.size() - 2) + 1));
    EXPECT_LE(double(rewrites), ms / 100.0 + 2) << rewrites << " rewrites in " << ms << " ms";
    EXPECT_NE(tty.out.find("\rkinoreel-prep: 3000 of 3000 frames written\033[K"), std::string::npos);
    removedir(dir);
}

// The position counts from the video's start, however late it starts.
TEST(PrepProgress, VideoThatDoesNotStartAtZero)
{
    std::string dir = makedir();
    for (const char *container : {"mp4", "mpegts"}) {
        shell(dir, std::string(VIDEO "-c:v libx264 -pix_fmt yuv420p -output_ts_offset 10 -f ") +
                       container + " -y in.v");
        PlayerRun tty = runprogram("/bin/sh", dir, {"-c", "script -qec '$PREP -f -o x in.v' /dev/null"},
                                   {std::string("PREP=") + PREP_BIN});
        EXPECT_EQ(tty.status, 0);
        EXPECT_NE(tty.out.find("\rkinoreel-prep: 12 frames written, 1.1 s of 1.2 s\033[K"),
                  std::string::npos)
            << container << ": " << tty.out;
    }
    removedir(dir);
}

TEST(PrepProgress, OneLineRewrittenOnATerminalOnly)
{
    std::string dir = makedir();
    shell(dir, VIDEO "-c:v libx264 -pix_fmt yuv420p in.mp4");
    // script gives the converter a terminal for standard error.
    PlayerRun tty = runprogram("/bin/sh", dir, {"-c", "script -qec '$PREP -o x in.mp4' /dev/null"},
                               {std::string("PREP=") + PREP_BIN});
    EXPECT_EQ(tty.status, 0);
    std::string last = "\rkinoreel-prep: 12 frames written, 1.1 s of 1.2 s\033[K";
    EXPECT_NE(tty.out.find(last + "\r\033[Kkinoreel x 1 12 1\r\n"), std::string::npos) << tty.out;
    EXPECT_EQ(tty.out.rfind("\rkinoreel-prep: 1 frame written", 0), 0u) << tty.out;

    PlayerRun pipe = runprogram("/bin/sh", dir, {"-c", "$PREP -f -o x in.mp4"},
                                {std::string("PREP=") + PREP_BIN});
    EXPECT_EQ(pipe.err, "");
    EXPECT_EQ(pipe.out, "kinoreel x 1 12 1\n");
    removedir(dir);
}

}  // namespace

namespace {

// -p as a user sees it: the player's log stays with kinoreel-prep, which
// passes its ERROR lines on, shows its load on a terminal and ends with
// one line on how fast it played.
TEST(PrepPlayReport, ErrorLinesPassedOnAndOneClosingLine)
{
    std::string dir = makedir();
    // The player's first read of pixels fails (kinoreel-prep itself makes
    // no such call).
    shell(dir, "mkdir -p tmp && " VIDEO "-frames:v 3 shot.%d.png && rm shot.2.png");
    PlayerRun run = runprogram(
        "/bin/sh", dir,
        {"-c", "strace -f -qq -o /dev/null -e trace=preadv -e inject=preadv:error=EIO:when=1 "
               "$PREP -o out/c -p 2 'shot.%d.png'"},
        captureenv(dir));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err,
              "kinoreel-prep: warning: shot.%d.png: shot.2.png is missing (1 number from 1 to 3 in "
              "all); its frame is left out and plays black\n"
              "ERROR: frame 1: read error: Input/output error\n");
    EXPECT_TRUE(isclosingline(run.out, 3, 2)) << run.out;
    EXPECT_EQ(capturedpictures(dir, 36, 20).size(), 6u);
    removedir(dir);
}

TEST(PrepPlayReport, LoadProgressOnATerminal)
{
    std::string dir = makedir();
    shell(dir, VIDEO "-c:v libx264 -pix_fmt yuv420p in.mp4");
    PlayerRun tty = runprogram("/bin/sh", dir, {"-c", "script -qec '$PREP -o x -p 1 in.mp4' /dev/null"},
                               captureenv(dir));
    EXPECT_EQ(tty.status, 0);
    EXPECT_NE(tty.out.find("\rkinoreel-prep: kinoreel loading frame 12 of 12\033[K\r\033[KPlayed 12 "
                           "frames (12 x 1 pass) in "),
              std::string::npos)
        << tty.out;
    EXPECT_EQ(tty.out.find("Opening x."), std::string::npos) << "the player's log stays out";
    removedir(dir);
}

// -p fails before converting anything when the player could not play.
struct NoPlayCase {
    const char *name;
    const char *command;
    const char *err;
    int status;
};

const NoPlayCase kNoPlay[] = {
    {"DisplayNotSet", "unset DISPLAY; $PREP -o out/f -p 1 in.ppm",
     "kinoreel-prep: no display to play on (DISPLAY is not set); -p needs one\n", 1},
    {"DisplayEmpty", "DISPLAY= $PREP -o out/f -p 1 in.ppm",
     "kinoreel-prep: no display to play on (DISPLAY is empty); -p needs one\n", 1},
    {"DisplayThatDoesNotOpen", "DISPLAY=:97 $PREP -o out/f -p 1 in.ppm",
     "kinoreel-prep: cannot open display :97; -p needs one\n", 1},
    {"NoDisplayTemporaryFolder", "DISPLAY= $PREP -p 1 in.ppm",
     "kinoreel-prep: no display to play on (DISPLAY is empty); -p needs one\n", 1},
    {"NoPlayer", "cp \"$PREP\" ./prep && PATH=/usr/bin:/bin ./prep -o out/f -p 1 in.ppm; s=$?; rm prep; exit $s",
     "kinoreel-prep: kinoreel: not found beside kinoreel-prep or on PATH; -p needs it\n", 127},
};

class PrepNoPlay : public testing::TestWithParam<NoPlayCase> {};

TEST_P(PrepNoPlay, FailsBeforeAnyFrameIsWritten)
{
    const NoPlayCase &c = GetParam();
    std::string dir = makedir();
    shell(dir, "mkdir tmp && printf 'P6 2 2 255\\n000000000000' > in.ppm");
    PlayerRun run = runprogram("/bin/sh", dir, {"-c", c.command},
                               {std::string("PREP=") + PREP_BIN, "TMPDIR=" + dir + "/tmp"});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(listdir(dir), (std::vector<std::string>{"in.ppm", "tmp"}));
    EXPECT_EQ(listdir(dir + "/tmp"), std::vector<std::string>{});
    removedir(dir);
}

INSTANTIATE_TEST_SUITE_P(Converter, PrepNoPlay, testing::ValuesIn(kNoPlay), CaseName());

// The title -p gives the window: the clip's name as a person would say it.
struct TitleCase {
    const char *name;
    std::vector<std::string> files;  // each holds a 2x2 picture
    std::string args;                // as the shell gets them
    const char *title;
};

const std::string kLongTitle(200, 'n');

const TitleCase kTitles[] = {
    {"HashPattern", {"frame_0001.png", "frame_0002.png"}, "'frame_####.png'", "frame"},
    {"PrintfPattern", {"shot.001.png", "shot.002.png"}, "'shot.%03d.png'", "shot"},
    {"ShellListOfASequence", {"shot.1.jpg", "shot.2.jpg", "shot.10.jpg"}, "shot.*.jpg", "shot"},
    {"OneVideo", {"clip.mp4"}, "clip.mp4", "clip"},
    {"NumbersOnly", {"1.png", "2.png"}, "1.png 2.png", "frame"},
    {"ControlByteDropped", {"a\033b.png"}, "a*b.png", "ab"},
    {"C1ControlDropped", {"a\xc2\x9b" "b.png"}, "a*b.png", "ab"},
    // Shortened to 200 bytes, so that its frame names stay within 255.
    {"LongNameShortened", {std::string(246, 'n') + ".png"}, "n*.png", kLongTitle.c_str()},
    {"StandardInput", {"in.ppm"}, "- < in.ppm", "frame"},
    {"TwoInputsTheFirstNames", {"b.mp4", "a.mp4"}, "b.mp4 a.mp4", "b"},
};

class PrepTitle : public testing::TestWithParam<TitleCase> {};

TEST_P(PrepTitle, IsTheClipsName)
{
    const TitleCase &c = GetParam();
    std::string dir = makedir();
    for (const std::string &f : c.files)
        writefile(dir + "/" + f, "P6 2 2 255\n000000000000");
    shell(dir, "mkdir tmp");
    PlayerRun run = runprogram("/bin/sh", dir, {"-c", "$PREP -p 1 " + c.args}, captureenv(dir));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readfile(dir + "/window.txt"), std::string("size 2 2\ntitle ") + c.title + "\n");
    if (c.files.size() == 1) {
        EXPECT_TRUE(isclosingline(run.out, 1, 1)) << "one frame, one pass: " << run.out;
    }
    removedir(dir);
}

INSTANTIATE_TEST_SUITE_P(Converter, PrepTitle, testing::ValuesIn(kTitles), CaseName());

}  // namespace

namespace {

// With -p, no frame is written beyond what the player could hold: the
// memory the system reports available, here a small machine's, stood in
// for /proc/meminfo in a mount namespace of the test's own.
TEST(PrepPlay, StopsBeforeMoreFramesThanThePlayerCanHold)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a mount namespace needs root";
    std::string dir = makedir();
    shell(dir, "mkdir tmp && for i in 1 2 3 4 5; do printf 'P6 100 100 255\\n' > m.$i.ppm; "
               "head -c 30000 /dev/zero >> m.$i.ppm; done");
    PlayerRun run = runprogram("/bin/sh", dir,
                               {"-c", withavailablememory(dir, 100, "$PREP -p 1 m.%d.ppm")},
                               captureenv(dir));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "kinoreel-prep: m.4.ppm: picture 1: more frames than kinoreel can hold: 4 "
                       "frames of 100x100 need 120000 bytes, and the system has 102400 bytes "
                       "available\n");
    EXPECT_EQ(listdir(dir + "/tmp"), std::vector<std::string>{}) << "the folder is removed";
    EXPECT_EQ(access((dir + "/window.txt").c_str(), F_OK), -1) << "no player ran";
    removedir(dir);
}

}  // namespace

namespace {

// A root with a line feed splits the player's lines that name it: they
// are put together again, not passed on as lines of their own.
TEST(PrepPlay, RootWithALineFeedDoesNotFoolTheRelay)
{
    std::string dir = makedir();
    writefile(dir + "/in.ppm", "P6 2 2 255\n000000000000");
    PlayerRun run = runprogram("/bin/sh", dir, {"-c", "$PREP -o \"$(printf 'a\\nb')\" -p 1 in.ppm"},
                               captureenv(dir));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(isclosingline(run.out, 1, 1)) << run.out;
    removedir(dir);
}

// A player (here a stand-in beside a copy of the converter) that writes a
// line of 300 MB and fails: the line is passed on cut to 4096 bytes, the
// lines after it still come, the converter's memory does not follow the
// line (its peak is that of a run whose line is 10 bytes, give or take
// 32 MiB), and the run ends with the player's status.
TEST(PrepPlay, LongLogLineIsCutNotHeld)
{
    std::string dir = makedir();
    std::vector<std::string> env = {std::string("PREP=") + PREP_BIN, "TMPDIR=" + dir + "/tmp"};
    PlayerRun made = runprogram(
        "/bin/sh", dir,
        {"-c", "mkdir tmp && printf 'P6 2 2 255\\n000000000000' > in.ppm && cp \"$PREP\" prep && "
               "printf '#!/bin/sh\\nhead -c $LINE /dev/zero | tr \"\\\\\\\\0\" x; echo; "
               "echo ERROR: after\\nexit 3\\n' > kinoreel && chmod +x kinoreel"},
        env);
    ASSERT_EQ(made.status, 0) << made.err;
    // The peak resident memory of the converter and its player, and the
    // status, with a line of that many bytes.
    auto peak = [&](long line, int &status) {
        std::vector<std::string> with = env;
        with.push_back("LINE=" + std::to_string(line));
        PlayerRun run = runprogram(
            "/usr/bin/python3", dir,
            {"-c", "import resource, subprocess; "
                   "r = subprocess.run(['./prep', '-C', '0', '-p', '1', 'in.ppm'], stderr=open('err', 'w')); "
                   "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)"},
            with);
        long kib = 0;
        EXPECT_EQ(sscanf(run.out.c_str(), "%d %ld", &status, &kib), 2) << run.out << run.err;
        return kib;
    };
    int status = 0;
    long small = peak(10, status);
    long large = peak(300000000, status);
    EXPECT_EQ(status, 3) << "the player's status";
    EXPECT_LT(large, small + 32 * 1024) << "peak KiB, against " << small << " with a short line";
    EXPECT_EQ(readfile(dir + "/err"), std::string(4096, 'x') + "\nERROR: after\n");
    EXPECT_EQ(listdir(dir + "/tmp").size(), 0u);
    removedir(dir);
}

}  // namespace
