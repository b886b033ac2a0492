// kinoreel-prep decoding several inputs at a time (-j): whatever the
// number of workers, the frames, the messages, the status and what is left
// on disk are those of one picture decoded after the other. Faults here
// are races: the cases run with more workers than the machine has cores,
// so that a later input is often decoded before an earlier one.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "harness.h"

namespace {

std::string sh(const std::string &dir, const std::string &command)
{
    PlayerRun run = runprogram("/bin/sh", dir, {"-c", command}, {std::string("PREP=") + PREP_BIN});
    EXPECT_EQ(run.status, 0) << command << "\n" << run.err;
    return run.out;
}

// Noise, so that every picture differs and decoding takes a while.
#define NOISE(size, n) \
    "ffmpeg -loglevel error -f lavfi -i 'testsrc2=size=" size ",noise=alls=40:allf=t+u' -frames:v " n " "

struct JobsCase {
    const char *name;
    const char *make;                // shell commands making the inputs
    std::vector<std::string> args;   // the inputs and options after -o ROOT
    int frames;                      // frame files a whole run writes
    std::string err;                 // "" where the run succeeds
};

const JobsCase kJobs[] = {
    {"PngPattern", NOISE("48x32", "12") "in.%d.png", {"in.%d.png"}, 12, ""},
    // Stills, a stream of three netpbm pictures, a video and EXR in one run.
    {"MixedInputs",
     NOISE("48x32", "9") "-pix_fmt rgb24 p.%d.ppm && cat p.1.ppm p.2.ppm p.3.ppm > three.ppm && "
     NOISE("48x32", "5") "-pix_fmt yuv420p v.mp4 && " NOISE("48x32", "1") "-update 1 a.jpg && "
     NOISE("48x32", "1") "-vf format=gbrpf32le -c:v exr -format half -update 1 b.exr && "
     NOISE("48x32", "1") "-update 1 c.png",
     {"c.png", "three.ppm", "a.jpg", "v.mp4", "b.exr", "p.4.ppm", "p.5.ppm"}, 13, ""},
    // Scaled in the workers, repeated by the writer: the same frames.
    {"ScaledAndPaced", NOISE("48x32", "7") "in.%d.png && " NOISE("48x32", "1") "-update 1 x.png",
     {"-z", "20x20", "-r", "24", "-R", "60", "in.%d.png", "x.png"}, 20, ""},
    // A gap plays black: the numbers after it move on.
    {"PatternWithAGap", NOISE("48x32", "6") "in.%d.png && rm in.3.png", {"in.%d.png"}, 5, ""},
    // The first failure in input order is the one reported, and nothing of
    // a later input is written, though a worker may meet the later damage
    // first.
    {"DamagedTwice",
     NOISE("48x32", "10") "in.%d.png && head -c 900 in.5.png > c && mv c in.5.png && "
                          "head -c 300 in.8.png > c && mv c in.8.png",
     {"in.%d.png"}, 4, "kinoreel-prep: in.5.png: picture 1: damaged or cut short"},
    {"SizeChanges",
     NOISE("48x32", "10") "in.%d.png && " NOISE("40x30", "1") "-y -update 1 in.6.png && "
                          "head -c 300 in.9.png > c && mv c in.9.png",
     {"in.%d.png"}, 5,
     "kinoreel-prep: in.6.png: picture 1 is 40x30, but in.1.png: picture 1 is 48x32; the frames "
     "of a sequence share one size\n"},
    // Within one input, a netpbm stream whose third picture is cut short.
    {"StreamCutShort",
     NOISE("48x32", "4") "-pix_fmt rgb24 p.%d.ppm && cat p.1.ppm p.2.ppm > s.ppm && "
                         "head -c 3000 p.3.ppm >> s.ppm",
     {"p.1.ppm", "s.ppm", "p.4.ppm"}, 3,
     "kinoreel-prep: s.ppm: picture 3: picture cut short in its pixels\n"},
    {"TextBeforeDamage",
     NOISE("48x32", "6") "in.%d.png && echo text > in.3.png && head -c 500 in.5.png > c && "
                         "mv c in.5.png",
     {"in.%d.png"}, 2,
     "kinoreel-prep: in.3.png: picture 1: damaged or cut short (Invalid PNG signature"},
};

class PrepJobs : public testing::TestWithParam<JobsCase> {};

TEST_P(PrepJobs, SameOutcomeWhateverTheNumberOfWorkers)
{
    const JobsCase &c = GetParam();
    std::string dir = makedir();
    sh(dir, c.make);
    PlayerRun one;
    for (const char *jobs : {"1", "2", "4", "7"}) {
        std::string out = std::string("j") + jobs;
        std::vector<std::string> args = {"-j", jobs, "-o", out + "/f"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        PlayerRun run = runprogram(PREP_BIN, dir, args);
        std::vector<std::string> frames = listdir(dir + "/" + out);
        ASSERT_EQ(frames.size(), size_t(c.frames)) << jobs << " workers\n" << run.err;
        if (c.err.empty()) {
            EXPECT_EQ(run.status, 0) << run.err;
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err.substr(0, c.err.size()), c.err);
            EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
        }
        if (one.out.empty() && one.err.empty()) {
            one = run;
            continue;
        }
        // The same words, the same frame files byte for byte.
        EXPECT_EQ(run.err, one.err) << jobs << " workers";
        std::string printed = one.out;
        if (!printed.empty())
            printed.replace(printed.find("j1/f"), 4, out + "/f");
        EXPECT_EQ(run.out, printed);
        EXPECT_EQ(frames, listdir(dir + "/j1"));
        for (const std::string &f : frames)
            EXPECT_EQ(readfile(dir + "/" + out + "/" + f), readfile(dir + "/j1/" + f))
                << f << ", " << jobs << " workers";
    }
    removedir(dir);
}

INSTANTIATE_TEST_SUITE_P(Converter, PrepJobs, testing::ValuesIn(kJobs), CaseName());

// A worker may wait on an input that never ends (a FIFO with a silent
// writer): a signal still ends the run at once, with nothing half written
// and no temporary folder, and a failure before that input is reported at
// once instead of waiting for it.
struct WaitCase {
    const char *name;
    const char *before;  // commands before the run
    const char *run;     // the run, in the background, its pid as $!
    const char *out;     // status, then what is left
};

const WaitCase kWaits[] = {
    {"InterruptedWhileAWorkerWaits", "",
     "env --default-signal=INT $PREP -j 4 -o out/f 'in.%d.png' fifo & sleep 2; kill -INT $!",
     "130\nf.1.ppm\nf.2.ppm\nf.3.ppm\nf.4.ppm\nf.5.ppm\nf.6.ppm\n"},
    {"InterruptedWithPlay", "mkdir tmp",
     "TMPDIR=$PWD/tmp env --default-signal=INT $PREP -j 4 -p 1 'in.%d.png' fifo & sleep 2; "
     "kill -INT $!",
     "130\n"},
    {"FailureBeforeTheWaitingInput", "head -c 500 in.4.png > c && mv c in.4.png",
     "$PREP -j 4 -o out/f 'in.%d.png' fifo 2>err & sleep 2",
     "1\nkinoreel-prep: in.4.png: picture 1: \nf.1.ppm\nf.2.ppm\nf.3.ppm\n"},
};

class PrepJobsWait : public testing::TestWithParam<WaitCase> {};

TEST_P(PrepJobsWait, EndsAtOnceAndLeavesNothingHalfWritten)
{
    const WaitCase &c = GetParam();
    std::string dir = makedir();
    sh(dir, NOISE("48x32", "6") "in.%d.png && mkfifo fifo && mkdir out");
    if (*c.before != '\0')
        sh(dir, c.before);
    // The FIFO's writer holds it open and says nothing for 20 s.
    std::string out = sh(dir, std::string("sleep 20 > fifo & w=$!; ") + c.run +
                                  "; wait $! 2>/dev/null; echo $?; kill $w; [ ! -f err ] || cut -c1-36 err; "
                                  "ls -A out tmp 2>/dev/null | grep -v ':$' | grep .; true");
    EXPECT_EQ(out, c.out);
    for (const std::string &f : listdir(dir + "/out")) {
        struct stat st;
        ASSERT_EQ(stat((dir + "/out/" + f).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 13 + 48 * 32 * 3) << f << " whole";
    }
    removedir(dir);
}

INSTANTIATE_TEST_SUITE_P(Converter, PrepJobsWait, testing::ValuesIn(kWaits), CaseName());

}  // namespace

namespace {

// Peak resident memory in KiB of a run of the converter in dir, as its
// parent sees it.
long peakkib(const std::string &dir, const std::string &command)
{
    std::string out = sh(dir, "python3 -c 'import resource, subprocess, sys; "
                              "subprocess.run(sys.argv[1], shell=True, stdout=subprocess.DEVNULL); "
                              "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' \"" +
                                  command + "\"");
    return std::stol(out);
}

// With a writer far slower than the workers (each frame's move into place
// held 50 ms), the workers wait instead of decoding ahead: about two
// pictures a worker wait for the writer, beside those being decoded and
// the memory kept for reuse, not the whole sequence (60 pictures of
// 640x480, 0.9 MiB each: bounded, this run peaks 25 MiB above -j 1;
// unbounded, 56 MiB).
TEST(PrepJobsMemory, BoundedWhileTheWriterIsSlow)
{
#ifdef KINOREEL_SANITIZED
    GTEST_SKIP() << "AddressSanitizer holds freed memory back in quarantine";
#endif
    std::string dir = makedir();
    sh(dir, NOISE("640x480", "60") "in.%d.png && mkdir a b");
    long one = peakkib(dir, "$PREP -j 1 -o a/f in.%d.png");
    long four = peakkib(dir, "strace -f -qq -o /dev/null -e trace=rename,renameat2 "
                             "-e inject=renameat2:delay_exit=50000 $PREP -j 4 -o b/f in.%d.png");
    EXPECT_EQ(listdir(dir + "/b").size(), 60u);
    const long picture = 640 * 480 * 3 / 1024;
    EXPECT_LT(four - one, 36 * picture) << "-j 1: " << one << " KiB, -j 4: " << four << " KiB";
    removedir(dir);
}

}  // namespace

namespace {

// Where the system gives no thread (clone fails with EAGAIN, as under a
// process limit), or only one, the run decodes in its own thread, as with
// -j 1: the same frames, status 0.
TEST(PrepJobsThreads, NoThreadToStartDecodesHere)
{
    std::string dir = makedir();
    sh(dir, NOISE("48x32", "6") "in.%d.png && mkdir j1 none one && $PREP -j 1 -o j1/f 'in.%d.png'");
    for (const char *when : {"1+", "2+"}) {
        std::string out = std::string(when) == "1+" ? "none" : "one";
        std::string said =
            sh(dir, "strace -f -qq -o trace -e trace=clone3,clone -e inject=clone3:error=EAGAIN:when=" +
                        std::string(when) + " $PREP -j 4 -o " + out + "/f 'in.%d.png'; echo $?; "
                        "grep -c INJECTED trace");
        EXPECT_EQ(said, "kinoreel " + out + "/f 1 6 1\n0\n1\n") << when;
        EXPECT_EQ(listdir(dir + "/" + out), listdir(dir + "/j1"));
        for (const std::string &f : listdir(dir + "/j1"))
            EXPECT_EQ(readfile(dir + "/" + out + "/" + f), readfile(dir + "/j1/" + f)) << f;
    }
    removedir(dir);
}

}  // namespace
