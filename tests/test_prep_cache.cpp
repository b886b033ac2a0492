// Frames kept for the next look: with -p and no -o, a later look at the
// same inputs converts only what is new or changed, and the player's window
// shows, every time, the pictures the inputs hold now; never a stale frame,
// never half a frame; the cache bounded, and a cache that cannot be used
// never failing the run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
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

// 64x48 pictures, each its own: s.1.png, s.2.png ... Stored, not
// compressed, so that every picture's file has the same size: a file
// rewritten in place is then told by its times alone.
const char *kStored = " -compression_level 0 ";

void pictures(const std::string &dir, int from, int to, const char *source = "testsrc2")
{
    sh(dir, "ffmpeg -loglevel error -y -f lavfi -i '" + std::string(source) + "=size=64x48:rate=10,"
            "noise=alls=20:allf=t+u' -frames:v " + std::to_string(to - from + 1) + kStored + "-start_number " +
            std::to_string(from) + " s.%d.png");
}

// A -p run of the converter in dir with the capture library in its player,
// the cache in dir/cache; what its window showed, as RGB pictures of 64x48.
struct Look {
    PlayerRun run;
    std::vector<std::string> shown;
};

Look look(const std::string &dir, const std::string &args, const std::vector<std::string> &more = {},
          int width = 64, int height = 48)
{
    sh(dir, "mkdir -p tmp && rm -f frames.rgb screen.rgb window.txt");
    std::vector<std::string> env = captureenv(dir);
    env.insert(env.end(), more.begin(), more.end());
    Look l{runprogram("/bin/sh", dir, {"-c", "$PREP -p 1 " + args}, env), {}};
    l.shown = capturedpictures(dir, width, height);
    return l;
}

// The pictures the inputs hold now, as ffmpeg decodes them.
std::vector<std::string> decoded(const std::string &dir, int count)
{
    std::vector<std::string> out;
    for (int k = 1; k <= count; ++k)
        out.push_back(sh(dir, "ffmpeg -loglevel error -i s." + std::to_string(k) +
                                  ".png -f rawvideo -pix_fmt rgb24 -"));
    return out;
}

const char *kPattern = "'s.%d.png'";

TEST(PrepCache, SecondLookConvertsNothingAndShowsTheSame)
{
    std::string dir = makedir();
    pictures(dir, 1, 6);
    Look first = look(dir, kPattern);
    ASSERT_EQ(first.run.status, 0) << first.run.err;
    EXPECT_EQ(first.run.err, "");
    EXPECT_TRUE(first.shown == decoded(dir, 6));
    Look second = look(dir, kPattern);
    ASSERT_EQ(second.run.status, 0) << second.run.err;
    EXPECT_EQ(second.run.err, "kinoreel-prep: 6 frames kept from an earlier run, 0 converted\n");
    EXPECT_TRUE(second.shown == decoded(dir, 6));
    // Nothing decoded the second time: no picture file was read beyond
    // what identifies it.
    PlayerRun traced = runprogram("/bin/sh", dir,
                                  {"-c", "strace -f -qq -e trace=openat -o trace $PREP -p 1 " + std::string(kPattern) +
                                             " >/dev/null 2>&1; grep -c 's\\.[0-9]*\\.png' trace || true"},
                                  captureenv(dir));
    EXPECT_EQ(traced.out, "0\n");
    removedir(dir);
}

// A render in progress: the pictures rendered since the last look are
// converted, the others kept; a picture rewritten in place, its old time
// put back, is converted again; what the window shows is what the files
// hold now.
TEST(PrepCache, OnlyNewAndChangedInputsConverted)
{
    std::string dir = makedir();
    pictures(dir, 1, 4);
    ASSERT_EQ(look(dir, kPattern).run.status, 0);
    pictures(dir, 5, 6);
    Look more = look(dir, kPattern);
    ASSERT_EQ(more.run.status, 0) << more.run.err;
    EXPECT_EQ(more.run.err, "kinoreel-prep: 4 frames kept from an earlier run, 2 converted\n");
    EXPECT_TRUE(more.shown == decoded(dir, 6));
    sh(dir, "touch -r s.2.png old && ffmpeg -loglevel error -y -f lavfi -i testsrc=size=64x48 -frames:v 1 " +
                std::string(kStored) + "-update 1 t.png && cat t.png > s.2.png && touch -r old s.2.png");
    EXPECT_EQ(sh(dir, "stat -c %s t.png s.2.png s.3.png | uniq | wc -l"), "1\n")
        << "the rewritten file has the size it had";
    Look changed = look(dir, kPattern);
    ASSERT_EQ(changed.run.status, 0) << changed.run.err;
    EXPECT_EQ(changed.run.err, "kinoreel-prep: 5 frames kept from an earlier run, 1 converted\n");
    EXPECT_TRUE(changed.shown == decoded(dir, 6)) << "a stale picture 2";
    // A removed input's frame is not shown.
    sh(dir, "rm s.6.png");
    Look fewer = look(dir, kPattern);
    EXPECT_EQ(fewer.run.err, "kinoreel-prep: 5 frames kept from an earlier run, 0 converted\n");
    EXPECT_TRUE(fewer.shown == decoded(dir, 5));
    removedir(dir);
}

// What changes pixels makes other frames, kept side by side: the box
// pictures are fitted in, and for EXR pictures the layer, the view of
// $OCIO's config and the exposure. Going back to an option finds its own.
TEST(PrepCache, WhatChangesPixelsIsInTheKey)
{
    std::string dir = makedir();
    sh(dir, "cp " SOURCE_DIR "/tests/blender/render.0001.exr r.1.exr");
    const std::string config = "OCIO=/usr/share/blender/datafiles/colormanagement/config.ocio";
    struct Step {
        const char *options;
        bool kept;
        int width, height;
    } steps[] = {{"-V Standard", false, 96, 64},
                 {"-V Filmic", false, 96, 64},
                 {"-V Standard", true, 96, 64},
                 {"-z 48x32 -V Standard", false, 48, 32},
                 {"-e 1 -V Standard", false, 96, 64},
                 {"-L ViewLayer.AO -V Standard", false, 96, 64},
                 {"-z 48x32 -V Standard", true, 48, 32},
                 {"-V Filmic", true, 96, 64}};
    std::map<std::string, std::vector<std::string>> shown;
    for (const Step &step : steps) {
        Look l = look(dir, std::string(step.options) + " r.1.exr", {config}, step.width, step.height);
        ASSERT_EQ(l.run.status, 0) << step.options << ": " << l.run.err;
        EXPECT_EQ(l.run.err, step.kept ? "kinoreel-prep: 1 frame kept from an earlier run, 0 converted\n" : "")
            << step.options;
        EXPECT_EQ(readfile(dir + "/window.txt"),
                  "size " + std::to_string(step.width) + " " + std::to_string(step.height) + "\ntitle r.1\n");
        EXPECT_TRUE(!step.kept || l.shown == shown[step.options]) << step.options;
        shown[step.options] = l.shown;
    }
    // Each shows what it asks for: no two alike.
    std::set<std::vector<std::string>> different;
    for (const auto &[options, pictures] : shown)
        different.insert(pictures);
    EXPECT_EQ(different.size(), shown.size());
    removedir(dir);
}

// The size of the kept frames on the disk, in bytes.
long long keptbytes(const std::string &dir)
{
    std::string out = sh(dir, "find cache/kinoreel/frames -type f -printf '%b\\n' | awk '{ s += $1 * 512 } END { print s + 0 }'");
    return std::stoll(out);
}

// -C bounds the cache, the least recently played going first; -C 0 keeps
// nothing, and the frames go to a temporary folder as without a cache.
TEST(PrepCache, BoundedLeastRecentlyPlayedFirst)
{
    std::string dir = makedir();
    sh(dir, "mkdir a b c");
    for (const char *sub : {"a", "b", "c"})
        pictures(dir + "/" + sub, 1, 3, std::string(sub) == "b" ? "testsrc" : "testsrc2");
    auto run = [&](const char *sub, const std::string &bound) {
        return look(dir, "-C " + bound + " '" + std::string(sub) + "/s.%d.png'").run;
    };
    ASSERT_EQ(run("a", "1G").status, 0);
    ASSERT_EQ(run("b", "1G").status, 0);
    long long two = keptbytes(dir);
    EXPECT_EQ(run("a", std::to_string(two)).err, "kinoreel-prep: 3 frames kept from an earlier run, 0 converted\n");
    // c makes three sequences, one too many: b, played least recently, goes.
    EXPECT_EQ(run("c", std::to_string(two)).err, "");
    EXPECT_LE(keptbytes(dir), two);
    EXPECT_EQ(run("a", std::to_string(two)).err, "kinoreel-prep: 3 frames kept from an earlier run, 0 converted\n");
    EXPECT_EQ(run("b", std::to_string(two)).err, "") << "b was kept";
    // -C 0: nothing kept, nothing looked up; the frames in $TMPDIR.
    PlayerRun none = run("a", "0");
    EXPECT_EQ(none.err, "");
    sh(dir, "rm -rf cache");
    PlayerRun none2 = runprogram("/bin/sh", dir, {"-c", "$PREP -C 0 -v -p 1 'a/s.%d.png' | head -1"},
                                 captureenv(dir));
    EXPECT_EQ(none2.out.substr(0, none2.out.find('\n')), "Reading s.ppm.1 -> s.ppm.3");
    EXPECT_EQ(access((dir + "/cache/kinoreel").c_str(), F_OK), -1) << "-C 0 made a cache";
    removedir(dir);
}

// A cache that cannot be used never fails the run: the frames go to a
// temporary folder, and one line says why.
TEST(PrepCache, UnusableCacheFallsBackToATemporaryFolder)
{
    std::string dir = makedir();
    pictures(dir, 1, 3);
    sh(dir, "touch afile");
    // The player's GL library says of the shader cache what it says.
    const std::string quiet = "MESA_SHADER_CACHE_DISABLE=true";
    Look file = look(dir, kPattern, {"XDG_CACHE_HOME=" + dir + "/afile", quiet});
    ASSERT_EQ(file.run.status, 0) << file.run.err;
    EXPECT_EQ(file.run.err, "kinoreel-prep: frames not kept for the next look: $XDG_CACHE_HOME (" + dir +
                                "/afile) is not a folder\n");
    EXPECT_TRUE(file.shown == decoded(dir, 3));
    Look nohome = look(dir, kPattern, {"XDG_CACHE_HOME=", "HOME=/dev/null", quiet});
    EXPECT_EQ(nohome.run.err, "kinoreel-prep: frames not kept for the next look: /dev/null/.cache/kinoreel: "
                              "Not a directory\n");
    EXPECT_TRUE(nohome.shown == decoded(dir, 3));
    if (geteuid() == 0) {
        // Read-only, and full: tmpfs of 8 KiB, which holds the folders but
        // not the first frame, and of 20 KiB, which holds one frame of the
        // three: the frames written so far move to the temporary folder.
        for (const char *mount : {"-o ro", "-o size=8k", "-o size=20k"}) {
            sh(dir, "rm -rf small frames.rgb screen.rgb window.txt && mkdir small");
            PlayerRun run = runprogram(
                "/bin/sh", dir,
                {"-c", std::string("unshare -m sh -c 'mount -t tmpfs ") + mount +
                           " none small && $PREP -p 1 s.%d.png'"},
                [&] {
                    std::vector<std::string> env = captureenv(dir);
                    env.push_back("XDG_CACHE_HOME=" + dir + "/small");
                    env.push_back("MESA_SHADER_CACHE_DISABLE=true");
                    return env;
                }());
            EXPECT_EQ(run.status, 0) << mount << ": " << run.err;
            EXPECT_TRUE(capturedpictures(dir, 64, 48) == decoded(dir, 3)) << mount;
            EXPECT_EQ(run.err.find("kinoreel-prep: frames not kept for the next look: "), 0u) << run.err;
            EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
        }
    }
    EXPECT_EQ(listdir(dir + "/tmp"), std::vector<std::string>{}) << "the temporary folder goes";
    removedir(dir);
}

// Two runs at once on the same inputs both play right; a third finds every
// frame kept, whole.
TEST(PrepCache, TwoRunsAtOnce)
{
    std::string dir = makedir();
    pictures(dir, 1, 30);
    sh(dir, "mkdir -p one/tmp two/tmp");
    PlayerRun both = runprogram(
        "/bin/sh", dir,
        {"-c", "(cd one && TMPDIR=$PWD/tmp KINOREEL_CAPTURE=$PWD $PREP -p 1 '../s.%d.png' > out 2>&1; echo $? > status) & "
               "(cd two && TMPDIR=$PWD/tmp KINOREEL_CAPTURE=$PWD $PREP -p 1 '../s.%d.png' > out 2>&1; echo $? > status) & "
               "wait"},
        {std::string("PREP=") + PREP_BIN, "XDG_CACHE_HOME=" + dir + "/cache",
         std::string("LD_PRELOAD=") + CAPTURE_LIB, "KINOREEL_KEYS="});
    std::vector<std::string> want = decoded(dir, 30);
    for (const char *run : {"one", "two"}) {
        EXPECT_EQ(readfile(dir + "/" + run + "/status"), "0\n") << readfile(dir + "/" + run + "/out");
        EXPECT_TRUE(capturedpictures(dir + "/" + run, 64, 48) == want) << run;
    }
    Look third = look(dir, kPattern);
    EXPECT_EQ(third.run.err, "kinoreel-prep: 30 frames kept from an earlier run, 0 converted\n");
    EXPECT_TRUE(third.shown == want);
    removedir(dir);
}

// A run ended by a signal while it converts leaves no frame being kept
// and no play folder: what is kept is whole, and a later look uses it. A
// run killed outright cannot clean up: the next run removes what it left.
TEST(PrepCache, SignalLeavesNoHalfEntry)
{
    std::string dir = makedir();
    pictures(dir, 1, 40);
    // Each rename takes 0.1 s; the signal comes once the run has kept
    // three inputs' frames and is keeping another's (within 10 s).
    const std::string slow = "strace -f -qq -o /dev/null -e trace=renameat2,rename "
                             "-e inject=rename:delay_exit=100000 -e inject=renameat2:delay_exit=100000 "
                             "$PREP -j 1 -p 1 's.%d.png' & for i in $(seq 200); do "
                             "[ \"$(ls cache/kinoreel/frames 2>/dev/null | wc -l)\" -ge 3 ] && "
                             "ls -d cache/kinoreel/frames/.entry-* >/dev/null 2>&1 && break; sleep 0.05; done; ";
    const std::string leftovers = "ls -A cache/kinoreel | grep -v '^frames$\\|^lock$'; "
                                  "ls -A cache/kinoreel/frames | grep '^\\.'; true";
    PlayerRun term = runprogram("/bin/sh", dir, {"-c", slow + "pkill -TERM -P $!; wait $!; " + leftovers},
                                captureenv(dir));
    EXPECT_EQ(term.out, "") << "left behind";
    PlayerRun killed = runprogram("/bin/sh", dir,
                                  {"-c", slow + "pkill -KILL -P $!; wait $!; { " + leftovers + "; } | sed 's/-[0-9].*//'"},
                                  captureenv(dir));
    EXPECT_EQ(killed.out, "play\n.entry\n") << "SIGKILL leaves its folders";
    // Every kept entry is whole: its info counts the frames it holds.
    std::string whole = sh(dir, "for e in cache/kinoreel/frames/*/; do n=$(cut -d' ' -f1 \"$e/info\"); "
                                "[ \"$(ls \"$e\" | grep -c '^f\\.')\" = \"$n\" ] || echo \"$e\"; done");
    EXPECT_EQ(whole, "");
    Look after = look(dir, kPattern);
    ASSERT_EQ(after.run.status, 0) << after.run.err;
    EXPECT_TRUE(after.shown == decoded(dir, 40));
    EXPECT_EQ(sh(dir, leftovers), "") << "what the killed run left is gone";
    removedir(dir);
}

// What is read through a pipe has no identity: it is never kept, and every
// look shows what the pipe holds then.
TEST(PrepCache, PipesAreNeverKept)
{
    std::string dir = makedir();
    pictures(dir, 1, 2);
    std::vector<std::string> want = decoded(dir, 2);
    for (const char *way : {"fifo", "stdin"})
        for (int k = 1; k <= 2; ++k) {
            std::string picture = "s." + std::to_string(k) + ".png";
            sh(dir, "rm -f f frames.rgb screen.rgb window.txt && mkfifo f");
            std::string command = std::string(way) == "fifo" ? "cat " + picture + " > f & $PREP -p 1 f"
                                                             : "$PREP -p 1 - < " + picture;
            PlayerRun run = runprogram("/bin/sh", dir, {"-c", command}, captureenv(dir));
            EXPECT_EQ(run.status, 0) << way << " " << k << ": " << run.err;
            EXPECT_EQ(run.err, "") << way << " " << k;
            EXPECT_TRUE(capturedpictures(dir, 64, 48) == std::vector<std::string>{want[size_t(k - 1)]})
                << way << " " << k << ": a stale picture";
        }
    removedir(dir);
}

}  // namespace
