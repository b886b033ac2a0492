// Scene-linear floating-point pictures (EXR half and float, PFM) through
// the real converter: by default each sample is encoded with the sRGB
// transfer function, and must agree within 1 with that function computed
// here from the float values the file really stores (read back by ffmpeg in
// the file's own pixel format, so that no conversion stands in between).
// Values below 0.0031308 (the straight part), between, at 1 and above 1
// are all in the pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <unistd.h>

#include "harness.h"

namespace {

// Exact in half precision too, so that a half EXR stores them unchanged.
const float kValues[] = {0.0f, 0.001953125f, 0.0625f, 0.25f, 0.5f, 0.75f, 1.0f, 2.0f, 6.5f};
const int kW = 3, kH = 3;

// A PFM file ("PF" RGB or "Pf" grey), little-endian, bottom row first.
std::string pfm(bool grey)
{
    std::string out = std::string(grey ? "Pf" : "PF") + "\n" + std::to_string(kW) + " " +
                      std::to_string(kH) + "\n-1.0\n";
    for (int y = kH - 1; y >= 0; --y)
        for (int x = 0; x < kW; ++x)
            for (int c = 0; c < (grey ? 1 : 3); ++c) {
                float v = kValues[(y * kW + x + c * 4) % 9];
                out.append(reinterpret_cast<const char *>(&v), sizeof v);
            }
    return out;
}

double srgb(double v)
{
    if (!(v > 0))
        return 0;
    if (v >= 1)
        return 255;
    return 255 * (v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055);
}

struct LinearCase {
    const char *name;
    const char *make;    // shell commands turning rgb.pfm and grey.pfm into in.*
    const char *input;   // what the converter reads
    const char *native;  // the file's own pixel format, for ffmpeg's read-back
};

#define EXR(src, fmt, extra) "ffmpeg -loglevel error -i " src " " extra " -c:v exr -format " fmt " in.exr"

const LinearCase kLinear[] = {
    {"PfmRgb", "cp rgb.pfm in.pfm", "in.pfm", "gbrpf32le"},
    {"PfmGrey", "cp grey.pfm in.pfm", "in.pfm", "grayf32le"},
    {"ExrHalfRgbZip", EXR("rgb.pfm", "half", "-compression zip1"), "in.exr", "gbrpf32le"},
    {"ExrFloatRgb", EXR("rgb.pfm", "float", ""), "in.exr", "gbrpf32le"},
    {"ExrHalfGrey", EXR("grey.pfm", "half", ""), "in.exr", "grayf32le"},
    {"ExrFloatGrey", EXR("grey.pfm", "float", ""), "in.exr", "grayf32le"},
    // ffmpeg's way to an alpha plane clips at 1: the values below 1 still differ.
    {"ExrFloatRgba", EXR("rgb.pfm", "float", "-vf format=gbrapf32le"), "in.exr", "gbrapf32le"},
};

std::string shellout(const std::string &dir, const std::string &command)
{
    PlayerRun run = runprogram("/bin/sh", dir, {"-c", command});
    EXPECT_EQ(run.status, 0) << command << "\n" << run.err;
    return run.out;
}

// The picture as 8-bit RGB, top row first, from the stored floats.
std::string expectedsrgb(const std::string &raw, const std::string &native)
{
    size_t n = size_t(kW) * kH;
    std::vector<float> f(raw.size() / 4);
    memcpy(f.data(), raw.data(), f.size() * 4);
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (native == "grayf32le") {
            out.append(3, char(std::lround(srgb(f[i]))));
            continue;
        }
        // Planes G, B, R (then A).
        for (size_t plane : {2, 0, 1})
            out += char(std::lround(srgb(f[plane * n + i])));
    }
    return out;
}

class PrepLinear : public testing::TestWithParam<LinearCase> {};

TEST_P(PrepLinear, EncodedWithTheSrgbFunction)
{
    const LinearCase &c = GetParam();
    std::string dir = makedir();
    writefile(dir + "/rgb.pfm", pfm(false));
    writefile(dir + "/grey.pfm", pfm(true));
    shellout(dir, c.make);
    std::string raw = shellout(dir, std::string("ffmpeg -loglevel error -i ") + c.input +
                                        " -f rawvideo -pix_fmt " + c.native + " -");
    std::string want = expectedsrgb(raw, c.native);
    ASSERT_EQ(want.size(), size_t(kW) * kH * 3);
    // FFmpeg 5.1 gives PFM's rows in the file's order, the bottom row first.
    if (std::string(c.input) == "in.pfm") {
        std::string top;
        for (int y = kH - 1; y >= 0; --y)
            top += want.substr(size_t(y) * kW * 3, size_t(kW) * 3);
        want = top;
    }

    PlayerRun prep = runprogram(PREP_BIN, dir, {c.input});
    ASSERT_EQ(prep.status, 0) << prep.err;
    EXPECT_EQ(prep.err, "");
    std::string frame = readfile(dir + "/frame.1.ppm");
    std::string header = "P6 3 3 255 ";
    ASSERT_EQ(frame.substr(0, header.size()), header);
    std::string got = frame.substr(header.size());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_LE(std::abs(int((unsigned char)got[i]) - int((unsigned char)want[i])), 1)
            << "sample " << i << ": " << int((unsigned char)got[i]) << " for "
            << int((unsigned char)want[i]);

    // What the window shows is what was written.
    PlayerRun run = runcaptured(dir, {"frame", "1", "1", "1"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(capturedpictures(dir, kW, kH) == std::vector<std::string>{got});
    removedir(dir);
}

INSTANTIATE_TEST_SUITE_P(Converter, PrepLinear, testing::ValuesIn(kLinear), CaseName());

// With -l the values stay linear, clipped to 8 bits, as the ffmpeg command
// converts them to rgb24.
TEST(PrepLinearOption, KeepsTheValuesAsFfmpegConvertsThem)
{
    std::string dir = makedir();
    writefile(dir + "/rgb.pfm", pfm(false));
    shellout(dir, EXR("rgb.pfm", "float", ""));
    std::string want = shellout(dir, "ffmpeg -loglevel error -i in.exr -f rawvideo -pix_fmt rgb24 -");
    PlayerRun prep = runprogram(PREP_BIN, dir, {"-l", "in.exr"});
    ASSERT_EQ(prep.status, 0) << prep.err;
    EXPECT_EQ(readfile(dir + "/frame.1.ppm"), "P6 3 3 255 " + want);
    // And the default differs from it: the encoding is applied.
    PlayerRun again = runprogram(PREP_BIN, dir, {"-f", "in.exr"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(readfile(dir + "/frame.1.ppm"), "P6 3 3 255 " + want);
    removedir(dir);
}

// Grey too: its values are light from 0 to 1, not luma in the video range
// that swscale would stretch (0.25 was 56). ImageMagick reads them so.
TEST(PrepLinearOption, GreyKeepsItsValues)
{
    std::string dir = makedir();
    writefile(dir + "/grey.pfm", pfm(true));
    shellout(dir, EXR("grey.pfm", "float", ""));
    std::string want = shellout(dir, "convert grey.pfm -depth 8 rgb:-");
    for (const char *input : {"grey.pfm", "in.exr"}) {
        // ffmpeg 5.1 made the EXR of the PFM's rows in the file's order:
        // upside down.
        if (std::string(input) == "in.exr") {
            std::string flipped;
            for (int y = kH - 1; y >= 0; --y)
                flipped += want.substr(size_t(y) * kW * 3, size_t(kW) * 3);
            want = flipped;
        }
        PlayerRun prep = runprogram(PREP_BIN, dir, {"-f", "-l", input});
        ASSERT_EQ(prep.status, 0) << prep.err;
        std::string got = readfile(dir + "/frame.1.ppm").substr(11);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_LE(std::abs(int((unsigned char)got[i]) - int((unsigned char)want[i])), 1)
                << input << ", sample " << i << ": " << int((unsigned char)got[i]) << " for "
                << int((unsigned char)want[i]);
    }
    removedir(dir);
}

// PFM stores the bottom row first: a picture written so by ImageMagick
// (white above black) plays as ImageMagick shows it, whether its samples
// are encoded as sRGB or kept linear.
TEST(PrepPfm, RowsAsImageMagickWritesThem)
{
    std::string dir = makedir();
    shellout(dir, "printf 'P2\\n1 2\\n255\\n255\\n0\\n' > tw.pgm && convert tw.pgm im.pfm && "
                  "convert tw.pgm -type TrueColor im3.pfm && head -c 2 im3.pfm | grep -q PF");
    std::string want = shellout(dir, "convert im.pfm -depth 8 rgb:-");
    ASSERT_EQ(want, std::string("\xff\xff\xff\0\0\0", 6));
    for (const char *input : {"im.pfm", "im3.pfm"})
        for (const char *linear : {"", "-l"}) {
            std::vector<std::string> args = {"-f", input};
            if (*linear != '\0')
                args.insert(args.begin(), linear);
            PlayerRun prep = runprogram(PREP_BIN, dir, args);
            ASSERT_EQ(prep.status, 0) << prep.err;
            EXPECT_EQ(readfile(dir + "/frame.1.ppm"), "P6 1 2 255 " + want) << input << " " << linear;
        }
    removedir(dir);
}

}  // namespace

namespace {

// -e STOPS: each stored sample times 2^STOPS, then the sRGB function (or,
// with -l, clipping), within 1 of that computed here from the stored floats.
TEST(PrepExposure, SamplesScaledByTwoToTheStops)
{
    std::string dir = makedir();
    writefile(dir + "/rgb.pfm", pfm(false));
    writefile(dir + "/grey.pfm", pfm(true));
    shellout(dir, "cp rgb.pfm in.pfm && cp grey.pfm g.pfm && " EXR("rgb.pfm", "float", "")
                  " && ffmpeg -loglevel error -i grey.pfm -c:v exr -format half g.exr");
    struct Input {
        const char *file, *native;
    };
    for (Input in : {Input{"in.pfm", "gbrpf32le"}, Input{"g.pfm", "grayf32le"},
                     Input{"in.exr", "gbrpf32le"}, Input{"g.exr", "grayf32le"}}) {
        std::string raw = shellout(dir, std::string("ffmpeg -loglevel error -i ") + in.file +
                                            " -f rawvideo -pix_fmt " + in.native + " -");
        size_t n = size_t(kW) * kH;
        std::vector<float> f(raw.size() / 4);
        memcpy(f.data(), raw.data(), f.size() * 4);
        for (const char *stops : {"1", "-2.5", "0.25", "-100", "+3"}) {
            for (bool linear : {false, true}) {
                double gain = std::exp2(std::strtod(stops, nullptr));
                std::string want;
                for (size_t i = 0; i < n; ++i)
                    for (size_t plane : {2, 0, 1}) {
                        double v = f[std::string(in.native) == "grayf32le" ? i : plane * n + i] * gain;
                        want += char(std::lround(linear ? 255 * std::min(std::max(v, 0.0), 1.0)
                                                        : srgb(v)));
                    }
                // PFM rows are stored bottom first, as ffmpeg gives them.
                if (in.file[2] == 'p' || in.file[3] == 'p') {
                    std::string top;
                    for (int y = kH - 1; y >= 0; --y)
                        top += want.substr(size_t(y) * kW * 3, size_t(kW) * 3);
                    want = top;
                }
                std::vector<std::string> args = {"-f", "-e", stops, in.file};
                if (linear)
                    args.insert(args.begin(), "-l");
                PlayerRun prep = runprogram(PREP_BIN, dir, args);
                ASSERT_EQ(prep.status, 0) << prep.err;
                std::string got = readfile(dir + "/frame.1.ppm").substr(11);
                ASSERT_EQ(got.size(), want.size());
                for (size_t i = 0; i < got.size(); ++i)
                    EXPECT_LE(std::abs(int((unsigned char)got[i]) - int((unsigned char)want[i])), 1)
                        << in.file << " -e " << stops << (linear ? " -l" : "") << ", sample " << i;
            }
        }
    }
    removedir(dir);
}

// Any other input is refused with -e, naming it, before any frame is
// written: a PNG after an EXR stops the run with nothing written, and
// netpbm or a PNG through standard input when it is read.
TEST(PrepExposure, RefusedForAnInputThatIsNotFloatingPoint)
{
    std::string dir = makedir();
    writefile(dir + "/rgb.pfm", pfm(false));
    shellout(dir, EXR("rgb.pfm", "float", "") " && ffmpeg -loglevel error -i rgb.pfm -pix_fmt rgb24 "
                                              "photo.png && printf 'P6 1 1 255 abc' > in.ppm");
    const char *kSaid = "not a floating-point picture (EXR or PFM), the only kind -e exposes\n";
    PlayerRun png = runprogram(PREP_BIN, dir, {"-e", "1", "in.exr", "photo.png"});
    EXPECT_EQ(png.status, 1);
    EXPECT_EQ(png.err, std::string("kinoreel-prep: photo.png: ") + kSaid);
    EXPECT_EQ(listdir(dir), (std::vector<std::string>{"in.exr", "in.ppm", "photo.png", "rgb.pfm"}));
    PlayerRun ppm = runprogram(PREP_BIN, dir, {"-e", "-1", "in.ppm"});
    EXPECT_EQ(ppm.err, std::string("kinoreel-prep: in.ppm: ") + kSaid);
    // A name that is a symbolic link is looked at through it: the link to
    // the PNG is refused before the EXR's frame is written.
    shellout(dir, "ln -s photo.png link.png");
    PlayerRun link = runprogram(PREP_BIN, dir, {"-e", "1", "in.exr", "link.png"});
    EXPECT_EQ(link.status, 1);
    EXPECT_EQ(link.err, std::string("kinoreel-prep: link.png: ") + kSaid);
    EXPECT_EQ(access((dir + "/frame.1.ppm").c_str(), F_OK), -1) << "written before the refusal";
    shellout(dir, "rm link.png");
    // An EXR of whole numbers is known for one only once it is decoded:
    // refused then, the frames before it written.
    shellout(dir, std::string("python3 ") + SOURCE_DIR + "/tests/make-uint-exr.py > u.exr");
    PlayerRun uint = runprogram(PREP_BIN, dir, {"-e", "1", "in.exr", "u.exr"});
    EXPECT_EQ(uint.status, 1);
    EXPECT_EQ(uint.err, std::string("kinoreel-prep: u.exr: picture 1: ") + kSaid);
    shellout(dir, "rm u.exr frame.1.ppm");
    for (const char *file : {"in.ppm", "photo.png"}) {
        PlayerRun piped = runprogram("/bin/sh", dir, {"-c", std::string("$PREP -e 1 - < ") + file},
                                     {std::string("PREP=") + PREP_BIN});
        EXPECT_EQ(piped.status, 1) << file;
        EXPECT_EQ(piped.err, std::string("kinoreel-prep: standard input: ") + kSaid) << file;
    }
    // A file that cannot be opened for that look is said then, before
    // anything is written.
    PlayerRun denied = runprogram(
        "/bin/sh", dir,
        {"-c", "strace -qq -f -o /dev/null -P \"$PWD/in.exr\" -e trace=openat "
               "-e inject=openat:error=EACCES $PREP -e 1 \"$PWD/rgb.pfm\" \"$PWD/in.exr\""},
        {std::string("PREP=") + PREP_BIN});
    EXPECT_EQ(denied.status, 1);
    EXPECT_EQ(denied.err, "kinoreel-prep: " + dir + "/in.exr: Permission denied\n");
    EXPECT_EQ(access((dir + "/frame.1.ppm").c_str(), F_OK), -1);
    // Through standard input or a FIFO a floating-point picture is exposed
    // all the same, none of it read before its turn.
    PlayerRun file = runprogram(PREP_BIN, dir, {"-o", "file", "-e", "2", "rgb.pfm"});
    ASSERT_EQ(file.status, 0) << file.err;
    PlayerRun fifo = runprogram("/bin/sh", dir,
                                {"-c", "mkfifo f.pfm && (cat rgb.pfm > f.pfm &) && $PREP -o fifo -e 2 "
                                       "f.pfm && rm f.pfm"},
                                {std::string("PREP=") + PREP_BIN});
    EXPECT_EQ(fifo.status, 0) << fifo.err;
    EXPECT_EQ(readfile(dir + "/fifo.1.ppm"), readfile(dir + "/file.1.ppm"));
    shellout(dir, "rm fifo.1.ppm file.1.ppm");
    PlayerRun pfmpiped = runprogram("/bin/sh", dir, {"-c", "$PREP -e 0 - < rgb.pfm"},
                                    {std::string("PREP=") + PREP_BIN});
    EXPECT_EQ(pfmpiped.status, 0) << pfmpiped.err;
    EXPECT_EQ(listdir(dir), (std::vector<std::string>{"frame.1.ppm", "in.exr", "in.ppm", "photo.png",
                                                      "rgb.pfm"}));
    removedir(dir);
}

}  // namespace
