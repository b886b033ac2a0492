// No cut file passes for a whole one. Each original is cut at a sweep of
// points; at every point the converter either writes all its pictures,
// each equal to ffmpeg's decoding of the uncut original, or stops with one
// line naming the first picture it did not write, every frame before it
// equal to the original's, and status 1. Never a wrong picture with
// status 0, never a frame holding another number's picture.
#include <gtest/gtest.h>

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

const char *const kSource = "-f lavfi -i 'testsrc2=size=96x64:rate=10,noise=alls=30:allf=t+u' ";
const int kW = 96, kH = 64;

enum Points {
    FromTheEnd,   // 2 to 100 bytes off the end
    BeforeScans,  // just before each scan marker after the first (progressive JPEG)
    Sweep,        // 24 points from 5 to 99 per cent
};

struct CutCase {
    const char *name;
    const char *make;  // makes orig.EXT from kSource
    const char *ext;
    Points points;
    // Writes the original's pictures, raw RGB; default: ffmpeg's decoding.
    const char *reference = nullptr;
};

const CutCase kCuts[] = {
    {"Jpeg", "ffmpeg -loglevel error %s -frames:v 1 -update 1 -q:v 3 orig.jpg", "jpg", FromTheEnd},
    {"ProgressiveJpeg",
     "ffmpeg -loglevel error %s -frames:v 1 -update 1 -q:v 3 b.jpg && "
     "convert b.jpg -interlace Plane orig.jpg",
     "jpg", BeforeScans},
    {"MjpegStream", "ffmpeg -loglevel error %s -frames:v 10 -c:v mjpeg -q:v 3 -f mjpeg orig.mjpeg",
     "mjpeg", Sweep},
    {"MjpegInMov",
     "ffmpeg -loglevel error %s -frames:v 10 -c:v mjpeg -q:v 3 -movflags +faststart orig.mov",
     "mov", Sweep},
    {"Png", "ffmpeg -loglevel error %s -frames:v 1 -update 1 orig.png", "png", Sweep},
    {"AnimatedGif", "ffmpeg -loglevel error %s -frames:v 10 orig.gif", "gif", Sweep},
    // B-pictures: a cut loses the last ones and keeps the picture after
    // them, which must never take their numbers.
    {"H264InTransportStream",
     "ffmpeg -loglevel error %s -frames:v 24 -c:v libx264 -bf 3 -f mpegts orig.ts", "ts", Sweep},
    // Packets of 204 bytes, and a capture begun inside a packet.
    {"TransportStream204",
     "ffmpeg -loglevel error %s -frames:v 24 -c:v libx264 -bf 3 -f mpegts a.ts && python3 -c \""
     "d=open('a.ts','rb').read(); open('orig.ts','wb').write(b''.join(d[i:i+188]+bytes(16) "
     "for i in range(0,len(d),188)))\"", "ts", Sweep},
    {"TransportStreamBegunInAPacket",
     "ffmpeg -loglevel error %s -frames:v 24 -c:v libx264 -bf 3 -f mpegts a.ts && "
     "tail -c +101 a.ts > orig.ts", "ts", Sweep},
    // Read by libjpeg, which FFmpeg 5.1 cannot decode.
    {"ArithmeticJpeg",
     "ffmpeg -loglevel error %s -frames:v 1 -update 1 a.ppm && cjpeg -arithmetic a.ppm > orig.jpg",
     "jpg", Sweep, "djpeg orig.jpg | convert ppm:- -depth 8 rgb:-"},
    // Bytes after the trailer are no part of it; a cut before it is.
    {"AnimatedGifWithBytesAfter",
     "ffmpeg -loglevel error %s -frames:v 10 a.gif && { cat a.gif; echo text; } > orig.gif", "gif",
     Sweep},
};

std::vector<size_t> cutpoints(const std::string &data, Points points)
{
    std::vector<size_t> at;
    if (points == FromTheEnd) {
        for (size_t off : {2, 4, 8, 16, 32, 64, 100})
            at.push_back(data.size() - off);
    } else if (points == BeforeScans) {
        bool first = true;
        for (size_t i = 0; i + 1 < data.size(); ++i)
            if ((unsigned char)data[i] == 0xFF && (unsigned char)data[i + 1] == 0xDA) {
                if (!first)
                    at.push_back(i);
                first = false;
            }
    } else {
        for (int k = 0; k < 24; ++k)
            at.push_back(data.size() * size_t(5 + k * 4) / 100);
    }
    return at;
}

class PrepCut : public testing::TestWithParam<CutCase> {};

TEST_P(PrepCut, EveryPictureWrittenIsWholeOrTheRunFails)
{
    const CutCase &c = GetParam();
    std::string dir = makedir();
    char make[512];
    snprintf(make, sizeof make, c.make, kSource);
    std::string orig = std::string("orig.") + c.ext, cut = std::string("c.") + c.ext;
    sh(dir, make);
    // ffmpeg's pictures of the uncut original.
    std::string raw = sh(dir, c.reference != nullptr ? std::string(c.reference)
                                                     : "ffmpeg -loglevel error -i " + orig +
                                                           " -f rawvideo -pix_fmt rgb24 -");
    const size_t size = size_t(kW) * kH * 3;
    ASSERT_EQ(raw.size() % size, 0u);
    size_t total = raw.size() / size;
    std::string data = readfile(dir + "/" + orig);
    std::vector<size_t> points = cutpoints(data, c.points);
    ASSERT_FALSE(points.empty());
    const std::string header = "P6 " + std::to_string(kW) + " " + std::to_string(kH) + " 255 ";
    int failed = 0;
    for (size_t at : points) {
        writefile(dir + "/" + cut, data.substr(0, at));
        std::string out = "o" + std::to_string(at);
        PlayerRun run = runprogram(PREP_BIN, dir, {"-o", out + "/f", cut});
        std::vector<std::string> frames = listdir(dir + "/" + out);
        std::string where = "cut at " + std::to_string(at) + " of " + std::to_string(data.size());
        if (run.status == 0) {
            EXPECT_EQ(frames.size(), total) << where << ": all pictures, or an error";
        } else {
            ++failed;
            EXPECT_EQ(run.status, 1) << where;
            std::string said = "kinoreel-prep: " + cut + ": picture " +
                               std::to_string(frames.size() + 1) + ": damaged or cut short (";
            // Or, with nothing decoded at all, the input's own line.
            std::string none = "kinoreel-prep: " + cut + ": no picture could be decoded: damaged or "
                               "cut short\n";
            EXPECT_TRUE(run.err.substr(0, said.size()) == said || (frames.empty() && run.err == none))
                << where << "\n" << run.err;
            EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << where << "\n" << run.err;
        }
        ASSERT_LE(frames.size(), total) << where;
        for (size_t k = 1; k <= frames.size(); ++k)
            EXPECT_TRUE(readfile(dir + "/" + out + "/f." + std::to_string(k) + ".ppm") ==
                        header + raw.substr((k - 1) * size, size))
                << where << ": frame " << k << " is not the original's picture " << k;
    }
    // Cutting anywhere but after the picture data must be noticed.
    EXPECT_GE(failed, int(points.size()) - 1);
    removedir(dir);
}

INSTANTIATE_TEST_SUITE_P(Converter, PrepCut, testing::ValuesIn(kCuts), CaseName());

}  // namespace
