// Good files are never refused: what a container keeps for its own
// bookkeeping (timestamps and rates, continuity counters, packet sizes,
// bytes after the last picture) is no damage. Each family is made by at
// least two tools, and every picture converted must equal the independent
// decoder's (ffmpeg, or djpeg where FFmpeg cannot decode it), status 0.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

std::string sh(const std::string &dir, const std::string &command)
{
    PlayerRun run = runprogram("/bin/sh", dir, {"-c", command});
    EXPECT_EQ(run.status, 0) << command << "\n" << run.err;
    return run.out;
}

// A 64x48 source, noisy so that no codec finds it too easy.
#define SRC(rate) "-f lavfi -i 'testsrc2=size=64x48:rate=" rate ",noise=alls=12:allf=t+u' "
#define FFMPEG "ffmpeg -loglevel error -y "
// Every picture as ffmpeg decodes it, none dropped or repeated for time.
#define FF(file) "ffmpeg -loglevel quiet -i " file " -fps_mode passthrough -f rawvideo -pix_fmt rgb24 -"
// Timestamps of a variable rate: pictures dropped, a pause, a burst.
#define STAMPS "printf '# timestamp format v2\\n0\\n40\\n80\\n200\\n240\\n280\\n1300\\n1340\\n1360\\n1380\\n" \
               "1420\\n1460\\n1600\\n1640\\n1680\\n1720\\n1760\\n1800\\n1840\\n1880\\n' > ts.txt && "
// A JPEG and its random tail: seed n, 300 bytes.
#define TAIL(n) "python3 -c 'import random,sys; random.seed(int(sys.argv[1])); " \
                "sys.stdout.buffer.write(bytes(random.randrange(256) for _ in range(300)))' " n
#define STILL FFMPEG SRC("1") "-frames:v 1 "

struct GoodCase {
    const char *name;
    const char *make;       // writes the inputs in the folder
    const char *inputs;     // the converter's arguments, after -o out/f
    const char *reference;  // writes every expected picture, raw RGB
};

const GoodCase kGood[] = {
    // Variable rates: a select filter's dropped pictures (ffmpeg), and
    // timestamps given to mkvmerge; remuxed into TS and FLV by ffmpeg.
    {"VfrMkvFfmpeg", FFMPEG SRC("25") "-frames:v 20 -vf \"select='not(between(n,3,6))'\" -fps_mode vfr "
                     "-c:v libx264 -bf 2 v.mkv", "v.mkv", FF("v.mkv")},
    {"VfrMkvMkvmerge", STAMPS FFMPEG SRC("25") "-frames:v 20 -c:v libx264 -bf 2 -f h264 v.h264 && "
                       "mkvmerge -q -o v.mkv --timestamps 0:ts.txt v.h264", "v.mkv", FF("v.mkv")},
    {"VfrWebmFfmpeg", FFMPEG SRC("25") "-frames:v 20 -vf \"select='not(between(n,3,6))'\" -fps_mode vfr "
                      "-c:v libvpx -b:v 300k v.webm", "v.webm", FF("v.webm")},
    {"VfrWebmMkvmerge", STAMPS FFMPEG SRC("25") "-frames:v 20 -c:v libvpx-vp9 -b:v 300k -f ivf v.ivf && "
                        "mkvmerge -q --webm -o v.webm --timestamps 0:ts.txt v.ivf", "v.webm", FF("v.webm")},
    {"VfrTransportStream", FFMPEG SRC("25") "-frames:v 20 -vf \"select='not(between(n,3,6))'\" "
                           "-fps_mode vfr -c:v libx264 -bf 2 v.ts", "v.ts", FF("v.ts")},
    {"VfrTransportStreamRemuxed", STAMPS FFMPEG SRC("25") "-frames:v 20 -c:v libx264 -bf 2 -f h264 v.h264 && "
                                  "mkvmerge -q -o v.mkv --timestamps 0:ts.txt v.h264 && "
                                  FFMPEG "-i v.mkv -c copy v.ts", "v.ts", FF("v.ts")},
    {"VfrFlv", FFMPEG SRC("25") "-frames:v 20 -vf \"select='not(between(n,3,6))'\" -fps_mode vfr "
               "-c:v flv1 v.flv", "v.flv", FF("v.flv")},
    {"VfrFlvRemuxed", STAMPS FFMPEG SRC("25") "-frames:v 20 -c:v libx264 -f h264 v.h264 && "
                      "mkvmerge -q -o v.mkv --timestamps 0:ts.txt v.h264 && " FFMPEG "-i v.mkv -c copy v.flv",
     "v.flv", FF("v.flv")},
    // 750 pictures a second in a millisecond time base: the times round.
    {"Mkv750FpsInMilliseconds", FFMPEG SRC("750") "-frames:v 30 -c:v libx264 v.mkv", "v.mkv", FF("v.mkv")},
    // Transport streams joined with cat: the continuity counters restart.
    {"TransportStreamsJoined", FFMPEG SRC("25") "-frames:v 30 -c:v libx264 -bf 3 a.ts && "
                               FFMPEG "-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 20 -c:v libx264 b.ts && "
                               "cat a.ts b.ts > v.ts", "v.ts", FF("v.ts")},
    {"TransportStreamsJoinedMpeg2", FFMPEG SRC("25") "-frames:v 24 -c:v mpeg2video -q:v 4 a.ts && "
                                    "cat a.ts a.ts a.ts > v.ts", "v.ts", FF("v.ts")},
    // Packets of 204 bytes (DVB, parity after each) and of 192 (M2TS).
    {"TransportStream204", FFMPEG SRC("25") "-frames:v 24 -c:v libx264 -bf 3 a.ts && python3 -c \""
                           "d=open('a.ts','rb').read(); open('v.ts','wb').write(b''.join(d[i:i+188]+bytes(16) "
                           "for i in range(0,len(d),188)))\"", "v.ts", FF("v.ts")},
    {"TransportStreamM2ts", FFMPEG SRC("25") "-frames:v 24 -c:v libx264 -f mpegts -mpegts_m2ts_mode 1 v.m2ts",
     "v.m2ts", FF("v.m2ts")},
    // A capture begun inside a packet.
    {"TransportStreamBegunInAPacket", FFMPEG SRC("25") "-frames:v 24 -c:v libx264 -bf 3 a.ts && "
                                      "tail -c +101 a.ts > v.ts", "v.ts", FF("v.ts")},
    // A camera's layout: the main picture, then a preview picture after it.
    {"JpegThenAPreview", "ffmpeg -loglevel error -f lavfi -i testsrc2=size=64x48 -frames:v 1 a.ppm && "
                         "cjpeg -quality 90 a.ppm > main.jpg && " FFMPEG "-f lavfi -i testsrc2=size=16x12 "
                         "-frames:v 1 p.jpg && cat main.jpg p.jpg > v.jpg", "v.jpg", FF("main.jpg")},
    {"JpegThenAPreviewImageMagick", STILL "a.png && convert a.png -quality 80 main.jpg && "
                                    "convert a.png -resize 16x12 p.jpg && cat main.jpg p.jpg > v.jpg",
     "v.jpg", FF("main.jpg")},
    // Bytes after a JPEG's end: random (twelve tails), zeros, text.
    {"JpegRandomTails", STILL "a.jpg && for n in 1 2 3 4 5 6 7 8 9 10 11 12; do "
                        "{ cat a.jpg; " TAIL("$n") "; } > t.$n.jpg; done", "'t.%d.jpg'",
     "for n in 1 2 3 4 5 6 7 8 9 10 11 12; do " FF("a.jpg") "; done"},
    {"JpegZerosAndText", "ffmpeg -loglevel error -f lavfi -i testsrc2=size=64x48 -frames:v 1 a.ppm && "
                         "cjpeg a.ppm > a.jpg && { cat a.jpg; head -c 4096 /dev/zero; } > t.1.jpg && "
                         "{ cat a.jpg; echo 'written by a camera'; } > t.2.jpg", "t.1.jpg t.2.jpg",
     FF("a.jpg") "; " FF("a.jpg")},
    // Progressive scan scripts that leave coefficients (cjpeg) or bits
    // (jpegtran) unsent: valid, and read silently by djpeg.
    {"JpegScanScriptCoefficientsUnsent",
     "printf '0 1 2: 0 0 0 0;\\n0: 1 20 0 0;\\n1: 1 63 0 0;\\n2: 1 63 0 0;\\n' > s.txt && "
     "ffmpeg -loglevel error -f lavfi -i testsrc2=size=64x48 -frames:v 1 a.ppm && "
     "cjpeg -scans s.txt a.ppm > v.jpg", "v.jpg", FF("v.jpg")},
    {"JpegScanScriptBitsUnsent",
     "printf '0 1 2: 0 0 0 1;\\n0: 1 63 0 2;\\n1: 1 63 0 1;\\n2: 1 63 0 1;\\n0: 1 63 2 1;\\n' > s.txt && "
     STILL "a.jpg && jpegtran -scans s.txt a.jpg > v.jpg", "v.jpg", FF("v.jpg")},
    // Arithmetic coding, which FFmpeg 5.1 cannot decode: read by libjpeg,
    // equal to djpeg's.
    {"JpegArithmetic", "ffmpeg -loglevel error -f lavfi -i testsrc2=size=64x48 -frames:v 1 a.ppm && "
                       "cjpeg -arithmetic a.ppm > v.jpg", "v.jpg", "djpeg v.jpg | convert ppm:- -depth 8 rgb:-"},
    {"JpegArithmeticProgressive", STILL "a.jpg && jpegtran -arithmetic -progressive a.jpg > v.jpg",
     "v.jpg", "djpeg v.jpg | convert ppm:- -depth 8 rgb:-"},
    // Bytes after a GIF's trailer and a PNG's IEND.
    {"GifGifsicleThenText", FFMPEG SRC("10") "-frames:v 6 f.%d.ppm && for i in 1 2 3 4 5 6; do "
                            "pnmquant 64 f.$i.ppm 2>/dev/null | ppmtogif > f.$i.gif 2>/dev/null; done && "
                            "gifsicle -O2 --delay 10 f.?.gif > a.gif && "
                            "{ cat a.gif; echo 'made with gifsicle'; } > v.gif", "v.gif", FF("a.gif")},
    {"GifFfmpegThenZeros", FFMPEG SRC("10") "-frames:v 8 a.gif && { cat a.gif; head -c 512 /dev/zero; } > v.gif",
     "v.gif", FF("a.gif")},
    {"GifImageMagickThenALineFeed", FFMPEG SRC("10") "-frames:v 5 f.%d.png && convert -delay 10 f.?.png a.gif && "
                                    "{ cat a.gif; echo; } > v.gif", "v.gif", FF("a.gif")},
    {"PngImageMagickThenText", STILL "a.png && convert a.png b.png && { cat b.png; echo text; } > v.png", "v.png",
     FF("b.png")},
    {"PngFfmpegThenZeros", STILL "a.png && { cat a.png; head -c 100 /dev/zero; } > v.png", "v.png", FF("a.png")},
    {"PngNetpbmThenALineFeed", STILL "a.ppm && pnmtopng a.ppm > a.png 2>/dev/null && { cat a.png; echo; } > v.png",
     "v.png", FF("a.png")},
};

class PrepGoodFile : public testing::TestWithParam<GoodCase> {};

TEST_P(PrepGoodFile, ConvertsEveryPictureAsTheIndependentDecoder)
{
    const GoodCase &c = GetParam();
    std::string dir = makedir();
    sh(dir, c.make);
    std::string reference = sh(dir, c.reference);
    PlayerRun run = runprogram("/bin/sh", dir, {"-c", std::string("$PREP -o out/f ") + c.inputs},
                               {std::string("PREP=") + PREP_BIN});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    const size_t size = 64 * 48 * 3;
    ASSERT_EQ(reference.size() % size, 0u);
    size_t count = reference.size() / size;
    ASSERT_GT(count, 0u);
    EXPECT_EQ(run.out, "kinoreel out/f 1 " + std::to_string(count) + " 1\n");
    EXPECT_EQ(listdir(dir + "/out").size(), count);
    for (size_t k = 1; k <= count; ++k)
        EXPECT_TRUE(readfile(dir + "/out/f." + std::to_string(k) + ".ppm") ==
                    "P6 64 48 255 " + reference.substr((k - 1) * size, size))
            << "frame " << k << " of " << count;
    removedir(dir);
}

INSTANTIATE_TEST_SUITE_P(Converter, PrepGoodFile, testing::ValuesIn(kGood), CaseName());

// And damage is still damage, said in one line that names the first
// picture not written; every frame before it is the original's picture.
struct DamagedCase {
    const char *name;
    const char *make;       // writes orig.EXT and v.EXT, its damaged copy
    const char *ext;
    const char *reason;     // said after "picture K: " or the input's name
};

const DamagedCase kDamaged[] = {
    // A receiver marks the packets it could not correct (the transport
    // error indicator): their bytes are wrong, though they decode.
    {"TransportPacketsMarkedInError",
     FFMPEG SRC("25") "-frames:v 48 -c:v libx264 -bf 3 orig.ts && python3 -c \"\n"
     "d = bytearray(open('orig.ts', 'rb').read())\nn = 0\n"
     "for i in range(0, len(d), 188):\n"
     "    if (d[i + 1] & 0x1f) << 8 | d[i + 2] == 0x100:\n"
     "        n += 1\n"
     "        d[i + 1] |= 0x80 if n == 50 else 0\n"
     "open('v.ts', 'wb').write(d)\"", "ts", "damaged or cut short (Packet had TEI flag set; marking as corrupt)"},
    // Cut inside its index, at its end.
    {"Mp4CutInsideItsIndex",
     FFMPEG SRC("25") "-frames:v 48 -c:v libx264 orig.mp4 && head -c $(( $(stat -c %s orig.mp4) - 200 )) "
     "orig.mp4 > v.mp4", "mp4", "damaged or cut short (its moov box ends beyond the file)"},
    // Bytes after a GIF cut short do not make a trailer.
    {"GifCutThenText",
     FFMPEG SRC("10") "-frames:v 8 orig.gif && { head -c $(( $(stat -c %s orig.gif) * 4 / 5 )) orig.gif; "
     "echo text; } > v.gif", "gif", "damaged or cut short (the GIF ends without its trailer)"},
};

class PrepStillDamaged : public testing::TestWithParam<DamagedCase> {};

TEST_P(PrepStillDamaged, SaidAndNothingAfterItWritten)
{
    const DamagedCase &c = GetParam();
    std::string dir = makedir();
    sh(dir, c.make);
    std::string v = std::string("v.") + c.ext;
    std::string reference = sh(dir, std::string("ffmpeg -loglevel quiet -i orig.") + c.ext +
                                        " -fps_mode passthrough -f rawvideo -pix_fmt rgb24 -");
    PlayerRun run = runprogram(PREP_BIN, dir, {"-o", "out/f", v});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    std::vector<std::string> frames = listdir(dir + "/out");
    std::string picture = "picture " + std::to_string(frames.size() + 1) + ": ";
    EXPECT_TRUE(run.err == "kinoreel-prep: " + v + ": " + picture + c.reason + "\n" ||
                (frames.empty() && run.err == "kinoreel-prep: " + v + ": " + c.reason + "\n"))
        << run.err;
    const size_t size = 64 * 48 * 3;
    ASSERT_LE(frames.size() * size, reference.size());
    for (size_t k = 1; k <= frames.size(); ++k)
        EXPECT_TRUE(readfile(dir + "/out/f." + std::to_string(k) + ".ppm") ==
                    "P6 64 48 255 " + reference.substr((k - 1) * size, size))
            << "frame " << k;
    removedir(dir);
}

INSTANTIATE_TEST_SUITE_P(Converter, PrepStillDamaged, testing::ValuesIn(kDamaged), CaseName());

}  // namespace

namespace {

// The converter's own PNG reader against ffmpeg's decoding, byte for byte,
// on a corpus that covers every colour type and bit depth, every filter at
// every number of bytes a pixel, odd and one-pixel sizes, many small IDAT
// chunks, palettes short and full, tRNS, and what the reader hands to
// FFmpeg (interlaced, fewer than 8 bits a sample). 16-bit samples become 8
// bits by rounding v x 255 / 65535; grey becomes RGB.
TEST(PrepPngReader, EveryLayoutAsFfmpegDecodesIt)
{
    std::string dir = makedir();
    std::string manifest = sh(dir, std::string("python3 ") + SOURCE_DIR + "/tests/make-pngs.py .");
    size_t files = 0;
    for (size_t at = 0, end; (end = manifest.find('\n', at)) != std::string::npos; at = end + 1) {
        std::istringstream line(manifest.substr(at, end - at));
        std::string file, format, who;
        line >> file >> format >> who;
        std::string ref = sh(dir, "ffmpeg -loglevel error -i " + file + " -f rawvideo -pix_fmt " + format + " -");
        bool deep = format == "rgb48be" || format == "gray16be", grey = format.find("gray") == 0;
        std::string want;
        for (size_t i = 0; i < ref.size(); i += deep ? 2 : 1) {
            unsigned v = deep ? (unsigned char)ref[i] << 8 | (unsigned char)ref[i + 1] : (unsigned char)ref[i];
            char eight = char(deep ? (v * 255 + 32767) / 65535 : v);
            want += grey ? std::string(3, eight) : std::string(1, eight);
        }
        // Which decoders FFmpeg opened: none for what the reader reads.
        std::string codecs = dir + "/codecs." + file;
        PlayerRun run = runprogram(PREP_BIN, dir, {"-o", "out/" + file, file},
                                   {std::string("LD_PRELOAD=") + CODECS_LIB, "KINOREEL_CODECS=" + codecs});
        ASSERT_EQ(run.status, 0) << file << ": " << run.err;
        std::string frame = readfile(dir + "/out/" + file + ".1.ppm");
        size_t header = frame.find(" 255 ") + 5;
        EXPECT_TRUE(frame.substr(std::min(header, frame.size())) == want) << file;
        EXPECT_EQ(access(codecs.c_str(), F_OK) == 0 ? readfile(codecs) : "", who == "own" ? "" : "png\n")
            << file << " read by " << who;
        ++files;
    }
    EXPECT_EQ(files, 76u);
    removedir(dir);
}

}  // namespace
