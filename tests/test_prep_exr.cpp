// EXR as renderers write it, read by the OpenEXR library: every frame must
// be the sRGB function of the values OpenImageIO reads from the file (its
// own reading, never the converter's), exactly; layers and parts picked as
// a compositor picks them; views of an OpenColorIO config exactly as
// oiiotool --ociodisplay shows them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string kBlender = SOURCE_DIR "/tests/blender";
const std::string kConfig = "/usr/share/blender/datafiles/colormanagement/config.ocio";

std::string sh(const std::string &dir, const std::string &command)
{
    PlayerRun run = runprogram("/bin/sh", dir, {"-c", command},
                               {std::string("EXRMAKE=") + EXRMAKE_BIN, "PIXELS=" SOURCE_DIR "/tests/oiio-pixels.py"});
    EXPECT_EQ(run.status, 0) << command << "\n" << run.err;
    return run.out;
}

// Raw floats (channels of 3 or 1 a pixel) as the frame's pixels should be.
std::string encoded(const std::string &raw, int channels)
{
    std::vector<float> v(raw.size() / 4);
    memcpy(v.data(), raw.data(), v.size() * 4);
    std::string out;
    for (size_t i = 0; i < v.size(); i += size_t(channels))
        for (int c = 0; c < 3; ++c)
            out += char(srgbcode(v[i + size_t(channels == 1 ? 0 : c)]));
    return out;
}

// How many bytes differ, and by how much at most: "" when none.
std::string differences(const std::string &got, const std::string &want)
{
    if (got.size() != want.size())
        return std::to_string(got.size()) + " bytes, not " + std::to_string(want.size());
    int count = 0, most = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        int d = std::abs(int((unsigned char)got[i]) - int((unsigned char)want[i]));
        count += d != 0;
        most = std::max(most, d);
    }
    return count == 0 ? "" : std::to_string(count) + " bytes differ, by up to " + std::to_string(most);
}

// The pixels of the one frame a run wrote as out/f.1.ppm, its header checked.
std::string framepixels(const std::string &dir, int w, int h)
{
    std::string frame = readfile(dir + "/out/f.1.ppm");
    std::string header = "P6 " + std::to_string(w) + " " + std::to_string(h) + " 255 ";
    EXPECT_EQ(frame.substr(0, header.size()), header);
    return frame.substr(std::min(frame.size(), header.size()));
}

// A noisy float picture of 96x64 with values up to 1.7: the top of the
// curve and beyond it, made by ffmpeg and scaled by oiiotool.
#define BASE "ffmpeg -loglevel error -f lavfi -i 'testsrc2=size=96x64,noise=alls=30:allf=t+u' " \
             "-frames:v 1 -pix_fmt gbrpf32le -c:v exr -format float b.exr && oiiotool b.exr --mulc 1.7 -o base.exr && "
#define OIIO(what) "oiiotool base.exr " what " -o in.exr"

struct ExrCase {
    const char *name;
    const char *make;      // writes in.exr
    const char *args;      // the converter's options before in.exr
    const char *channels;  // what OpenImageIO is to read, and from which part
    int subimage;
    int w, h;
    const char *reference = nullptr;  // else $PIXELS in.exr CHANNELS SUBIMAGE
    bool whole = false;               // whole-number channels: v x 255 / (2^32 - 1), rounded
};

#define COMPRESSION(c) \
    {"Half" #c, BASE OIIO("-d half --compression " #c), "", "R,G,B", 0, 96, 64}, \
    {"Float" #c, BASE OIIO("-d float --compression " #c), "", "R,G,B", 0, 96, 64}

const ExrCase kExr[] = {
    COMPRESSION(none), COMPRESSION(rle), COMPRESSION(zips), COMPRESSION(zip), COMPRESSION(piz),
    COMPRESSION(pxr24), COMPRESSION(b44), COMPRESSION(b44a), COMPRESSION(dwaa), COMPRESSION(dwab),
    // Tiled, and level 0 of mip and rip maps (the OpenEXR tools).
    {"Tiled", BASE OIIO("-d half") " && exrmaketiled in.exr t.exr >/dev/null && mv t.exr in.exr", "", "R,G,B", 0, 96, 64},
    {"MipMap", BASE OIIO("-d half") " && exrmaketiled -m in.exr t.exr >/dev/null && mv t.exr in.exr", "", "R,G,B", 0, 96, 64},
    {"RipMap", BASE OIIO("-d float") " && exrmaketiled -r in.exr t.exr >/dev/null && mv t.exr in.exr", "", "R,G,B", 0, 96, 64},
    // A multipart file whose first part is a depth pass: the colour part
    // shows; -L picks the depth, grey.
    {"MultipartDepthFirst", BASE "oiiotool base.exr --ch R --chnames Z -o depth.exr && oiiotool base.exr -d half -o "
     "colour.exr && exrmultipart -combine -i depth.exr colour.exr -o in.exr >/dev/null", "", "R,G,B", 1, 96, 64},
    {"MultipartDepthByItsName", BASE "oiiotool base.exr --ch R --chnames Z -o depth.exr && oiiotool base.exr -d half "
     "-o colour.exr && exrmultipart -combine -i depth.exr colour.exr -o in.exr >/dev/null", "-L depth", "Z", 0, 96, 64},
    // Luminance and chroma, against the library's RGBA interface.
    {"LuminanceChroma", "$EXRMAKE yc in.exr", "", "", 0, 48, 32, "$EXRMAKE rgba in.exr"},
    // A render region and overscan, each under a header of kilobytes of
    // history, as production renderers write them.
    {"RenderRegionLongHeader", BASE "oiiotool base.exr --crop 40x30+10+10 --attrib history \"$(printf 'frame "
     "rendered %.0s' $(seq 400))\" --attrib stats \"$(seq 2000)\" -o in.exr", "", "R,G,B", 0, 96, 64},
    {"OverscanLongHeader", BASE "oiiotool base.exr --fullsize 80x48+8+8 --attrib history \"$(seq 3000)\" -o in.exr",
     "", "R,G,B", 0, 80, 48},
    {"Grey", BASE OIIO("--ch R --chnames Y -d half"), "", "Y", 0, 96, 64},
    {"ChannelByItsName", BASE OIIO("--ch R,G,B,R --chnames R,G,B,Z -d float"), "-L Z", "Z", 0, 96, 64},
    {"WholeNumbers", BASE OIIO("-d uint32"), "", "R,G,B", 0, 96, 64, nullptr, true},
    // Every half value, NaN, the infinities, negatives and subnormals among
    // them: half pictures are looked up by their bits.
    {"EveryHalfValue", "$EXRMAKE halves in.exr", "", "R,G,B", 0, 256, 256},
};

// Whole numbers (32 bits, little-endian) as 8-bit codes: v x 255 / (2^32 - 1), rounded.
std::string wholecodes(const std::string &raw)
{
    std::string out;
    for (size_t i = 0; i + 4 <= raw.size(); i += 4) {
        uint32_t v;
        memcpy(&v, raw.data() + i, 4);
        out += char(std::lround(double(v) * 255 / 4294967295.0));
    }
    return out;
}

class PrepExr : public testing::TestWithParam<ExrCase> {};

TEST_P(PrepExr, TheSrgbFunctionOfTheLibrarysValues)
{
    const ExrCase &c = GetParam();
    std::string dir = makedir();
    sh(dir, c.make);
    std::string raw = sh(dir, c.reference != nullptr ? std::string(c.reference)
                                                     : "$PIXELS in.exr " + std::string(c.channels) + " " +
                                                           std::to_string(c.subimage) + (c.whole ? " uint" : ""));
    int channels = c.reference != nullptr || std::string(c.channels).find(',') != std::string::npos ? 3 : 1;
    ASSERT_EQ(raw.size(), size_t(c.w) * c.h * channels * 4);
    PlayerRun run = runprogram("/bin/sh", dir, {"-c", std::string("$PREP -o out/f ") + c.args + " in.exr"},
                               {std::string("PREP=") + PREP_BIN});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(differences(framepixels(dir, c.w, c.h), c.whole ? wholecodes(raw) : encoded(raw, channels)), "");
    removedir(dir);
}

INSTANTIATE_TEST_SUITE_P(Converter, PrepExr, testing::ValuesIn(kExr), CaseName());

// Blender's multilayer render (tests/blender, rendered by render.py there):
// without -L its beauty pass, ViewLayer.Combined; -L picks a pass, and a
// pass of one channel is grey.
TEST(PrepExrBlender, BeautyPassByDefaultAndAnyPassByItsName)
{
    std::string dir = makedir();
    struct Pass {
        const char *option, *channels;
    };
    for (Pass pass : {Pass{"", "ViewLayer.Combined.R,ViewLayer.Combined.G,ViewLayer.Combined.B"},
                      Pass{"-L ViewLayer.AO", "ViewLayer.AO.R,ViewLayer.AO.G,ViewLayer.AO.B"},
                      Pass{"-L ViewLayer.Depth", "ViewLayer.Depth.Z"}}) {
        sh(dir, "rm -rf out");
        PlayerRun run = runprogram("/bin/sh", dir,
                         {"-c", std::string("$PREP -o out/f ") + pass.option + " '" + kBlender + "/render.####.exr'"},
                         {std::string("PREP=") + PREP_BIN});
        ASSERT_EQ(run.status, 0) << pass.option << ": " << run.err;
        EXPECT_EQ(run.out, "kinoreel out/f 1 2 1\n");
        int channels = std::string(pass.channels).find(',') != std::string::npos ? 3 : 1;
        for (int k = 1; k <= 2; ++k) {
            std::string raw = sh(dir, "$PIXELS " + kBlender + "/render.000" + std::to_string(k) + ".exr " +
                                          pass.channels);
            std::string frame = readfile(dir + "/out/f." + std::to_string(k) + ".ppm");
            EXPECT_EQ(differences(frame.substr(std::min(frame.size(), size_t(13))), encoded(raw, channels)), "")
                << pass.option << " frame " << k;
        }
    }
    PlayerRun unknown = runprogram(PREP_BIN, dir, {"-L", "ViewLayer.Mist", kBlender + "/render.0001.exr"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "kinoreel-prep: " + kBlender + "/render.0001.exr: -L ViewLayer.Mist: no layer, part "
                           "or channel of that name (its layers: ViewLayer.AO, ViewLayer.Combined, "
                           "ViewLayer.Depth, ViewLayer.Normal)\n");
    // A later file that lacks the layer stops the run before anything is
    // written.
    sh(dir, "rm -rf out && cp " + kBlender + "/render.0001.exr a.exr && oiiotool a.exr --ch ViewLayer.Combined.R,"
            "ViewLayer.Combined.G,ViewLayer.Combined.B --chnames R,G,B -o b.exr");
    PlayerRun later = runprogram(PREP_BIN, dir, {"-L", "ViewLayer.AO", "-o", "out/f", "a.exr", "b.exr"});
    EXPECT_EQ(later.status, 1);
    EXPECT_EQ(later.err, "kinoreel-prep: b.exr: -L ViewLayer.AO: no layer, part or channel of that name (its "
                         "channels: B, G, R)\n");
    EXPECT_EQ(listdir(dir + "/out"), std::vector<std::string>{});
    removedir(dir);
}

// What no picture can be made of is said as what it is, never damage; a
// file cut short or whose chunk is overwritten is damage, nothing written.
TEST(PrepExrRefused, DeepCutAndOverwritten)
{
    std::string dir = makedir();
    sh(dir, BASE OIIO("-d half --compression zip") " && $EXRMAKE deep deep.exr && "
            "head -c $(( $(stat -c %s in.exr) / 2 )) in.exr > cut.exr && cp in.exr over.exr && "
            "printf 'written over by a failing disk' | dd of=over.exr bs=1 seek=$(( $(stat -c %s in.exr) / 2 )) "
            "conv=notrunc 2>/dev/null && oiiotool base.exr --ch R,G --chnames U,V -o uv.exr && "
            "oiiotool base.exr --ch R,G --chnames uv.U,uv.V -o layer.exr");
    struct Refusal {
        const char *layer, *file, *said;
    };
    for (Refusal r : {Refusal{"", "deep.exr", "deep pictures are not supported"},
                      Refusal{"", "cut.exr", "picture 1: damaged or cut short (the file ends early)"},
                      Refusal{"", "over.exr", "picture 1: damaged or cut short (Data decompression (zlib) failed.)"},
                      Refusal{"", "uv.exr", "no picture to show (its channels: U, V; -L picks one)"},
                      // A layer of two channels is no picture, but each is.
                      Refusal{"uv", "layer.exr",
                              "-L uv: a layer of the channels uv.U, uv.V, not R, G, B, X, Y, Z or Y; -L uv.U shows one"}}) {
        std::vector<std::string> args{"-o", "out/f", r.file};
        if (*r.layer != '\0')
            args.insert(args.begin(), {"-L", r.layer});
        PlayerRun run = runprogram(PREP_BIN, dir, args);
        EXPECT_EQ(run.status, 1) << r.file;
        EXPECT_EQ(run.err, "kinoreel-prep: " + std::string(r.file) + ": " + r.said + "\n");
        EXPECT_EQ(listdir(dir + "/out"), std::vector<std::string>{}) << r.file;
    }
    removedir(dir);
}

// Views of Blender's own config, against oiiotool --ociodisplay: Standard,
// Filmic, Filmic Log, each as it is and 1.5 stops brighter.
TEST(PrepView, AsOiiotoolShowsIt)
{
    std::string dir = makedir();
    sh(dir, "cp " + kBlender + "/render.0002.exr in.exr");
    const char *kCombined = "--ch ViewLayer.Combined.R,ViewLayer.Combined.G,ViewLayer.Combined.B "
                            "--chnames R,G,B";
    for (const char *view : {"Standard", "Filmic", "Filmic Log"})
        for (const char *stops : {"0", "1.5"}) {
            std::string gain = std::string(stops) == "0" ? "1" : "2.8284271247461903";
            std::string ref = sh(dir, "oiiotool --colorconfig " + kConfig + " in.exr " + kCombined + " --mulc " +
                                          gain + " --ociodisplay sRGB '" + view + "' -d uint8 -o ref.ppm && "
                                          "tail -c " + std::to_string(96 * 64 * 3) + " ref.ppm");
            sh(dir, "rm -rf out");
            PlayerRun run = runprogram(PREP_BIN, dir, {"-o", "out/f", "-V", view, "-e", stops, "in.exr"},
                                       {"OCIO=" + kConfig});
            ASSERT_EQ(run.status, 0) << view << ": " << run.err;
            EXPECT_EQ(run.err, "") << view;
            EXPECT_EQ(differences(framepixels(dir, 96, 64), ref), "") << view << " -e " << stops;
        }
    removedir(dir);
}

// With $OCIO set and no -V, the config's default view applies, and one
// line says which; a PNG beside it is no floating-point picture and keeps
// its pixels.
TEST(PrepView, TheConfigsDefaultSaidOnce)
{
    std::string dir = makedir();
    sh(dir, "cp " + kBlender + "/render.0001.exr a.exr && cp " + kBlender + "/render.0002.exr b.exr && "
            "oiiotool --colorconfig " + kConfig + " b.exr --ch ViewLayer.Combined.R,ViewLayer.Combined.G,"
            "ViewLayer.Combined.B --chnames R,G,B --ociodisplay sRGB Standard -d uint8 -o ref.ppm");
    PlayerRun run = runprogram(PREP_BIN, dir, {"-o", "out/f", "a.exr", "b.exr"}, {"OCIO=" + kConfig});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "kinoreel-prep: floating-point pictures shown through the view Standard of the display "
                       "sRGB ($OCIO; -V and -D choose another)\n");
    std::string frame = readfile(dir + "/out/f.2.ppm"), ref = readfile(dir + "/ref.ppm");
    EXPECT_EQ(differences(frame.substr(13), ref.substr(ref.size() - 96 * 64 * 3)), "");
    removedir(dir);
}

// Every refusal of a view is said before anything is written.
TEST(PrepView, RefusedBeforeAnythingIsWritten)
{
    std::string dir = makedir();
    sh(dir, "cp " + kBlender + "/render.0001.exr in.exr && ffmpeg -loglevel error -f lavfi -i "
            "testsrc2=size=96x64 -frames:v 1 photo.png");
    struct Refusal {
        std::vector<std::string> args;
        bool config;
        const char *said;
    };
    const Refusal kRefusals[] = {
        {{"-V", "Filmic", "in.exr"}, false, "-V needs an OpenColorIO config, and $OCIO names none"},
        {{"-D", "sRGB", "in.exr"}, false, "-D needs an OpenColorIO config, and $OCIO names none"},
        {{"-V", "Vivid", "in.exr"}, true,
         "-V Vivid: no such view of the display sRGB in $OCIO's config (its views: Standard, Filmic, "
         "Filmic Log, Raw, False Color)"},
        {{"-D", "Cinema", "-V", "Filmic", "in.exr"}, true,
         "-D Cinema: no such display in $OCIO's config (its displays: sRGB, XYZ, None)"},
        {{"-l", "-V", "Filmic", "in.exr"}, true,
         "-V with -l: -l keeps floating-point pictures linear, a view shows them for a display"},
        {{"-V", "Filmic", "in.exr", "photo.png"}, true,
         "photo.png: not a floating-point picture (EXR or PFM), the only kind -V shows through a view"},
    };
    for (const Refusal &r : kRefusals) {
        std::vector<std::string> args{"-o", "out/f"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        PlayerRun run = runprogram(PREP_BIN, dir, args, {r.config ? "OCIO=" + kConfig : "OCIO="});
        EXPECT_EQ(run.status, 1) << r.said;
        EXPECT_EQ(run.err, std::string("kinoreel-prep: ") + r.said + "\n");
        EXPECT_EQ(access((dir + "/out/f.1.ppm").c_str(), F_OK), -1) << r.said;
    }
    removedir(dir);
}

}  // namespace
