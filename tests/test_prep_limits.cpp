// The converter at the system's limits: an address space or a number of
// threads too small for -j's workers gives -j 1's frames and status every
// time; frame numbers end at 2147483647 before a frame beyond is written;
// with -p, pictures fit what the display's GL draws.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

PlayerRun prep(const std::string &dir, const std::string &command)
{
    return runprogram("/bin/sh", dir, {"-c", command}, {std::string("PREP=") + PREP_BIN});
}

void sh(const std::string &dir, const std::string &command)
{
    PlayerRun run = prep(dir, command);
    ASSERT_EQ(run.status, 0) << command << "\n" << run.err;
}

// What a run left: its status and messages, then every frame's name and
// bytes, for comparing runs whole.
std::string outcome(const std::string &dir, const std::string &out, const PlayerRun &run)
{
    std::string said = std::to_string(run.status) + "\n" + run.out + run.err;
    for (const std::string &f : listdir(dir + "/" + out))
        said += f + " " + std::to_string(std::hash<std::string>()(readfile(dir + "/" + out + "/" + f))) + "\n";
    return said;
}

// Six large PNG under an address-space limit: at the least limit at which
// -j 1 converts them all, and just below it, where -j 1 fails, -j 4 gives
// -j 1's result, ten runs in a row. Its workers together need more; one
// that cannot have its memory has its input decoded again alone.
TEST(PrepJobsLimits, AddressSpaceGivesTheResultOfJOne)
{
#if defined(KINOREEL_SANITIZED) || defined(KINOREEL_TSAN)
    GTEST_SKIP() << "a sanitizer's runtime cannot start under ulimit -v";
#endif
    std::string dir = makedir();
    sh(dir, "ffmpeg -loglevel error -f lavfi -i testsrc2=size=1600x1200:rate=1 -frames:v 6 in.%d.png");
    auto run = [&](int kib, int jobs, const std::string &out) {
        sh(dir, "rm -rf " + out);
        return prep(dir, "ulimit -v " + std::to_string(kib) + "; $PREP -j " + std::to_string(jobs) +
                             " -o " + out + "/f 'in.%d.png'");
    };
    // The least limit in steps of 2 MiB at which -j 1 converts them all.
    int fails = 50000, works = 800000;
    ASSERT_EQ(run(works, 1, "o").status, 0);
    while (works - fails > 2048) {
        int middle = (fails + works) / 2;
        (run(middle, 1, "o").status == 0 ? works : fails) = middle;
    }
    for (int kib : {works, fails}) {
        std::string one = outcome(dir, "o", run(kib, 1, "o"));
        for (int k = 0; k < 10; ++k)
            ASSERT_EQ(outcome(dir, "o", run(kib, 4, "o")), one) << "run " << k << " under " << kib << " KiB";
    }
    removedir(dir);
}

// As an unprivileged user under a limit on processes (threads count as
// processes; root is exempt), with a video whose decoder wants threads of
// its own: -j 4 gives -j 1's frames, ten runs in a row, at every limit
// from none to spare.
TEST(PrepJobsLimits, ThreadLimitGivesTheResultOfJOne)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "becoming another user needs root";
    std::string dir = makedir();
    sh(dir, "chmod 777 . && ffmpeg -loglevel error -f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 20 "
            "-c:v libx264 v.mp4 && ffmpeg -loglevel error -f lavfi -i testsrc2=size=160x120 -frames:v 4 "
            "s.%d.png && chmod 644 v.mp4 s.*.png");
    auto run = [&](int limit, int jobs) {
        sh(dir, "rm -rf o");
        return prep(dir, "setpriv --reuid=65534 --regid=65534 --clear-groups bash -c 'ulimit -u " +
                             std::to_string(limit) + "; exec \"$PREP\" -j " + std::to_string(jobs) +
                             " -o o/f s.1.png v.mp4 s.2.png s.3.png s.4.png'");
    };
    for (int limit : {2, 3, 5}) {
        std::string one = outcome(dir, "o", run(limit, 1));
        EXPECT_EQ(one.substr(0, 22), "0\nkinoreel o/f 1 24 1\n") << "under " << limit;
        for (int k = 0; k < 10; ++k)
            ASSERT_EQ(outcome(dir, "o", run(limit, 4)), one) << "run " << k << " under " << limit;
    }
    removedir(dir);
}

// With -r a picture's frames are checked against the last frame number
// before the first of them is written: 24 fps on 60 Hz from 2147483640
// puts picture 4 at frames 2147483647 to 2147483649, none of which is
// written; the three pictures before it are.
TEST(PrepRateLastNumber, NoFrameOfAPictureBeyondTheLastNumber)
{
    std::string dir = makedir();
    for (int k = 1; k <= 4; ++k)
        writefile(dir + "/p." + std::to_string(k) + ".ppm", ppm(2, 2, k));
    PlayerRun run = prep(dir, "$PREP -s 2147483640 -r 24 -R 60 -o out/f 'p.%d.ppm'");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "kinoreel-prep: p.4.ppm: picture 1: frame number beyond 2147483647\n");
    std::vector<std::string> written;
    for (int n = 2147483640; n <= 2147483646; ++n)
        written.push_back("f." + std::to_string(n) + ".ppm");
    EXPECT_EQ(listdir(dir + "/out"), written);
    removedir(dir);
}

// A screen wider than the GL draws (Xvfb's 20000 pixels, Mesa's 16384):
// with -p a picture fits what the GL draws, and the player plays it.
TEST(PrepFitGl, PlayedPicturesFitWhatTheGlDraws)
{
    std::string dir = makedir();
    PrivateX x = startprivatex("20000x64x24");
    sh(dir, "mkdir tmp && ffmpeg -loglevel error -f lavfi -i testsrc2=size=20000x50 -frames:v 1 wide.png");
    std::vector<std::string> env = captureenv(dir);
    env.push_back(x.env);
    PlayerRun run = runprogram("/bin/sh", dir, {"-c", "$PREP -p 1 wide.png"}, env);
    stopprivatex(x);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "kinoreel-prep: 20000x50 scaled to 16384x41 to fit the screen (-z 1 keeps "
                       "every pixel)\n");
    EXPECT_EQ(readfile(dir + "/window.txt"), "size 16384 41\ntitle wide\n");
    removedir(dir);
}

// A PNG larger than FFmpeg's decoder takes (its limit is about 2^28
// pixels) and within the player's: read whole, equal to netpbm's decoding.
TEST(PrepLargePng, BeyondFfmpegsLimitWithinThePlayers)
{
#if defined(KINOREEL_SANITIZED) || defined(KINOREEL_TSAN)
    GTEST_SKIP() << "805 MB a picture: too slow under a sanitizer";
#endif
    std::string dir = makedir();
    // 16384x16384: rows of a gradient, each shifted, in RGB.
    sh(dir, "python3 -c \"import zlib, struct\n"
            "w = h = 16384\n"
            "def chunk(k, d): return struct.pack('>I', len(d)) + k + d + struct.pack('>I', zlib.crc32(k + d))\n"
            "z = zlib.compressobj(1)\n"
            "base = bytes(i * 7 % 251 for i in range(3 * w + 256))\n"
            "data = b''.join(z.compress(b'\\\\0' + base[y % 256:y % 256 + 3 * w]) for y in range(h)) + z.flush()\n"
            "open('big.png', 'wb').write(b'\\\\x89PNG\\\\r\\\\n\\\\x1a\\\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0))"
            " + chunk(b'IDAT', data) + chunk(b'IEND', b''))\"");
    PlayerRun ff = prep(dir, "ffmpeg -loglevel error -i big.png -f null - 2>&1 | head -1");
    EXPECT_NE(ff.out.find("Picture size 16384x16384 is invalid"), std::string::npos) << ff.out;
    PlayerRun run = prep(dir, "$PREP -o out/f big.png");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    PlayerRun same = prep(dir, "a=$(tail -c 805306368 out/f.1.ppm | md5sum); "
                               "b=$(pngtopnm big.png | tail -c 805306368 | md5sum); "
                               "head -c 18 out/f.1.ppm; echo; [ \"$a\" = \"$b\" ] && echo same");
    EXPECT_EQ(same.out, "P6 16384 16384 255\nsame\n");
    removedir(dir);
}

}  // namespace
