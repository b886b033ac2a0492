// kinoreel-prep end to end: netpbm inputs in every variant written here,
// converted by the real converter, then played by the real player with the
// window capture, which must show exactly the expected 8-bit pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "harness.h"

namespace {

constexpr int kW = 3, kH = 2;  // odd width: bitmap rows are padded

// A netpbm input and the 8-bit RGB picture (top row first) it stands for.
struct Pnm {
    std::string bytes;
    std::string rgb;
};

// A 3x2 picture of the kind P1..P6 with maxval, its samples spread over the
// whole range by seed; sep separates the tokens of header and plain
// raster, and comment follows each header token.
Pnm makepnm(int kind, long maxval, int seed, const std::string &sep = "\n",
            const std::string &comment = "")
{
    bool plain = kind <= 3;
    int channels = kind % 3 == 0 ? 3 : kind % 3 == 2 ? 1 : 0;  // 0: bitmap
    int count = kW * kH * (channels ? channels : 1);
    std::vector<long> v(count);
    for (int i = 0; i < count; ++i)
        v[i] = channels == 0 ? (i + seed) % 2
                             : i == 0 ? 0 : i == 1 ? maxval : (i * 7919L + seed * 104729L) % (maxval + 1);

    Pnm p;
    p.bytes = "P" + std::to_string(kind) + comment + sep + std::to_string(kW) + comment + sep +
              std::to_string(kH) + comment;
    if (channels)
        p.bytes += sep + std::to_string(maxval) + (plain ? comment : "");
    p.bytes += plain ? sep : "\n";  // a raw header ends with one white space byte
    for (int i = 0; i < count; ++i) {
        if (plain)
            p.bytes += std::to_string(v[i]) + sep;
        else if (channels == 0 && i % kW == 0)
            p.bytes += char(v[i] << 7 | v[i + 1] << 6 | v[i + 2] << 5);  // one padded byte a row
        else if (channels && maxval > 255)
            p.bytes += std::string{char(v[i] >> 8), char(v[i] & 255)};
        else if (channels)
            p.bytes += char(v[i]);
        unsigned char out = channels ? (unsigned char)std::lround(v[i] * 255.0 / maxval)
                                     : v[i] ? 0 : 255;
        p.rgb += std::string(channels == 3 ? 1 : 3, char(out));
    }
    return p;
}

struct PrepCase {
    const char *name;
    std::vector<Pnm> files;  // in.1.pnm, in.2.pnm, ...; each may hold several pictures
    std::vector<std::string> args;
    std::string input;  // standard input
    std::vector<std::string> pictures;
    std::string root = "frame";
    int first = 1;
};

// Several pictures back to back, as one input.
Pnm stream(const std::vector<Pnm> &parts, const std::string &between = "")
{
    Pnm all;
    for (const Pnm &p : parts) {
        all.bytes += p.bytes + between;
        all.rgb += p.rgb;
    }
    return all;
}

std::vector<std::string> split(const std::string &rgb)
{
    std::vector<std::string> pictures;
    for (size_t at = 0; at < rgb.size(); at += kW * kH * 3)
        pictures.push_back(rgb.substr(at, kW * kH * 3));
    return pictures;
}

PrepCase onefile(const char *name, const Pnm &p)
{
    return {name, {p}, {"in.1.pnm"}, "", split(p.rgb)};
}

const Pnm kStream = stream({makepnm(6, 255, 1), makepnm(5, 1023, 2), makepnm(4, 1, 3)});
const Pnm kPiped = stream({makepnm(6, 255, 4), makepnm(3, 15, 5)}, "\n");

const PrepCase kCases[] = {
    onefile("P1Plain", makepnm(1, 1, 0)),
    onefile("P1PlainNoSpaces", {"P1 3 2 010101", makepnm(1, 1, 0).rgb}),
    onefile("P4Raw", makepnm(4, 1, 1)),
    onefile("P2Maxval15", makepnm(2, 15, 1)),
    onefile("P5Maxval255", makepnm(5, 255, 1)),
    onefile("P5Maxval65535", makepnm(5, 65535, 1)),
    onefile("P3Maxval1023", makepnm(3, 1023, 1)),
    onefile("P6Maxval1", makepnm(6, 1, 1)),
    onefile("P6Maxval15", makepnm(6, 15, 1)),
    onefile("P6Maxval255", makepnm(6, 255, 1)),
    onefile("P6Maxval1023", makepnm(6, 1023, 1)),
    // The smallest maxval with two bytes a sample.
    onefile("P5Maxval256", makepnm(5, 256, 1)),
    onefile("P6Maxval256", makepnm(6, 256, 2)),
    // One byte ends a raw header: raster bytes that look like white space
    // or a comment are pixels.
    onefile("RawRasterBeginsWithSpaceAndHash",
            {"P6 3 2 255\n \t#\n\r\v# c\n01234567", " \t#\n\r\v# c\n01234567"}),
    onefile("P2CommentsEndedByCarriageReturn", makepnm(2, 255, 3, "\r", "#c")),
    onefile("StreamBeginsWithWhiteSpace",
            {" \n\t" + makepnm(6, 255, 5).bytes, makepnm(6, 255, 5).rgb}),
    onefile("P6Maxval65535", makepnm(6, 65535, 1)),
    onefile("P6CommentsInHeader", makepnm(6, 255, 2, "\n", " # a comment")),
    // A comment right after maxval stands for the white space that ends the
    // header, as netpbm reads it.
    onefile("P6CommentRightAfterMaxval",
            {"P6 3 2 255#c\n" + makepnm(6, 255, 2).bytes.substr(11), makepnm(6, 255, 2).rgb}),
    onefile("P3CommentsEverywhere", makepnm(3, 255, 2, "\n#c\n", "#c")),
    onefile("P3CrlfLineEnds", makepnm(3, 255, 3, "\r\n")),
    onefile("P6CrlfHeader", makepnm(6, 255, 3, "\r\n")),
    onefile("P2TabsAndSpaces", makepnm(2, 255, 3, " \t ")),
    onefile("SeveralPicturesInOneFile", kStream),
    {"StandardInput", {}, {"-"}, kPiped.bytes, split(kPiped.rgb)},
    {"TwoFilesAndStandardInput",
     {makepnm(6, 255, 6), makepnm(2, 255, 7)},
     {"in.1.pnm", "-", "in.2.pnm"},
     makepnm(5, 255, 8).bytes,
     {makepnm(6, 255, 6).rgb, makepnm(5, 255, 8).rgb, makepnm(2, 255, 7).rgb}},
    {"RootAndFirst",
     {makepnm(6, 255, 9)},
     {"-o", "clip", "-s", "-1", "in.1.pnm"},
     "",
     {makepnm(6, 255, 9).rgb},
     "clip",
     -1},
};

void PrintTo(const PrepCase &c, std::ostream *os)
{
    *os << c.name;
}

class Prep : public testing::TestWithParam<PrepCase> {};

TEST_P(Prep, ConvertsAndPlaysExactly)
{
    const PrepCase &c = GetParam();
    std::string dir = makedir();
    for (size_t i = 0; i < c.files.size(); ++i)
        writefile(dir + "/in." + std::to_string(i + 1) + ".pnm", c.files[i].bytes);

    PlayerRun prep = runprogram(PREP_BIN, dir, c.args, {}, c.input);
    int last = c.first + int(c.pictures.size()) - 1;
    std::vector<std::string> play{c.root, std::to_string(c.first), std::to_string(last), "1"};
    ASSERT_EQ(prep.status, 0) << prep.err;
    EXPECT_EQ(prep.out, "kinoreel " + play[0] + " " + play[1] + " " + play[2] + " 1\n");
    for (int n = c.first; n <= last; ++n)
        EXPECT_EQ(readfile(dir + "/" + c.root + "." + std::to_string(n) + ".ppm"),
                  "P6 3 2 255 " + c.pictures[size_t(n - c.first)])
            << "frame " << n;

    PlayerRun run = runcaptured(dir, play);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(capturedpictures(dir, kW, kH), c.pictures);
    removedir(dir);
}

INSTANTIATE_TEST_SUITE_P(Converter, Prep, testing::ValuesIn(kCases), CaseName());

struct BadCase {
    const char *name;
    std::vector<std::string> files;  // in.1.pnm, ...; "" for none
    std::vector<std::string> args;
    std::string err;                  // the whole of standard error
    std::vector<std::string> after;   // the folder's names afterwards
};

const std::string kGood = makepnm(6, 255, 1).bytes;

const BadCase kBad[] = {
    {"PpmHeaderUnderPamMagic", {"P7 3 2 255\n"}, {"in.1.pnm"},
     "kinoreel-prep: in.1.pnm: picture 1: bad header: 3 is not a PAM field (WIDTH, HEIGHT, DEPTH, "
     "MAXVAL, TUPLTYPE, ENDHDR)\n",
     {"in.1.pnm"}},
    {"PamWithoutMaxval", {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nENDHDR\n123"}, {"in.1.pnm"},
     "kinoreel-prep: in.1.pnm: picture 1: bad header: a PAM needs WIDTH, HEIGHT, DEPTH and MAXVAL\n",
     {"in.1.pnm"}},
    {"PamOfDepthFive", {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n12345"}, {"in.1.pnm"},
     "kinoreel-prep: in.1.pnm: picture 1: PAM of depth 5: kinoreel-prep reads 1 to 4 samples a pixel\n",
     {"in.1.pnm"}},
    {"PamCutShort", {"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nENDHDR\n1234567"}, {"in.1.pnm"},
     "kinoreel-prep: in.1.pnm: picture 1: picture cut short in its pixels\n", {"in.1.pnm"}},
    {"BadNumber", {"P6 3 x 255\n"}, {"in.1.pnm"},
     "kinoreel-prep: in.1.pnm: picture 1: bad height: 'x' is not a digit\n", {"in.1.pnm"}},
    {"MaxvalZero", {"P5 3 2 0\n123456"}, {"in.1.pnm"},
     "kinoreel-prep: in.1.pnm: picture 1: maxval 0 outside 1 to 65535\n", {"in.1.pnm"}},
    {"MaxvalAbove65535", {"P5 3 2 65536\n123456"}, {"in.1.pnm"},
     "kinoreel-prep: in.1.pnm: picture 1: maxval 65536 outside 1 to 65535\n", {"in.1.pnm"}},
    {"ZeroWidth", {"P5 0 2 255\n"}, {"in.1.pnm"},
     "kinoreel-prep: in.1.pnm: picture 1: bad size 0x2\n", {"in.1.pnm"}},
    {"TooLargeForThePlayer", {"P6 50000 50000 255\n"}, {"in.1.pnm"},
     "kinoreel-prep: in.1.pnm: picture 1: picture of 50000x50000 too large for the player (sides "
     "up to 32767, frames up to 2147483647 bytes)\n",
     {"in.1.pnm"}},
    {"CutShortInHeader", {"P6 3"}, {"in.1.pnm"},
     "kinoreel-prep: in.1.pnm: picture 1: picture cut short in its height\n", {"in.1.pnm"}},
    {"CutShortInPixels", {"P6 3 2 255\n12345"}, {"in.1.pnm"},
     "kinoreel-prep: in.1.pnm: picture 1: picture cut short in its pixels\n", {"in.1.pnm"}},
    {"PlainSampleAboveMaxval", {"P2 3 2 15 1 2 3 4 5 16"}, {"in.1.pnm"},
     "kinoreel-prep: in.1.pnm: picture 1: sample 16 above maxval 15\n", {"in.1.pnm"}},
    {"RawSampleAboveMaxval", {"P5 3 2 15\n\x01\x02\x03\x04\x05\xc8"}, {"in.1.pnm"},
     "kinoreel-prep: in.1.pnm: picture 1: sample 200 above maxval 15\n", {"in.1.pnm"}},
    {"BadBit", {"P1 3 2 1 0 2 1 1 1"}, {"in.1.pnm"},
     "kinoreel-prep: in.1.pnm: picture 1: bad bit '2'\n", {"in.1.pnm"}},
    {"SecondPictureCutShort", {kGood + "P6 3 2 255\n12"}, {"in.1.pnm"},
     "kinoreel-prep: in.1.pnm: picture 2: picture cut short in its pixels\n",
     {"frame.1.ppm", "in.1.pnm"}},
    {"SizeDiffersWithinAFile", {kGood + "P5 2 2 255\n1234"}, {"in.1.pnm"},
     "kinoreel-prep: in.1.pnm: picture 2 is 2x2, but in.1.pnm: picture 1 is 3x2; the frames "
     "of a sequence share one size\n",
     {"frame.1.ppm", "in.1.pnm"}},
    {"SizeDiffersInHeightOnly", {kGood + "P5 3 1 255\n123"}, {"in.1.pnm"},
     "kinoreel-prep: in.1.pnm: picture 2 is 3x1, but in.1.pnm: picture 1 is 3x2; the frames "
     "of a sequence share one size\n",
     {"frame.1.ppm", "in.1.pnm"}},
    {"SizeDiffersAcrossFiles", {kGood, "P5 2 2 255\n1234"}, {"in.1.pnm", "in.2.pnm"},
     "kinoreel-prep: in.2.pnm: picture 1 is 2x2, but in.1.pnm: picture 1 is 3x2; the frames "
     "of a sequence share one size\n",
     {"frame.1.ppm", "in.1.pnm", "in.2.pnm"}},
    {"EmptyInput", {""}, {"in.1.pnm"}, "kinoreel-prep: in.1.pnm: no picture\n", {"in.1.pnm"}},
    {"MissingInput", {}, {"nothere.pnm"},
     "kinoreel-prep: nothere.pnm: No such file or directory\n", {}},
    {"NoInput", {}, {}, "usage: kinoreel-prep [-o ROOT] [-s FIRST] [-f] [-l] [-e STOPS] [-L LAYER]\n"
     "                     [-V VIEW] [-D DISPLAY] [-z WxH] [-r FPS] [-R HZ]\n"
     "                     [-j JOBS] [-p PASSES] [-C SIZE] [-v] INPUT...\n", {}},
    {"UnknownOption", {kGood}, {"-x", "in.1.pnm"},
     "usage: kinoreel-prep [-o ROOT] [-s FIRST] [-f] [-l] [-e STOPS] [-L LAYER]\n"
     "                     [-V VIEW] [-D DISPLAY] [-z WxH] [-r FPS] [-R HZ]\n"
     "                     [-j JOBS] [-p PASSES] [-C SIZE] [-v] INPUT...\n",
     {"in.1.pnm"}},
    {"BadFirst", {kGood}, {"-s", "1x", "in.1.pnm"},
     "kinoreel-prep: -s 1x: not a frame number\n", {"in.1.pnm"}},
    {"PlainSampleBeyondAnyMaxval", {"P2 1 1 65535\n99999999999\n"}, {"in.1.pnm"},
     "kinoreel-prep: in.1.pnm: picture 1: sample above maxval 65535\n", {"in.1.pnm"}},
    {"JobsZero", {kGood}, {"-j", "0", "in.1.pnm"},
     "kinoreel-prep: -j 0: not a number of pictures decoded at a time (1 or more)\n", {"in.1.pnm"}},
    {"JobsNotANumber", {kGood}, {"-j", "x", "in.1.pnm"},
     "kinoreel-prep: -j x: not a number of pictures decoded at a time (1 or more)\n", {"in.1.pnm"}},
    {"JobsEmpty", {kGood}, {"-j", "", "in.1.pnm"},
     "kinoreel-prep: -j '': not a number of pictures decoded at a time (1 or more)\n", {"in.1.pnm"}},
    {"JobsBeyond32Bits", {kGood}, {"-j", "2147483648", "in.1.pnm"},
     "kinoreel-prep: -j 2147483648: not a number of pictures decoded at a time (1 or more)\n",
     {"in.1.pnm"}},
    // White space is no part of a number, before it or after it.
    {"JobsSpaceBefore", {kGood}, {"-j", " 8", "in.1.pnm"},
     "kinoreel-prep: -j ' 8': not a number of pictures decoded at a time (1 or more)\n", {"in.1.pnm"}},
    {"JobsSpaceAfter", {kGood}, {"-j", "8 ", "in.1.pnm"},
     "kinoreel-prep: -j '8 ': not a number of pictures decoded at a time (1 or more)\n", {"in.1.pnm"}},
    {"FirstSpaceBefore", {kGood}, {"-s", " 2", "in.1.pnm"},
     "kinoreel-prep: -s ' 2': not a frame number\n", {"in.1.pnm"}},
    {"FrameNumberBeyond32Bits", {kGood + kGood}, {"-s", "2147483647", "in.1.pnm"},
     "kinoreel-prep: in.1.pnm: picture 2: frame number beyond 2147483647\n",
     {"frame.2147483647.ppm", "in.1.pnm"}},
};

void PrintTo(const BadCase &c, std::ostream *os)
{
    *os << c.name;
}

class PrepBad : public testing::TestWithParam<BadCase> {};

TEST_P(PrepBad, OneLineStatusOneNoPartialFrame)
{
    const BadCase &c = GetParam();
    std::string dir = makedir();
    for (size_t i = 0; i < c.files.size(); ++i)
        writefile(dir + "/in." + std::to_string(i + 1) + ".pnm", c.files[i]);
    PlayerRun run = runprogram(PREP_BIN, dir, c.args);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(listdir(dir), c.after) << "no partial frame, no temporary file";
    removedir(dir);
}

INSTANTIATE_TEST_SUITE_P(Converter, PrepBad, testing::ValuesIn(kBad), CaseName());

TEST(PrepOverwrite, RefusedWithoutForce)
{
    // The second frame stands already: the first is written, the second
    // is left as it was, and nothing else appears.
    std::string dir = makedir();
    Pnm p = makepnm(6, 255, 1);
    writefile(dir + "/in.pnm", p.bytes + p.bytes);
    writefile(dir + "/frame.2.ppm", "keep");
    PlayerRun run = runprogram(PREP_BIN, dir, {"in.pnm"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "kinoreel-prep: frame.2.ppm exists (-f overwrites)\n");
    EXPECT_EQ(readfile(dir + "/frame.1.ppm"), "P6 3 2 255 " + p.rgb);
    EXPECT_EQ(readfile(dir + "/frame.2.ppm"), "keep");
    EXPECT_EQ(listdir(dir), (std::vector<std::string>{"frame.1.ppm", "frame.2.ppm", "in.pnm"}));
    removedir(dir);
}

TEST(PrepOverwrite, ForceReplacesAnExistingFrame)
{
    std::string dir = makedir();
    Pnm p = makepnm(6, 255, 1);
    writefile(dir + "/in.pnm", p.bytes);
    writefile(dir + "/frame.1.ppm", "old");
    PlayerRun run = runprogram(PREP_BIN, dir, {"-f", "in.pnm"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readfile(dir + "/frame.1.ppm"), "P6 3 2 255 " + p.rgb);
    EXPECT_EQ(listdir(dir), (std::vector<std::string>{"frame.1.ppm", "in.pnm"}));
    removedir(dir);
}

}  // namespace

namespace {

// --help and --version answer on standard output with status 0 and write
// nothing else; an unknown option still gets the usage line.
struct InfoCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> outparts;  // each must be in standard output
    std::string err;
    int status;
};

const std::string kPrepUsage = "usage: kinoreel-prep [-o ROOT] [-s FIRST] [-f] [-l] [-e STOPS] [-L LAYER]\n"
     "                     [-V VIEW] [-D DISPLAY] [-z WxH] [-r FPS] [-R HZ]\n"
     "                     [-j JOBS] [-p PASSES] [-C SIZE] [-v] INPUT...\n";

const InfoCase kInfo[] = {
    {"Help", {"--help"}, {kPrepUsage, "  -o ROOT", "  -s FIRST", "  -f ", "  -e STOPS", "  -L LAYER", "  -V VIEW", "  -D DISPLAY", "  -z WxH", "  -r FPS", "  -R HZ", "  -j JOBS", "  -p PASSES", "  -C SIZE", "--version"}, "", 0},
    {"HelpBeforeInputs", {"--help", "missing.png"}, {kPrepUsage}, "", 0},
    {"Version", {"--version"}, {std::string("kinoreel-prep ") + KINOREEL_VERSION + "\n"}, "", 0},
    {"UnknownLongOption", {"--bogus", "x.png"}, {}, kPrepUsage, 1},
};

class PrepInfo : public testing::TestWithParam<InfoCase> {};

TEST_P(PrepInfo, AnswersAndWritesNothingElse)
{
    const InfoCase &c = GetParam();
    std::string dir = makedir();
    PlayerRun run = runprogram(PREP_BIN, dir, c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    for (const std::string &part : c.outparts)
        EXPECT_NE(run.out.find(part), std::string::npos) << part << " in:\n" << run.out;
    if (c.outparts.empty()) {
        EXPECT_EQ(run.out, "");
    }
    if (c.args[0] == "--version") {
        EXPECT_EQ(run.out, c.outparts[0]);
    }
    EXPECT_TRUE(listdir(dir).empty()) << "nothing written";
    removedir(dir);
}

INSTANTIATE_TEST_SUITE_P(Converter, PrepInfo, testing::ValuesIn(kInfo), CaseName());

}  // namespace

namespace {

// Plain names: one numbered sequence is read in numeric order whatever
// order the shell gave it, with one line saying so; other lists keep the
// order given.
struct OrderCase {
    const char *name;
    std::vector<std::string> args;   // each a file holding a picture of its own
    std::vector<size_t> order;       // the args' pictures, in the order played
    std::string err;
};

std::vector<std::string> shellorder(int count)
{
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i)
        names.push_back("shot." + std::to_string(i) + ".pnm");
    std::sort(names.begin(), names.end());
    return names;
}

const OrderCase kOrder[] = {
    {"ShellOrderUnpadded", shellorder(11), {0, 3, 4, 5, 6, 7, 8, 9, 10, 1, 2},
     "kinoreel-prep: shot.1.pnm to shot.11.pnm: 11 files of one numbered sequence, read in "
     "numeric order\n"},
    {"AlreadyInOrder", {"s8.pnm", "s9.pnm", "s10.pnm"}, {0, 1, 2}, ""},
    {"PaddingMixed", {"f_02.pnm", "f_1.pnm"}, {1, 0},
     "kinoreel-prep: f_1.pnm to f_02.pnm: 2 files of one numbered sequence, read in numeric "
     "order\n"},
    {"UnrelatedNamesKeepTheirOrder", {"b.pnm", "a.pnm", "c2.pnm"}, {0, 1, 2}, ""},
    // A number given twice makes a list, read as given: never sorted into
    // 1 1 2 2 3, and no pattern is offered, as none reads it so.
    {"RepeatedNamesAreAList", {"f.1.pnm", "f.2.pnm", "f.3.pnm", "f.2.pnm", "f.1.pnm"},
     {0, 1, 2, 1, 0},
     "kinoreel-prep: warning: f.3.pnm comes before f.2.pnm: files are read in the order given\n"},
    {"SameNumberTwiceIsAList", {"g.1.pnm", "g.01.pnm"}, {0, 1}, ""},
    // Numbers as printf writes them, as patterns match them: a '-' before
    // the digits is a sign where the names differ by it, and a separator
    // where all have it; any number of digits.
    {"NegativeNumbersInOrder", {"n.-3.pnm", "n.-2.pnm", "n.1.pnm"}, {0, 1, 2}, ""},
    {"NegativeNumbersInTheShellsOrder", {"n.-2.pnm", "n.-3.pnm", "n.1.pnm"}, {1, 0, 2},
     "kinoreel-prep: n.-3.pnm to n.1.pnm: 3 files of one numbered sequence, read in numeric "
     "order\n"},
    {"DashBeforeEveryNumberSeparates", {"s-1.pnm", "s-10.pnm", "s-2.pnm"}, {0, 2, 1},
     "kinoreel-prep: s-1.pnm to s-10.pnm: 3 files of one numbered sequence, read in numeric "
     "order\n"},
    {"NumbersOfTwentyDigits", {"b.12345678901234567890.pnm", "b.9.pnm"}, {1, 0},
     "kinoreel-prep: b.9.pnm to b.12345678901234567890.pnm: 2 files of one numbered sequence, read "
     "in numeric order\n"},
    {"NegativeNumberGoingDownInAList", {"n.1.pnm", "n.-3.pnm", "x.pnm"}, {0, 1, 2},
     "kinoreel-prep: warning: n.1.pnm comes before n.-3.pnm: files are read in the order given; "
     "n.%d.pnm reads them in numeric order\n"},
    {"OtherSuffixIsNotOneSequence", {"x.2.pnm", "x.1.pgm"}, {0, 1}, ""},
    {"MixedListWarnsOfNumbersGoingDown", {"a.10.pnm", "a.2.pnm", "x.pnm"}, {0, 1, 2},
     "kinoreel-prep: warning: a.10.pnm comes before a.2.pnm: files are read in the order given; "
     "a.%d.pnm reads them in numeric order\n"},
};

class PrepOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(PrepOrder, PlaysInTheOrderAUserMeant)
{
    const OrderCase &c = GetParam();
    std::string dir = makedir();
    // A name given again is the picture of its first place.
    for (size_t i = 0; i < c.args.size(); ++i)
        if (std::find(c.args.begin(), c.args.begin() + long(i), c.args[i]) == c.args.begin() + long(i))
            writefile(dir + "/" + c.args[i], makepnm(6, 255, int(i) + 1).bytes);
    std::vector<std::string> args{"-o", "f"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    PlayerRun prep = runprogram(PREP_BIN, dir, args);
    ASSERT_EQ(prep.status, 0) << prep.err;
    EXPECT_EQ(prep.err, c.err);
    std::vector<std::string> want;
    for (size_t i : c.order)
        want.push_back(makepnm(6, 255, int(i) + 1).rgb);
    PlayerRun run = runcaptured(dir, {"f", "1", std::to_string(want.size()), "1"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(capturedpictures(dir, kW, kH) == want) << "the pictures shown";
    removedir(dir);
}

INSTANTIATE_TEST_SUITE_P(Converter, PrepOrder, testing::ValuesIn(kOrder), CaseName());

}  // namespace

namespace {

// Seconds kinoreel-prep takes on count one-pixel files by pattern.
double secondsfor(int count)
{
    std::string dir = makedir();
    for (int i = 1; i <= count; ++i)
        writefile(dir + "/f." + std::to_string(i) + ".ppm", "P6 1 1 255\n\x01\x02\x03");
    auto start = std::chrono::steady_clock::now();
    PlayerRun run = runprogram(PREP_BIN, dir, {"-o", "out/o", "f.%d.ppm"});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "kinoreel out/o 1 " + std::to_string(count) + " 1\n");
    removedir(dir);
    return seconds;
}

// Four times the files take about four times as long: no input list is
// copied or scanned per input or per frame (that made it sixteen times).
TEST(PrepScale, LinearInTheNumberOfFiles)
{
    double small = secondsfor(4000), large = secondsfor(16000);
    EXPECT_LT(large / small, 7.0) << small << " s for 4000 files, " << large << " s for 16000";
}

}  // namespace

namespace {

// PAM (P7), with or without its optional TUPLTYPE, grey or colour, with
// alpha (dropped: the colour as stored) and any maxval, scaled to 8 bits
// as ImageMagick reads it; from a file and from a pipe.
struct PamCase {
    const char *name;
    std::string header;   // after "P7\n", up to ENDHDR and its line end
    std::string samples;  // the raster
    int width, height;
    // Compared with ImageMagick's 16-bit samples, rounded to 8 bits by
    // v x 255 / 65535: its own 8 bits of a picture with alpha are cut, not
    // rounded.
    bool deep = false;
};

const std::string kEnd = "ENDHDR\n";

const PamCase kPam[] = {
    {"GreyAlphaMaxval3", "WIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 3\nTUPLTYPE GRAYSCALE_ALPHA\n" + kEnd,
     std::string("\2\3\3\3", 4), 2, 1},
    {"RgbAlphaMaxval15", "WIDTH 2\nHEIGHT 2\nDEPTH 4\nMAXVAL 15\nTUPLTYPE RGB_ALPHA\n" + kEnd,
     std::string("\1\2\3\17\4\5\6\0\7\10\11\17\12\13\14\1", 16), 2, 2},
    {"BlackAndWhiteAlpha", "WIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE_ALPHA\n" + kEnd,
     std::string("\0\1\1\0", 4), 2, 1},
    {"NoTupltype", "WIDTH 2\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\n" + kEnd, "\1\2\3\4\5\6", 2, 1},
    {"SixteenBits", "WIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 65535\nTUPLTYPE RGB\n" + kEnd,
     std::string("\x01\x01\x80\x80\xff\xff", 6), 1, 1},
    // Two bytes a sample, alpha the fourth sample, not the fourth byte.
    {"SixteenBitsWithAlpha", "WIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\n" + kEnd,
     std::string("\x10\x00\x80\x00\xf0\x00\xff\xff\x00\x40\x20\x00\x00\xff\x80\x00", 16), 2, 1,
     true},
    {"CommentsAndGrey",
     "# made by hand\nWIDTH 3\nHEIGHT 1\n# grey\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\n" + kEnd,
     std::string("\0\x80\xff", 3), 3, 1},
};

class PrepPam : public testing::TestWithParam<PamCase> {};

TEST_P(PrepPam, ReadAsImageMagickReadsIt)
{
    const PamCase &c = GetParam();
    std::string dir = makedir();
    writefile(dir + "/in.pam", "P7\n" + c.header + c.samples);
    PlayerRun im = runprogram("/bin/sh", dir, {"-c", c.deep ? "convert in.pam -depth 16 -endian MSB rgb:-"
                                                            : "convert in.pam -depth 8 rgb:-"});
    ASSERT_EQ(im.status, 0) << im.err;
    if (c.deep) {
        std::string eight;
        for (size_t i = 0; i + 1 < im.out.size(); i += 2) {
            unsigned v = (unsigned char)im.out[i] << 8 | (unsigned char)im.out[i + 1];
            eight += char((v * 255 + 32767) / 65535);
        }
        im.out = eight;
    }
    ASSERT_EQ(im.out.size(), size_t(c.width) * c.height * 3);
    std::string want = "P6 " + std::to_string(c.width) + " " + std::to_string(c.height) + " 255 " + im.out;
    for (const char *how : {"$PREP -o f in.pam", "cat in.pam | $PREP -f -o f -"}) {
        PlayerRun run = runprogram("/bin/sh", dir, {"-c", how}, {std::string("PREP=") + PREP_BIN});
        EXPECT_EQ(run.status, 0) << how << "\n" << run.err;
        EXPECT_EQ(readfile(dir + "/f.1.ppm"), want) << how;
    }
    removedir(dir);
}

INSTANTIATE_TEST_SUITE_P(Converter, PrepPam, testing::ValuesIn(kPam), CaseName());

}  // namespace
