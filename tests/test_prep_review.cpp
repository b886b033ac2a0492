// kinoreel-prep for reviewing renders, through the real binary: pictures
// scaled down to fit a box or the screen (-z), pictures paced to their own
// rate by repeated frames (-r, -R), and the progress line's total.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>

#include "harness.h"

namespace {

// Runs a shell command in dir; gives its standard output.
std::string sh(const std::string &dir, const std::string &command)
{
    PlayerRun run = runprogram("/bin/sh", dir, {"-c", command});
    EXPECT_EQ(run.status, 0) << command << "\n" << run.err;
    return run.out;
}

PlayerRun prep(const std::string &dir, const std::string &args,
               const std::vector<std::string> &env = {})
{
    std::vector<std::string> all = env;
    all.push_back(std::string("PREP=") + PREP_BIN);
    return runprogram("/bin/sh", dir, {"-c", "$PREP " + args}, all);
}

// command run by a shell with a terminal for its standard error (script),
// where the progress line shows; gives what the terminal received.
PlayerRun onterminal(const std::string &dir, const std::string &command)
{
    return runprogram("/bin/sh", dir, {"-c", "script -qec \"" + command + "\" /dev/null"},
                      {std::string("PREP=") + PREP_BIN});
}

// A frame file's size and pixels.
struct Frame {
    int w = 0, h = 0;
    std::string rgb;
};

Frame readframe(const std::string &path)
{
    Frame f;
    std::string bytes = readfile(path);
    int consumed = 0;
    // One white-space byte after 255: the pixels may start with another.
    if (sscanf(bytes.c_str(), "P6 %d %d 255%n", &f.w, &f.h, &consumed) == 2 && consumed > 0)
        f.rgb = bytes.substr(size_t(consumed) + 1);
    return f;
}

// The largest difference of two pictures' samples, and their mean
// difference; -1 when their sizes differ.
int largestdifference(const std::string &a, const std::string &b, double *mean = nullptr)
{
    if (a.size() != b.size() || a.empty())
        return -1;
    int most = 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        int d = std::abs(int((unsigned char)a[i]) - int((unsigned char)b[i]));
        most = std::max(most, d);
        sum += d;
    }
    if (mean != nullptr)
        *mean = sum / double(a.size());
    return most;
}

// ffmpeg's own scaler with the filter the converter uses (the area
// filter, full chroma, exact rounding), as the reference.
std::string ffscale(const std::string &file, int w, int h)
{
    return "ffmpeg -loglevel error -i " + file + " -vf scale=" + std::to_string(w) + ":" +
           std::to_string(h) +
           ":flags=area+accurate_rnd+full_chroma_int+full_chroma_inp -f rawvideo -pix_fmt rgb24 -";
}

struct FitCase {
    const char *name;
    const char *make;  // writes in.png
    const char *box;   // -z
    int w, h;          // the frame's size
    bool scaled;       // else byte for byte the picture as written without -z
};

#define PICTURE(size) "ffmpeg -loglevel error -f lavfi -i testsrc2=size=" size " -frames:v 1 in.png"

const FitCase kFit[] = {
    {"TallFitsTheHeight", PICTURE("300x500"), "200x200", 120, 200, true},
    // 598 x 200 / 1000 = 119.6: rounded, not cut.
    {"WideFitsTheWidth", PICTURE("1000x598"), "200x200", 200, 120, true},
    // 1080 x 1080 / 1920 = 607.5: the half rounds up.
    {"PhoneClipOnAFullHdScreen", PICTURE("1080x1920"), "1920x1080", 608, 1080, true},
    // 3 x 100 / 1000 = 0.3: a side is one pixel at least.
    {"ThinnestSideKeepsAPixel", PICTURE("1000x3"), "100x100", 100, 1, true},
    {"TallerAndWiderByTheSameRatio", PICTURE("400x300"), "200x150", 200, 150, true},
    {"SmallerIsUntouched", PICTURE("150x100"), "200x200", 150, 100, false},
    {"ExactlyTheBoxIsUntouched", PICTURE("200x120"), "200x120", 200, 120, false},
    {"OneKeepsEveryPixel", PICTURE("500x300"), "1", 500, 300, false},
};

class PrepFit : public testing::TestWithParam<FitCase> {};

TEST_P(PrepFit, LargerPicturesShrinkToTheBoxOthersStayAsTheyAre)
{
    const FitCase &c = GetParam();
    std::string dir = makedir();
    sh(dir, c.make);
    PlayerRun plain = prep(dir, "-o plain/f in.png");
    ASSERT_EQ(plain.status, 0) << plain.err;
    PlayerRun run = prep(dir, std::string("-z ") + c.box + " -o fit/f in.png");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "") << "an asked-for size is not remarked on";
    EXPECT_EQ(run.out, "kinoreel fit/f 1 1 1\n");
    Frame got = readframe(dir + "/fit/f.1.ppm");
    EXPECT_EQ(got.w, c.w);
    EXPECT_EQ(got.h, c.h);
    if (!c.scaled) {
        EXPECT_TRUE(readfile(dir + "/fit/f.1.ppm") == readfile(dir + "/plain/f.1.ppm"));
    } else {
        std::string want = sh(dir, ffscale("in.png", c.w, c.h));
        double mean;
        int most = largestdifference(got.rgb, want, &mean);
        EXPECT_GE(most, 0) << "sizes";
        EXPECT_LE(most, 2) << "mean " << mean;
        EXPECT_LE(mean, 0.1);
    }
    removedir(dir);
}

INSTANTIATE_TEST_SUITE_P(Converter, PrepFit, testing::ValuesIn(kFit), CaseName());

// A filter for shrinking: a fine checkerboard halved is its average
// grey, with no pattern left (a filter that picks pixels keeps the
// pattern, one that rings overshoots). ImageMagick's box filter agrees.
TEST(PrepFitFilter, FineDetailAveragesToGrey)
{
    std::string dir = makedir();
    std::string pgm = "P5 90 90 255\n";
    for (int y = 0; y < 90; ++y)
        for (int x = 0; x < 90; ++x)
            pgm += char((x + y) % 2 ? 255 : 0);
    writefile(dir + "/in.pgm", pgm);
    PlayerRun run = prep(dir, "-z 45x45 in.pgm");
    ASSERT_EQ(run.status, 0) << run.err;
    Frame got = readframe(dir + "/frame.1.ppm");
    ASSERT_EQ(got.w, 45);
    std::string im = sh(dir, "convert in.pgm -filter box -resize 45x45 -depth 8 rgb:-");
    EXPECT_LE(largestdifference(got.rgb, im), 1);
    for (unsigned char v : got.rgb)
        ASSERT_TRUE(v == 127 || v == 128) << int(v);
    removedir(dir);
}

// The pictures of a sequence must share one size as decoded: two that
// differ by a pixel are refused though both scale to the same size, and
// the message gives the sizes the user made.
TEST(PrepFitFilter, SequenceSizesAreThePicturesOwn)
{
    std::string dir = makedir();
    writefile(dir + "/a.ppm", ppm(300, 500, 1));
    writefile(dir + "/b.ppm", ppm(301, 500, 2));
    PlayerRun run = prep(dir, "-z 200x200 a.ppm b.ppm");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "kinoreel-prep: b.ppm: picture 1 is 301x500, but a.ppm: picture 1 is 300x500; "
                       "the frames of a sequence share one size\n");
    EXPECT_EQ(readframe(dir + "/frame.1.ppm").w, 120);
    removedir(dir);
}

struct BadValue {
    const char *name;
    const char *args;
    const char *err;
};

const BadValue kBadValues[] = {
    {"ZNoHeight", "-z 640 in.ppm",
     "-z 640: not a size to fit pictures in (WxH, such as 1920x1080, or 1 to keep every pixel)"},
    {"ZZeroSide", "-z 0x480 in.ppm",
     "-z 0x480: not a size to fit pictures in (WxH, such as 1920x1080, or 1 to keep every pixel)"},
    {"ZTrailing", "-z 640x480x in.ppm",
     "-z 640x480x: not a size to fit pictures in (WxH, such as 1920x1080, or 1 to keep every pixel)"},
    {"ZNegative", "-z -640x480 in.ppm",
     "-z -640x480: not a size to fit pictures in (WxH, such as 1920x1080, or 1 to keep every pixel)"},
    {"ZEmpty", "-z '' in.ppm",
     "-z '': not a size to fit pictures in (WxH, such as 1920x1080, or 1 to keep every pixel)"},
    {"RZero", "-r 0 in.ppm", "-r 0: not a number of pictures a second (a decimal above 0)"},
    {"RWord", "-r fast in.ppm", "-r fast: not a number of pictures a second (a decimal above 0)"},
    {"RNegative", "-r -24 in.ppm", "-r -24: not a number of pictures a second (a decimal above 0)"},
    {"RExponent", "-r 2e1 in.ppm", "-r 2e1: not a number of pictures a second (a decimal above 0)"},
    {"RAboveTheDisplay", "-R 60 -r 60.5 in.ppm",
     "-r 60.5: more pictures a second than a display at 60 Hz shows (-R sets its rate)"},
    {"RAboveTheDefault", "-r 75 in.ppm",
     "-r 75: more pictures a second than a display at 60 Hz shows (-R sets its rate)"},
    {"RAboveAFractionalRate", "-R 59.94 -r 60 in.ppm",
     "-r 60: more pictures a second than a display at 59.94 Hz shows (-R sets its rate)"},
    // A picture is at most 3600 frames: a slip of the decimal point must
    // not fill the disk.
    {"RBelowAPictureAMinute", "-R 60 -r 0.016 in.ppm",
     "-r 0.016: 3750 frames a picture on a display at 60 Hz; -r writes at most 3600 frames a picture"},
    {"RFarBelow", "-r 0.0001 in.ppm",
     "-r 0.0001: 600000 frames a picture on a display at 60 Hz; -r writes at most 3600 frames a picture"},
    {"RBelowOnAFastDisplay", "-R 240 -r 0.06 in.ppm",
     "-r 0.06: 4000 frames a picture on a display at 240 Hz; -r writes at most 3600 frames a picture"},
    {"HzZero", "-R 0 -r 1 in.ppm", "-R 0: not a refresh rate (a decimal above 0, at most 1000)"},
    {"HzTooHigh", "-R 1000.5 -r 1 in.ppm",
     "-R 1000.5: not a refresh rate (a decimal above 0, at most 1000)"},
    {"HzTwoPoints", "-R 6.0.0 -r 1 in.ppm",
     "-R 6.0.0: not a refresh rate (a decimal above 0, at most 1000)"},
    {"StopsWord", "-e bright in.exr",
     "-e bright: not a number of stops (a decimal from -100 to 100)"},
    {"StopsTooMany", "-e 101 in.exr",
     "-e 101: not a number of stops (a decimal from -100 to 100)"},
    {"StopsInfinite", "-e inf in.exr", "-e inf: not a number of stops (a decimal from -100 to 100)"},
};

class PrepBadValue : public testing::TestWithParam<BadValue> {};

TEST_P(PrepBadValue, OneLineNamingItAndNothingWritten)
{
    const BadValue &c = GetParam();
    std::string dir = makedir();
    writefile(dir + "/in.ppm", "P6 1 1 255 abc");
    PlayerRun run = prep(dir, c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, std::string("kinoreel-prep: ") + c.err + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(listdir(dir), std::vector<std::string>{"in.ppm"});
    removedir(dir);
}

INSTANTIATE_TEST_SUITE_P(Converter, PrepBadValue, testing::ValuesIn(kBadValues), CaseName());

// A bad value is said before anything else is looked at: with -p and no
// display, the value's line, not the display's.
TEST(PrepBadValueFirst, BeforeTheDisplayIsLookedFor)
{
    std::string dir = makedir();
    writefile(dir + "/in.ppm", "P6 1 1 255 abc");
    for (const char *args : {"-r fast", "-R 0 -r 1", "-z 0x0", "-e x"}) {
        PlayerRun run = prep(dir, std::string(args) + " -p 1 in.ppm", {"DISPLAY="});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err.find("kinoreel-prep: -"), 0u) << args << ": " << run.err;
    }
    removedir(dir);
}

// The frame files of a folder by number, and which of them are one file.
struct Listing {
    std::vector<int> numbers;
    std::vector<int> picture;  // per frame: the index of its file, first seen first
    std::vector<nlink_t> links;
};

Listing listframes(const std::string &dir, const std::string &base)
{
    Listing out;
    std::map<int, std::string> byNumber;
    for (const std::string &name : listdir(dir)) {
        int n;
        int consumed = 0;
        if (sscanf(name.c_str(), (base + ".%d.ppm%n").c_str(), &n, &consumed) == 1 &&
            size_t(consumed) == name.size())
            byNumber[n] = name;
    }
    std::map<ino_t, int> inodes;
    for (const auto &[n, name] : byNumber) {
        struct stat st;
        if (stat((dir + "/" + name).c_str(), &st) != 0)
            continue;
        out.numbers.push_back(n);
        auto it = inodes.emplace(st.st_ino, int(inodes.size())).first;
        out.picture.push_back(it->second);
        out.links.push_back(st.st_nlink);
    }
    return out;
}

struct RateCase {
    const char *name;
    const char *options;  // -r and -R
    long long fpsnum, fpsden, hznum, hzden;
    int pictures;
    const char *line;       // the cadence line
    const char *counts;     // frames of the first pictures, where given
};

const RateCase kRates[] = {
    {"Film24On60", "-r 24 -R 60", 24, 1, 60, 1, 5,
     "24 fps on a display at 60 Hz: 5 pictures as 12 frames", "2 3 2 3 2"},
    {"Pal25On50", "-r 25 -R 50", 25, 1, 50, 1, 4, "25 fps on a display at 50 Hz: 4 pictures as 8 frames",
     "2 2 2 2"},
    {"Gif10On60", "-r 10 -R 60", 10, 1, 60, 1, 3, "10 fps on a display at 60 Hz: 3 pictures as 18 frames",
     "6 6 6"},
    {"Video30On60", "-r 30 -R 60", 30, 1, 60, 1, 3, "30 fps on a display at 60 Hz: 3 pictures as 6 frames",
     "2 2 2"},
    {"RateOfTheDisplay", "-r 60 -R 60", 60, 1, 60, 1, 3,
     "60 fps on a display at 60 Hz: 3 pictures as 3 frames", "1 1 1"},
    // 1000 pictures: 2502 frames, where 24 fps would make 2500; the
    // cadence falls on whole swaps at picture 999 (2500 swaps exactly).
    {"NtscFilm23976On60", "-r 23.976 -R 60", 23976, 1000, 60, 1, 1000,
     "23.976 fps on a display at 60 Hz: 1000 pictures as 2502 frames", "2 3 2 3 2 3 2"},
    {"OddRates", "-r 7.5 -R 59.94", 75, 10, 5994, 100, 7,
     "7.5 fps on a display at 59.94 Hz: 7 pictures as 55 frames", "7 8 8 8 8 8 8"},
    // The slowest rate there is: a picture a minute.
    {"APictureAMinute", "-r 0.016667 -R 60", 16667, 1000000, 60, 1, 2,
     "0.017 fps on a display at 60 Hz: 2 pictures as 7199 frames", "3599 3600"},
    // Without -R: Xvfb reports no rate, and no display at all is the same.
    {"DefaultRate", "-r 24", 24, 1, 60, 1, 5, "24 fps on a display at 60 Hz: 5 pictures as 12 frames",
     "2 3 2 3 2"},
};

class PrepRate : public testing::TestWithParam<RateCase> {};

// Picture k is written for swaps floor(k R / FPS) to floor((k+1) R / FPS) - 1,
// its repeats hard links of its first frame.
TEST_P(PrepRate, EachPictureForTheSwapsOfItsTime)
{
    const RateCase &c = GetParam();
    std::string dir = makedir();
    std::vector<std::string> pictures;
    for (int k = 0; k < c.pictures; ++k) {
        pictures.push_back(pixelbytes(2, 2, k + 1));
        writefile(dir + "/p." + std::to_string(k + 1) + ".ppm", "P6 2 2 255 " + pictures.back());
    }
    for (const char *display : {"", "env -u DISPLAY "}) {
        if (*display != '\0' && std::string(c.options).find("-R") != std::string::npos)
            continue;
        sh(dir, "rm -rf out");
        PlayerRun run = runprogram("/bin/sh", dir,
                                   {"-c", std::string(display) + "$PREP -o out/f " + c.options +
                                              " 'p.%d.ppm'"},
                                   {std::string("PREP=") + PREP_BIN});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, std::string("kinoreel-prep: ") + c.line + "\n") << display;
        Listing got = listframes(dir + "/out", "f");
        long long total = (long long)c.pictures * c.hznum * c.fpsden / (c.hzden * c.fpsnum);
        EXPECT_EQ(run.out, "kinoreel out/f 1 " + std::to_string(total) + " 1\n");
        ASSERT_EQ(got.numbers.size(), size_t(total));
        std::string counts;
        for (int k = 0; k < c.pictures; ++k) {
            long long from = (long long)k * c.hznum * c.fpsden / (c.hzden * c.fpsnum);
            long long to = (long long)(k + 1) * c.hznum * c.fpsden / (c.hzden * c.fpsnum);
            if (k < 7)
                counts += (k ? " " : "") + std::to_string(to - from);
            for (long long n = from; n < to; ++n) {
                ASSERT_EQ(got.numbers[size_t(n)], n + 1);
                ASSERT_EQ(got.picture[size_t(n)], k) << "frame " << n + 1 << " is picture " << k + 1;
                ASSERT_EQ(got.links[size_t(n)], nlink_t(to - from)) << "frame " << n + 1;
            }
            if (k < 3 || k == c.pictures - 1) {
                EXPECT_TRUE(readframe(dir + "/out/f." + std::to_string(to) + ".ppm").rgb ==
                            pictures[size_t(k)]);
            }
        }
        EXPECT_EQ(counts, c.counts);
    }
    removedir(dir);
}

INSTANTIATE_TEST_SUITE_P(Converter, PrepRate, testing::ValuesIn(kRates), CaseName());

// Where hard links fail (a file system without them, a file with too many,
// or the first frame gone meanwhile), the repeats are copies: the same
// frames, each a file of its own.
TEST(PrepRateRepeats, CopiesWhereHardLinksFail)
{
    std::string dir = makedir();
    for (int k = 1; k <= 2; ++k)
        writefile(dir + "/p." + std::to_string(k) + ".ppm", "P6 2 2 255 " + pixelbytes(2, 2, k));
    for (const char *error : {"EPERM", "EMLINK", "ENOENT"}) {
        sh(dir, "rm -rf out");
        PlayerRun run = runprogram(
            "/bin/sh", dir,
            {"-c", std::string("strace -f -o /dev/null -e trace=link -e inject=link:error=") + error +
                       " $PREP -o out/f -r 24 -R 60 'p.%d.ppm'"},
            {std::string("PREP=") + PREP_BIN});
        ASSERT_EQ(run.status, 0) << run.err;
        Listing got = listframes(dir + "/out", "f");
        EXPECT_EQ(got.numbers, (std::vector<int>{1, 2, 3, 4, 5}));
        EXPECT_EQ(got.picture, (std::vector<int>{0, 1, 2, 3, 4})) << error << ": copies";
        for (int n = 1; n <= 5; ++n)
            EXPECT_TRUE(readframe(dir + "/out/f." + std::to_string(n) + ".ppm").rgb ==
                        pixelbytes(2, 2, n <= 2 ? 1 : 2))
                << "frame " << n;
    }
    // Any other failure (here a full disk) ends the run with its reason,
    // the frames before it whole, no temporary file left.
    sh(dir, "rm -rf out");
    PlayerRun full = runprogram("/bin/sh", dir,
                                {"-c", "strace -f -o /dev/null -e trace=link -e inject=link:error=ENOSPC "
                                       "$PREP -o out/f -r 24 -R 60 'p.%d.ppm'"},
                                {std::string("PREP=") + PREP_BIN});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "kinoreel-prep: cannot write out/f.2.ppm: No space left on device\n");
    EXPECT_EQ(listdir(dir + "/out"), std::vector<std::string>{"f.1.ppm"});
    removedir(dir);
}

// A repeat is written as any frame: never over a file there without -f,
// over it with -f; a gap leaves out every frame of the missing picture.
TEST(PrepRateRepeats, ExistingFilesAndGaps)
{
    std::string dir = makedir();
    writefile(dir + "/p.1.ppm", "P6 1 1 255 abc");
    writefile(dir + "/p.3.ppm", "P6 1 1 255 def");
    const std::string missing = "kinoreel-prep: warning: p.%d.ppm: p.2.ppm is missing (1 number "
                                "from 1 to 3 in all); its frame is left out and plays black\n";
    // A file at the last frame of the missing picture's swaps stops the
    // run before anything is written.
    sh(dir, "mkdir out && echo old > out/f.5.ppm");
    PlayerRun gap = prep(dir, "-o out/f -r 24 -R 60 'p.%d.ppm'");
    EXPECT_EQ(gap.status, 1);
    EXPECT_EQ(gap.err, missing + "kinoreel-prep: out/f.5.ppm exists where a gap must play black (-f "
                                 "removes it)\n");
    EXPECT_EQ(listdir(dir + "/out"), std::vector<std::string>{"f.5.ppm"});

    // A file at a repeat's name is kept, as at any frame's.
    sh(dir, "rm out/f.5.ppm && echo old > out/f.2.ppm");
    PlayerRun refused = prep(dir, "-o out/f -r 24 -R 60 'p.%d.ppm'");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, missing + "kinoreel-prep: out/f.2.ppm exists (-f overwrites)\n");
    EXPECT_EQ(readfile(dir + "/out/f.2.ppm"), "old\n");

    sh(dir, "echo old > out/f.4.ppm");
    PlayerRun forced = prep(dir, "-f -o out/f -r 24 -R 60 'p.%d.ppm'");
    ASSERT_EQ(forced.status, 0) << forced.err;
    // Picture 1: frames 1-2; picture 2, missing: 3-5 (the file at 4 goes);
    // picture 3: 6-7.
    Listing got = listframes(dir + "/out", "f");
    EXPECT_EQ(got.numbers, (std::vector<int>{1, 2, 6, 7}));
    EXPECT_EQ(got.picture, (std::vector<int>{0, 0, 1, 1}));
    EXPECT_EQ(forced.out, "kinoreel out/f 1 7 1\n");
    // The frames the player plays, the gap's black ones among them.
    EXPECT_NE(forced.err.find("kinoreel-prep: 24 fps on a display at 60 Hz: 2 pictures as 7 frames\n"),
              std::string::npos)
        << forced.err;
    removedir(dir);
}

// Played with -p, the window shows each picture for its swaps, and the
// closing line counts the swaps really made.
TEST(PrepRatePlay, WindowShowsTheCadence)
{
    std::string dir = makedir();
    sh(dir, "mkdir tmp");
    for (int k = 1; k <= 3; ++k)
        writefile(dir + "/p." + std::to_string(k) + ".ppm", "P6 4 2 255 " + pixelbytes(4, 2, k));
    PlayerRun run = prep(dir, "-r 24 -R 60 -p 1 'p.%d.ppm'", captureenv(dir));
    ASSERT_EQ(run.status, 0) << run.err;
    // Xvfb does not sync swaps: the second line says so.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1),
              "kinoreel-prep: 24 fps on a display at 60 Hz: 3 pictures as 7 frames\n");
    EXPECT_TRUE(std::regex_match(run.out, std::regex("Played 7 frames \\(7 x 1 pass\\) in [0-9]+\\.[0-9]{2} "
                                                     "s: [0-9]+ frames per second\n")))
        << run.out;
    std::vector<std::string> want;
    for (int k : {1, 1, 2, 2, 2, 3, 3})
        want.push_back(pixelbytes(4, 2, k));
    EXPECT_TRUE(capturedpictures(dir, 4, 2) == want);
    EXPECT_EQ(listdir(dir + "/tmp"), std::vector<std::string>{});
    removedir(dir);
}

// -r's cadence holds only where each swap waits for the display: the
// player is started with the drivers asked to sync swaps (never over the
// user's settings), and where the rate it played at is more than 5% off
// the display's, one line says so and at what rate the pictures played.
// The capture library makes each swap wait for a refresh at a given rate;
// without it, Xvfb's swaps wait for nothing.
struct SyncCase {
    const char *name;
    const char *refresh;  // KINOREEL_REFRESH; "" for none
    const char *line;     // the unsynced line's middle; "" for none
    double low, high;     // the rate it says the pictures played at
};

class PrepRateSync : public ::testing::TestWithParam<SyncCase> {};

TEST_P(PrepRateSync, SaysWhereTheDisplayDidNotKeepTheRate)
{
    const SyncCase &c = GetParam();
    std::string dir = makedir();
    sh(dir, "mkdir tmp");
    for (int k = 1; k <= 3; ++k)
        writefile(dir + "/p." + std::to_string(k) + ".ppm", "P6 4 2 255 " + pixelbytes(4, 2, k));
    std::vector<std::string> env = captureenv(dir);
    env.push_back(std::string("KINOREEL_REFRESH=") + c.refresh);
    // 7 frames a pass, 20 passes: 2.3 s at 60 Hz, long beside opening the window.
    PlayerRun run = prep(dir, "-r 24 -R 60 -p 20 'p.%d.ppm'", env);
    ASSERT_EQ(run.status, 0) << run.err;
    std::smatch played;
    ASSERT_TRUE(std::regex_match(run.out, played, std::regex("Played 140 frames \\(7 x 20 passes\\) in [0-9.]+ s: "
                                                             "([0-9]+) frames per second\n")))
        << run.out;
    std::string first = "kinoreel-prep: 24 fps on a display at 60 Hz: 3 pictures as 7 frames\n";
    if (*c.line == '\0') {
        EXPECT_EQ(run.err, first) << run.out;
        return removedir(dir);
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(run.err, m, std::regex(first + "kinoreel-prep: the display showed ([0-9]+) frames "
                                                        "a second, not 60: its swaps " +
                                                        c.line + ", so 24 fps played as ([0-9.]+)\n")))
        << run.err;
    EXPECT_EQ(m[1].str(), played[1].str()) << "the rate of the Played line";
    EXPECT_NEAR(std::stod(m[2].str()), 24 * std::stod(m[1].str()) / 60, 0.25);
    EXPECT_GE(std::stod(m[2].str()), c.low);
    EXPECT_LE(std::stod(m[2].str()), c.high);
    removedir(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrepRateSync,
    // Opening the window counts in the time played: a little below the
    // refresh's rate, never above.
    ::testing::Values(SyncCase{"Unsynced", "", "are not synced", 25.3, 1e9},
                      SyncCase{"Synced", "60", "", 0, 0},
                      SyncCase{"Faster", "90", "are not synced", 25.3, 36.05},
                      SyncCase{"Slower", "40", "came late", 10, 16.05}),
    [](const ::testing::TestParamInfo<SyncCase> &info) { return info.param.name; });

// The player's environment: with -r, Mesa's and NVIDIA's settings that sync
// swaps, unless the user set them; without -r, as it was. Mesa's notice of
// a setting this run made is not passed on.
TEST(PrepRatePlay, PlayerAskedToSyncSwaps)
{
    std::string dir = makedir();
    sh(dir, "mkdir tmp");
    writefile(dir + "/p.1.ppm", "P6 4 2 255 " + pixelbytes(4, 2, 1));
    struct {
        const char *args, *env, *want;
    } cases[] = {
        {"-r 24", "", "vblank_mode=3 __GL_SYNC_TO_VBLANK=1\n0\n"},
        // The user's own setting: Mesa's notice of it, from this run's look
        // at the display and from the player's, is the user's to see.
        {"-r 24", "export vblank_mode=0 __GL_SYNC_TO_VBLANK=0;", "vblank_mode=0 __GL_SYNC_TO_VBLANK=0\n2\n"},
        {"", "", "\n0\n"},
    };
    for (const auto &c : cases) {
        PlayerRun run = runprogram(
            "/bin/sh", dir,
            {"-c", std::string(c.env) + " strace -f -qq -v -s 4096 -e trace=execve -o trace $PREP " + c.args +
                       " -R 60 -p 1 p.1.ppm >/dev/null 2>err; grep 'kinoreel\", \\[\"kinoreel\"' trace | "
                       "grep -o '\"\\(vblank_mode\\|__GL_SYNC_TO_VBLANK\\)=[^\"]*\"' | tr -d '\"' | "
                       "sort -r | tr '\\n' ' ' | sed 's/ $//'; echo; "
                       "grep -c ATTENTION err || true"},
            captureenv(dir));
        EXPECT_EQ(run.out, c.want) << c.args << " " << c.env;
    }
    removedir(dir);
}

// With -p, no frame is written beyond what the player could hold, and a
// repeat counts as much as any frame: two pictures of 30000 bytes fit in
// 100 kB, but not as 2 + 3 frames.
TEST(PrepRatePlay, MemoryCheckCountsTheRepeats)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a mount namespace needs root";
    std::string dir = makedir();
    sh(dir, "mkdir tmp && for i in 1 2; do printf 'P6 100 100 255\\n' > m.$i.ppm; "
            "head -c 30000 /dev/zero >> m.$i.ppm; done");
    for (const char *args : {"", "-r 24 -R 60 "}) {
        PlayerRun run = runprogram(
            "/bin/sh", dir,
            {"-c", withavailablememory(dir, 100, "$PREP " + std::string(args) + "-p 1 m.%d.ppm")},
            captureenv(dir));
        if (*args == '\0') {
            EXPECT_EQ(run.status, 0) << run.err;
            continue;
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "kinoreel-prep: m.2.ppm: picture 1: more frames than kinoreel can hold: 5 "
                           "frames of 100x100 need 150000 bytes, and the system has 102400 bytes "
                           "available\n");
    }
    EXPECT_EQ(listdir(dir + "/tmp"), std::vector<std::string>{});
    removedir(dir);
}

// -p on a screen smaller than the pictures: they are scaled to fit it,
// one line says so, and the window (grabbed from the screen of an X
// server without a window manager) shows them whole. -z 1 keeps them.
TEST(PrepFitScreen, PlayedPicturesFitTheScreen)
{
    std::string dir = makedir();
    sh(dir, "mkdir tmp && ffmpeg -loglevel error -f lavfi -i testsrc2=size=400x1000:rate=5 "
            "-frames:v 2 -y 't.%d.png'");
    std::string want = sh(dir, "for i in 1 2; do " + ffscale("t.$i.png", 192, 480) + "; done");
    PrivateX x = startprivatex();  // 640x480
    std::vector<std::string> env = captureenv(dir);
    env.push_back(x.env);
    PlayerRun run = prep(dir, "-p 1 't.%d.png'", env);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err,
              "kinoreel-prep: 400x1000 scaled to 192x480 to fit the screen (-z 1 keeps every pixel)\n");
    EXPECT_EQ(readfile(dir + "/window.txt"), "size 192 480\ntitle t\n");
    std::vector<std::string> screens = capturedscreens(dir, 192, 480);
    EXPECT_EQ(screens.size(), 2u);
    size_t size = 192 * 480 * 3;
    for (size_t i = 0; i < std::min<size_t>(2, screens.size()); ++i)
        EXPECT_LE(largestdifference(screens[i], want.substr(i * size, size)), 2) << "picture " << i;

    sh(dir, "rm -f window.txt frames.rgb screen.rgb");
    PlayerRun kept = prep(dir, "-z 1 -p 1 't.%d.png'", env);
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(kept.err, "");
    EXPECT_EQ(readfile(dir + "/window.txt"), "size 400 1000\ntitle t\n");

    // A box of the user's own stands for the screen, and is not remarked on.
    sh(dir, "rm -f window.txt frames.rgb screen.rgb");
    PlayerRun asked = prep(dir, "-z 100x100 -p 1 't.%d.png'", env);
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_EQ(asked.err, "");
    EXPECT_EQ(readfile(dir + "/window.txt"), "size 40 100\ntitle t\n");
    stopprivatex(x);
    EXPECT_EQ(listdir(dir + "/tmp"), std::vector<std::string>{});
    removedir(dir);
}

// Without -p nothing is scaled unless -z asks, whatever the screen.
TEST(PrepFitScreen, WithoutPlayingNothingIsScaled)
{
    std::string dir = makedir();
    sh(dir, "ffmpeg -loglevel error -f lavfi -i testsrc2=size=700x500 -frames:v 1 in.png");
    PrivateX x = startprivatex();  // 640x480
    PlayerRun run = prep(dir, "in.png", {x.env});
    stopprivatex(x);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(readframe(dir + "/frame.1.ppm").w, 700);
    removedir(dir);
}

// The progress line of a sequence whose length is known: "K of N", and
// once a second has passed the time left at the rate so far. Each frame
// is held 100 ms (strace delays the rename that puts it in place).
TEST(PrepProgressTotal, KnownCountAndTimeLeft)
{
    std::string dir = makedir();
    for (int i = 1; i <= 24; ++i)
        writefile(dir + "/f." + std::to_string(i) + ".ppm", "P6 1 1 255 " + pixelbytes(1, 1, i));
    PlayerRun tty = onterminal(dir, "strace -f -o /dev/null -e trace=renameat2 "
                                    "-e inject=renameat2:delay_exit=100000 $PREP -o x 'f.%d.ppm'");
    EXPECT_EQ(tty.status, 0);
    EXPECT_EQ(tty.out.rfind("\rkinoreel-prep: 1 of 24 frames written\033[K", 0), 0u) << tty.out;
    EXPECT_NE(tty.out.find("\rkinoreel-prep: 24 of 24 frames written\033[K\r\033[Kkinoreel x 1 24 1\r\n"),
              std::string::npos)
        << tty.out;
    std::regex line("\rkinoreel-prep: ([0-9]+) of 24 frames written, ([0-9]+) s left\033\\[K");
    int estimates = 0;
    for (std::sregex_iterator it(tty.out.begin(), tty.out.end(), line), end; it != end; ++it) {
        int written = std::stoi((*it)[1]), left = std::stoi((*it)[2]);
        EXPECT_GE(written, 8) << "a second at 10 a second";
        // 0.1 s a frame, give or take the machine's load.
        double want = (24 - written) * 0.1;
        EXPECT_NEAR(left, want, want * 0.5 + 1) << it->str();
        ++estimates;
    }
    EXPECT_GE(estimates, 3) << tty.out;

    // A list with a stream of pictures: the total is known only until the
    // stream shows a second picture.
    writefile(dir + "/stream.ppm", "P6 1 1 255 abcP6 1 1 255 defP6 1 1 255 ghi");
    PlayerRun mixed = onterminal(dir, "$PREP -f -o x f.1.ppm stream.ppm");
    EXPECT_EQ(mixed.status, 0);
    EXPECT_EQ(mixed.out.rfind("\rkinoreel-prep: 1 of 2 frames written\033[K", 0), 0u) << mixed.out;
    EXPECT_NE(mixed.out.find("\rkinoreel-prep: 4 frames written\033[K\r\033[Kkinoreel x 1 4 1\r\n"),
              std::string::npos)
        << mixed.out;
    // One input alone may be a stream: no total from its first picture.
    PlayerRun alone = onterminal(dir, "$PREP -f -o x stream.ppm");
    EXPECT_EQ(alone.status, 0);
    EXPECT_EQ(alone.out.rfind("\rkinoreel-prep: 1 frame written\033[K", 0), 0u) << alone.out;
    removedir(dir);
}

}  // namespace
