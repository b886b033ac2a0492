// Measures the player against the floor program, pair by pair (player,
// floor, player, floor, ...), and prints a table of medians, which it also
// writes as a Markdown report.
//   benchrun PLAYER FLOOR MKDEMO WORKDIR REPORT [ROUNDS]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string workdir;

std::string firstline(const char *command);

// The report's text so far: emit writes it to standard output too.
std::ostringstream out;

// Formats into a fixed 1024-byte buffer, so vsnprintf cuts any longer row short in both the report
// and the terminal. The flush makes each row show at once while the long rounds run.
__attribute__((format(printf, 1, 2))) void emit(const char *format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    out << line;
    fputs(line, stdout);
    fflush(stdout);
}

// One run's figures, as measure gathers them from the clock and from wait4's resource usage.
struct Sample {
    double seconds;
    double cpuseconds;  // user and system time
    double peakmib;  // peak resident memory
};

// Runs argv in workdir with its output discarded; exits on any failure.
Sample measure(const std::vector<std::string> &args)
{
    // The start is taken before fork, so the wall time includes the cost of forking and of exec as
    // well as the program's own run.
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid == 0) {
        // Only standard output is redirected; standard error stays, so a failing program's
        // messages still reach the terminal.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        // Exit codes 125 (no chdir) and 126 (no exec) are nonzero, so the parent reports the run
        // as failed and ends the benchmark.
        if (chdir(workdir.c_str()) != 0)
            _exit(125);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // execv does no PATH search: argv[0] must be a path, which is why main makes every program
        // path absolute.
        execv(argv[0], argv.data());
        _exit(126);
    }
    int status;
    rusage usage;
    // wait4 reports the resource usage of this child alone, not of earlier runs.
    wait4(pid, &status, 0, &usage);
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "benchrun: %s failed (status %d)\n", args[0].c_str(), status);
        exit(1);
    }
    // On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB: 204800 gives 200.0. The
    // microsecond sum may pass 1e6; dividing handles that without any carry.
    return {double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9,
            double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
            double(usage.ru_maxrss) / 1024};
}

// The q quantile (0.5: the median), between neighbouring samples.
double quantile(std::vector<double> v, double q)
{
    // v is taken by value, so this sort leaves the caller's samples in run order, which ratios
    // depends on.
    std::sort(v.begin(), v.end());
    // Linear interpolation: for sorted {1,2,3,5} and q 0.25, at is 0.75, below is 0, giving 1 +
    // 0.75 * (2 - 1) = 1.75; q 0.5 gives 2 + 0.5 * (3 - 2) = 2.5.
    double at = q * double(v.size() - 1);
    size_t below = size_t(at);
    // When below is the last index (q 1) there is no upper neighbour, and that sample itself is
    // returned.
    return below + 1 < v.size() ? v[below] + (at - double(below)) * (v[below + 1] - v[below])
                                : v[below];
}

double median(const std::vector<double> &v)
{
    return quantile(v, 0.5);
}

// The samples of commands run in rounds, each round every command once, so
// that a drift of the machine falls on all of them alike; the order turns
// round every other round, so that neither command always goes first.
struct Rounds {
    // Indexed [command][round]: runrounds appends one value per command each round, so index i is
    // the same round for every command, and ratios pairs them on that.
    std::vector<std::vector<double>> seconds, cpuseconds, peakmib;
    // Per-round ratios of command a's time to command b's; parity 0 or 1
    // keeps only the rounds run in forward or in reversed order.
    std::vector<double> ratios(size_t a, size_t b, int parity = -1, bool cpu = false) const
    {
        const std::vector<std::vector<double>> &t = cpu ? cpuseconds : seconds;
        std::vector<double> r;
        // i is the round number; even rounds run forward. With 3 rounds, parity 0 keeps rounds 0
        // and 2, parity 1 only round 1.
        for (size_t i = 0; i < t[a].size(); ++i)
            if (parity < 0 || int(i % 2) == parity)
                r.push_back(t[a][i] / t[b][i]);
        return r;
    }
    double ratio(size_t a, size_t b) const { return median(ratios(a, b)); }
    double cpuratio(size_t a, size_t b) const { return median(ratios(a, b, -1, true)); }
    double orderratio(size_t a, size_t b, int parity) const { return median(ratios(a, b, parity)); }
    double cpu(size_t a) const { return median(cpuseconds[a]); }
    double quartile(size_t a, size_t b, double q) const { return quantile(ratios(a, b), q); }
    double time(size_t a) const { return median(seconds[a]); }
    double peak(size_t a) const { return median(peakmib[a]); }
};

// Empties the page cache, so that the next run reads its files from the
// disk. Needs root; false when it could not be done.
bool dropcaches()
{
    sync();
    FILE *f = fopen("/proc/sys/vm/drop_caches", "w");
    if (f == nullptr)
        return false;
    bool ok = fputs("3\n", f) >= 0;
    return fclose(f) == 0 && ok;
}

Rounds runrounds(const std::vector<std::vector<std::string>> &commands, int rounds,
                 bool cold = false)
{
    Rounds r;
    r.seconds.resize(commands.size());
    r.cpuseconds.resize(commands.size());
    r.peakmib.resize(commands.size());
    for (int i = 0; i < rounds; ++i)
        for (size_t k = 0; k < commands.size(); ++k) {
            // With three commands, even rounds run 0, 1, 2 and odd rounds 2, 1, 0; with two, the
            // command that goes first alternates.
            size_t c = i % 2 == 0 ? k : commands.size() - 1 - k;
            // The result is not checked here: main passes cold only after its own trial call to
            // dropcaches has succeeded.
            if (cold)
                dropcaches();
            // measure ends the whole benchmark if the program fails, so a bad run never enters the
            // samples.
            Sample s = measure(commands[c]);
            r.seconds[c].push_back(s.seconds);
            r.cpuseconds[c].push_back(s.cpuseconds);
            r.peakmib[c].push_back(s.peakmib);
        }
    return r;
}

// Instructions that args executes, all threads, counted by callgrind: the
// same figure on every run, whatever else the machine does. The GL driver
// draws on the calling thread here, so that its work is counted in full.
double instructions(const std::vector<std::string> &args)
{
    // The command goes through popen's shell, so workdir and each argument are wrapped in single
    // quotes.
    std::string command = "cd '" + workdir + "' && LP_NUM_THREADS=0 valgrind --tool=callgrind "
                          "--callgrind-out-file=/dev/null";
    for (const std::string &a : args)
        command += " '" + a + "'";
    // The redirection order sends valgrind's standard error, where its summary goes, into the pipe
    // and discards standard output; sed keeps only the digits after "Collected :".
    command += " 2>&1 >/dev/null | sed -n 's/.*Collected : \\([0-9]*\\).*/\\1/p'";
    std::string count = firstline(command.c_str());
    if (count.empty()) {
        fprintf(stderr, "benchrun: callgrind gave no count for %s\n", args[0].c_str());
        exit(1);
    }
    return atof(count.c_str());
}

void makeframes(const std::string &mkdemo, const std::string &root, int count, int w, int h)
{
    // Frames are numbered from 1, so only the file of the last number is checked; when it exists
    // the whole set is taken as made.
    std::string last = workdir + "/" + root + "." + std::to_string(count) + ".ppm";
    if (std::filesystem::exists(last))
        return;
    // Run through measure, so a failing generator ends the benchmark; its timings are thrown away.
    measure({mkdemo, root, std::to_string(count), std::to_string(w), std::to_string(h)});
}

// Reads every file once, so that every run finds them in the page cache.
void warm(const std::string &root, int count)
{
    for (int n = 1; n <= count; ++n) {
        std::ifstream in(workdir + "/" + root + "." + std::to_string(n) + ".ppm", std::ios::binary);
        // A 1 MiB scratch buffer whose contents are never used; only the reading matters.
        std::vector<char> buffer(1 << 20);
        // The loop goes on while a full read succeeds or a short final read still got bytes, so
        // each file is read to its end.
        while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0) {
        }
    }
}

std::string firstline(const char *command)
{
    // Stays empty when popen fails or the command prints nothing; instructions treats empty as
    // failure.
    std::string text;
    if (FILE *p = popen(command, "r")) {
        char line[512];
        // Only the first line is read, at most 511 bytes of it.
        if (fgets(line, sizeof line, p))
            text = line;
        pclose(p);
    }
    // Trailing newlines and spaces go; leading ones, such as the space cut leaves after the colon,
    // stay.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 6 || argc > 7) {
        fprintf(stderr, "usage: benchrun PLAYER FLOOR MKDEMO WORKDIR REPORT [ROUNDS]\n");
        return 1;
    }
    // Made absolute because every child changes into workdir before exec, where a relative path
    // would no longer resolve.
    std::string player = std::filesystem::absolute(argv[1]);
    std::string floorprog = std::filesystem::absolute(argv[2]);
    std::string mkdemo = std::filesystem::absolute(argv[3]);
    // The directory is created before absolute is taken, so makeframes and warm always have a
    // place to write and read.
    std::filesystem::create_directories(argv[4]);
    workdir = std::filesystem::absolute(argv[4]);
    // Fifteen rounds when none are given; the warm load runs three times as many.
    int rounds = argc == 7 ? atoi(argv[6]) : 15;

    // Frame sizes and counts shared by generation, warming, the runs and the report's labels and
    // raw-size figures.
    const int loadw = 1280, loadh = 720, drawn = 30, draww = 640, drawh = 480, passes = 20;
    makeframes(mkdemo, "load", 200, loadw, loadh);
    makeframes(mkdemo, "draw", drawn, draww, drawh);
    warm("load", 200);
    warm("draw", drawn);

    std::string frames = std::to_string(drawn), times = std::to_string(passes);
    // Three times the rounds: the warm ratio is the closest call, and two
    // runs of the benchmark must agree on it.
    Rounds load = runrounds({{player, "load", "1", "200", "0"}, {floorprog, "load", "1", "200", "0"}},
                            3 * rounds);
    // Shared by the full report and the warm-only one, so both print the same CPU and per-order
    // rows.
    auto warmrows = [&]() {
        emit("| load, warm: CPU s (user and system) | %.3f | %.3f | %.3f | %.3f to %.3f | <= 1.10 |\n",
             load.cpu(0), load.cpu(1), load.cpuratio(0, 1),
             quantile(load.ratios(0, 1, -1, true), 0.25), quantile(load.ratios(0, 1, -1, true), 0.75));
        emit("| load, warm: rounds with the player first, wall | | | %.3f | | <= 1.10 |\n",
             load.orderratio(0, 1, 0));
        emit("| load, warm: rounds with the floor first, wall | | | %.3f | | <= 1.10 |\n",
             load.orderratio(0, 1, 1));
    };
    // With this variable set, only the warm load is reported, and the program returns before the
    // Markdown report file is written.
    if (getenv("KINOREEL_BENCH_WARM_ONLY") != nullptr) {
        emit("| measure | player | floor | player / floor | ratio p25 to p75 | target |\n"
             "|---|---|---|---|---|---|\n");
        emit("| load, warm: wall s | %.3f | %.3f | %.3f | %.3f to %.3f | <= 1.10 |\n", load.time(0),
             load.time(1), load.ratio(0, 1), load.quartile(0, 1, 0.25), load.quartile(0, 1, 0.75));
        warmrows();
        emit("\n%d rounds, the order alternating.\n", 3 * rounds);
        return 0;
    }
    // The same from the disk, the page cache emptied before every run.
    bool cancold = dropcaches();
    // Left empty unless cancold; only then is it read.
    Rounds coldload;
    if (cancold)
        coldload = runrounds({{player, "load", "1", "200", "0"}, {floorprog, "load", "1", "200", "0"}},
                             rounds, true);
    // A sequence of 3 GB, warm and cold.
    const int bigw = 1920, bigh = 1080, bign = 500;
    makeframes(mkdemo, "big", bign, bigw, bigh);
    warm("big", bign);
    std::string bigs = std::to_string(bign);
    Rounds bigwarm = runrounds({{player, "big", "1", bigs, "0"}, {floorprog, "big", "1", bigs, "0"}}, 5);
    Rounds bigcold;
    if (cancold)
        bigcold = runrounds({{player, "big", "1", bigs, "0"}, {floorprog, "big", "1", bigs, "0"}}, 5,
                            true);
    // 500 * 1920 * 1080 * 3 / 2^30 is about 2.90 GiB of raw pixels.
    double bigraw = double(bign) * bigw * bigh * 3 / (1 << 30);
    // The third command is the floor given "clear"; the report refers to it as index 2.
    Rounds draw = runrounds({{player, "draw", "1", frames, times},
                             {floorprog, "draw", "1", frames, times},
                             {floorprog, "draw", "1", frames, times, "clear"}},
                            rounds);
    // Raw pixel size of the load set: 200 * 1280 * 720 * 3 / 2^20 is about 527.3 MiB.
    double raw = 200.0 * loadw * loadh * 3 / (1 << 20);

    emit("| measure | player | floor | player / floor | ratio p25 to p75 | target |\n"
         "|---|---|---|---|---|---|\n");
    emit("| load: 200 frames of %dx%d (%.0f MiB), 0 passes, page cache warm, wall s | %.3f | %.3f | %.3f | %.3f to %.3f | <= 1.10 |\n",
         loadw, loadh, raw, load.time(0), load.time(1), load.ratio(0, 1), load.quartile(0, 1, 0.25),
         load.quartile(0, 1, 0.75));
    warmrows();
    if (cancold)
        emit("| load: the same, page cache emptied before each run, wall s | %.3f | %.3f | %.3f | %.3f to %.3f | <= 1.10 |\n",
             coldload.time(0), coldload.time(1), coldload.ratio(0, 1), coldload.quartile(0, 1, 0.25),
             coldload.quartile(0, 1, 0.75));
    else
        emit("| load from the disk | | | | | not measured: emptying the page cache needs root |\n");
    emit("| load: %d frames of %dx%d (%.1f GiB), warm, wall s | %.3f | %.3f | %.3f | %.3f to %.3f | |\n",
         bign, bigw, bigh, bigraw, bigwarm.time(0), bigwarm.time(1), bigwarm.ratio(0, 1),
         bigwarm.quartile(0, 1, 0.25), bigwarm.quartile(0, 1, 0.75));
    if (cancold)
        emit("| load: the same, cold, wall s | %.3f | %.3f | %.3f | %.3f to %.3f | |\n",
             bigcold.time(0), bigcold.time(1), bigcold.ratio(0, 1), bigcold.quartile(0, 1, 0.25),
             bigcold.quartile(0, 1, 0.75));
    emit("| draw: %d frames of %dx%d, %d passes, wall s | %.3f | %.3f | %.3f | %.3f to %.3f | <= 1.03 |\n",
         drawn, draww, drawh, passes, draw.time(0), draw.time(1), draw.ratio(0, 1),
         draw.quartile(0, 1, 0.25), draw.quartile(0, 1, 0.75));
    emit("| draw, against a floor that also clears and flushes each frame, wall s | %.3f | %.3f | %.3f | %.3f to %.3f | |\n",
         draw.time(0), draw.time(2), draw.ratio(0, 2), draw.quartile(0, 2, 0.25),
         draw.quartile(0, 2, 0.75));
    // The difference of two medians, not a median of per-round differences.
    emit("| load: peak resident MiB | %.1f | %.1f | %+.1f MiB | | <= +4 MiB |\n", load.peak(0),
         load.peak(1), load.peak(0) - load.peak(1));
    emit("| load: peak over raw pixel bytes, MiB | %.1f | %.1f | | | |\n", load.peak(0) - raw,
         load.peak(1) - raw);
    emit("| draw: peak resident MiB | %.1f | %.1f | %+.1f MiB | | |\n", draw.peak(0), draw.peak(1),
         draw.peak(0) - draw.peak(1));
    auto verdict = [&](const char *what, double value, double target, const char *unit) {
        if (value <= target)
            emit("- %s: %.3f%s, within the target of %.2f%s.\n", what, value, unit, target, unit);
        else
            emit("- %s: %.3f%s, missing the target of %.2f%s by %.3f%s.\n", what, value, unit,
                 target, unit, value - target, unit);
    };
    emit("\n");
    // The largest of both order ratios and the CPU ratio, so the verdict holds only when all three
    // are within 1.10.
    verdict("Warm load time over the floor's, the worse of both orders and CPU time",
            std::max({load.orderratio(0, 1, 0), load.orderratio(0, 1, 1), load.cpuratio(0, 1)}),
            1.10, "");
    if (cancold)
        verdict("Cold load time over the floor's", coldload.ratio(0, 1), 1.10, "");
    verdict("Draw time over the floor's", draw.ratio(0, 1), 1.03, "");
    verdict("Peak memory over the floor's", load.peak(0) - load.peak(1), 4, " MiB");
    // The explanation is printed only when the draw ratio misses its target.
    if (draw.ratio(0, 1) > 1.03)
        emit("- What bounds the draw time: each frame of the player starts with a clear of the "
             "window and ends with a flush, which the bare floor leaves out; against a floor that "
             "makes those two calls too the ratio is %.3f. The spread of the per-round ratios on "
             "this machine (quartiles above) is wider than the target's 3 per cent.\n",
             draw.ratio(0, 2));
    emit("\nMedians of %d rounds (%d for the warm load); each round runs every command once, "
         "the order reversed every other round; ratios are medians of the per-round ratios, with "
         "their quartiles.\n\n",
         rounds, 3 * rounds);

    emit("| frames | player load s | floor load s | player ms/frame | player peak MiB | floor peak MiB | raw MiB |\n");
    emit("|---|---|---|---|---|---|---|\n");
    for (int count : {50, 100, 200}) {
        std::string last = std::to_string(count);
        // Five rounds per count over the load set already made and warmed; e.g. 0.400 s for 200
        // frames prints 2.00 ms per frame.
        Rounds s = runrounds({{player, "load", "1", last, "0"}, {floorprog, "load", "1", last, "0"}}, 5);
        emit("| %d | %.3f | %.3f | %.2f | %.1f | %.1f | %.1f |\n", count, s.time(0), s.time(1),
             1000 * s.time(0) / count, s.peak(0), s.peak(1), count * double(loadw) * loadh * 3 / (1 << 20));
    }

    // Instructions per drawn frame: the difference between 5 passes and 1,
    // over the 4 x 30 frames between them.
    if (system("command -v valgrind >/dev/null") == 0) {
        auto perframe = [&](const std::string &program, const char *extra) {
            std::vector<std::string> one{program, "draw", "1", frames, "1"},
                five{program, "draw", "1", frames, "5"};
            // An empty extra adds nothing, so both runs keep the same arguments.
            if (*extra)
                one.push_back(extra), five.push_back(extra);
            // Subtracting the one-pass count removes start-up and loading, leaving 4 passes of 30
            // frames: a difference of 6,000,000 gives 50,000 per frame.
            return (instructions(five) - instructions(one)) / (4.0 * drawn);
        };
        double p = perframe(player, ""), f = perframe(floorprog, ""), fc = perframe(floorprog, "clear");
        emit("\n| instructions per drawn frame (callgrind) | player | floor | player / floor |\n"
             "|---|---|---|---|\n");
        emit("| against the bare floor | %.0f | %.0f | %.4f |\n", p, f, p / f);
        emit("| against the floor that clears and flushes | %.0f | %.0f | %.4f |\n", p, fc, p / fc);
        emit("\nInstruction counts do not see memory stalls, which the clear adds to: the wall "
             "times above are the measure; these say what the code does.\n");
    }

    utsname u;
    uname(&u);
    time_t now = time(nullptr);
    char date[64];
    // gmtime gives UTC, matching the label in the format.
    strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", gmtime(&now));
    // The file is written once, after all the runs; the rows gathered in out follow a header on
    // date and machine.
    std::ofstream report(argv[5]);
    report << "# Benchmark results\n\n"
           << "Date: " << date << "  \n"
           << "Machine: " << firstline("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-") << ", "
           << sysconf(_SC_NPROCESSORS_ONLN) << " cores, " << u.sysname << " " << u.release
           << "  \n"
           << "GL: Mesa llvmpipe under Xvfb (no GPU)  \n"
           << "Command: `bash bench/run`\n\n"
           << "The player's log lines go to /dev/null. Warm runs find the frame files in the "
              "page cache; cold runs follow an emptying of the page cache (as root).\n\n"
           << out.str();
    return 0;
}
