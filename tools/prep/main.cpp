// kinoreel-prep: turns pictures, picture streams, numbered sequences and
// videos into frame files the player reads, ROOT.N.ppm with the
// single-space header, and can play them at once. This file holds the
// options and -p; the run itself is in run.cpp.
//   kinoreel-prep [-o ROOT] [-s FIRST] [-f] [-l] [-e STOPS] [-z WxH]
//                 [-r FPS] [-R HZ] [-j JOBS] [-p PASSES] [-v] INPUT...
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>


#include <algorithm>
#include <cctype>
#include <cmath>
#include <numeric>

#include "display.h"
#include "prep.h"

namespace {

const char *const kUsage =
    "usage: kinoreel-prep [-o ROOT] [-s FIRST] [-f] [-l] [-e STOPS] [-z WxH]\n"
    "                     [-r FPS] [-R HZ] [-j JOBS] [-p PASSES] [-v] INPUT...";

// --help: the usage, one line per option, then the rules a user trips on.
const char *const kHelp =
    "Turns pictures, numbered sequences and videos into frames ROOT.N.ppm that\n"
    "kinoreel plays, and prints the kinoreel command that plays them.\n"
    "\n"
    "  -o ROOT     write ROOT.N.ppm (default: frame; with -p, a temporary folder)\n"
    "  -s FIRST    number the first frame FIRST (default: 1)\n"
    "  -f          replace frame files that exist already\n"
    "  -l          keep linear floating-point pictures (EXR, PFM) linear, not sRGB\n"
    "  -e STOPS    expose floating-point pictures (EXR, PFM) STOPS stops brighter\n"
    "              (negative: darker) first; other inputs are refused\n"
    "  -z WxH      scale pictures larger than WxH down to fit inside it; -z 1 keeps\n"
    "              every pixel (default: with -p, the screen's size; else 1)\n"
    "  -r FPS      pictures a second: each picture repeated for the swaps of its time\n"
    "              on a display at -R HZ (default: as fast as buffer swaps allow)\n"
    "  -R HZ       the display's refresh rate for -r (default: as XRandR reports it,\n"
    "              60 where it reports none)\n"
    "  -j JOBS     decode JOBS pictures at a time (default: one per core)\n"
    "  -p PASSES   play the frames with kinoreel, PASSES times over, once written\n"
    "  -v          with -p, show the player's whole log instead of one closing line\n"
    "  --help      show this help and end\n"
    "  --version   show the version and end\n"
    "\n"
    "INPUT is a picture or video file, - for standard input, or a numbered-sequence\n"
    "pattern: %d, %04d or #### in the file name, read in numeric order.\n"
    "Every picture must have the size of the first.\n"
    "Existing frame files and inputs still to be read are never overwritten.\n"
    "See man kinoreel-prep for every rule and message.\n";

// Whether descriptor fd was closed when the program started; it then
// stands open on /dev/null, so that no file opened later takes its number.
bool reopenclosed(int fd)
{
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
        return false;
    int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null != fd)
        _exit(1);
    return true;
}

// Where the player is: beside this program, else on PATH; empty when it is
// in neither place.
std::string playerpath()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string path(self, size_t(n));
        path = path.substr(0, path.rfind('/') + 1) + "kinoreel";
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    const char *env = getenv("PATH");
    std::string dirs = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string path = (dir.empty() ? "." : dir) + "/kinoreel";
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0)
            return path;
        start = end + 1;
    }
    return "";
}

// What -p needs before anything is converted: the player, and a display
// for its window. A long conversion must not end in "failed to open display".
std::string checkplaying(Monitor &screen)
{
    std::string program = playerpath();
    if (program.empty()) {
        fprintf(stderr, "kinoreel-prep: kinoreel: not found beside kinoreel-prep or on PATH; -p "
                        "needs it\n");
        exit(127);
    }
    const char *name = getenv("DISPLAY");
    if (!lookatdisplay(screen))
        fail(name == nullptr ? std::string("no display to play on (DISPLAY is not set); -p needs one")
             : *name == '\0' ? std::string("no display to play on (DISPLAY is empty); -p needs one")
                             : "cannot open display " + shellword(name) + "; -p needs one");
    return program;
}

// The longest line of the player's log passed on: a player's line is
// short, and one that is not must not take this run's memory with it.
const size_t kLongestLine = 4096;

// The next line of in, without its line feed, cut after kLongestLine
// bytes (the rest of it read and dropped); false at the end.
bool readline(FILE *in, std::string &text)
{
    text.clear();
    int c;
    bool any = false;
    while ((c = getc_unlocked(in)) != EOF) {
        any = true;
        if (c == '\n')
            return true;
        if (text.size() < kLongestLine)
            text += char(c);
    }
    return any;
}

// What the player's log shows of its load: frames opened so far.
struct PlayerLog {
    long opened = 0;
    double lastline = 0;  // when its last line came: the end of its load
};

// Reads the player's log and standard error: a progress line while it
// loads (on a terminal); every other line, ERROR lines among them, passed
// on to standard error as it comes. root is the one the player was given.
void followlog(int fd, long frames, const std::string &root, PlayerLog &log)
{
    // A root with line feeds (-o) splits the player's lines that name it:
    // they are put together again, not taken for lines of their own.
    long feeds = std::count(root.begin(), root.end(), '\n');
    FILE *in = fdopen(fd, "r");
    if (in == nullptr) {
        close(fd);  // the player's writes fail rather than fill the pipe for ever
        return;
    }
    double shown = 0;
    bool terminal = isatty(2) == 1;
    std::string text;
    std::string more;
    while (readline(in, text)) {
        log.lastline = now();
        long parts = text.rfind("Reading ", 0) == 0 ? 2 * feeds
                     : text.rfind("Opening ", 0) == 0 ? feeds
                                                     : 0;
        for (long k = 0; k < parts && readline(in, more); ++k)
            text += "\n" + more;
        if (text.rfind("Opening ", 0) == 0)
            ++log.opened;
        bool loadline = text.rfind("Reading ", 0) == 0 || text.rfind("Opening ", 0) == 0 ||
                        text == "Success!" || text == "Failed" || text.rfind("Read frame ", 0) == 0;
        if (!loadline) {
            // ERROR lines, and whatever the player says on standard error.
            clearstatus();
            fprintf(stderr, "%s\n", printable(text).c_str());
        } else if (terminal && (log.opened == frames || log.lastline - shown >= 0.1)) {
            shown = log.lastline;
            showstatus("kinoreel-prep: kinoreel loading frame " + std::to_string(log.opened) +
                       " of " + std::to_string(frames));
        }
    }
    fclose(in);
    clearstatus();
}

// Runs the player on the frames and ends with its status. In a folder of
// its own, it runs there, so that its window title is the bare root. Its
// log comes here and ends in one line on how fast it played, unless
// verbose hands it the terminal.
[[noreturn]] void play(const std::string &program, const std::string &folder,
                       const std::string &root, long first, long last, long passes, bool verbose)
{
    fflush(stdout);
    int logpipe[2] = {-1, -1};
    if (!verbose && pipe2(logpipe, O_CLOEXEC) != 0)
        fail(std::string("cannot run kinoreel: ") + strerror(errno));
    // No signal between the fork and the recording of the player's pid:
    // the handler could not end a player it does not know of.
    sigset_t oldmask;
    blockcleanedsignals(oldmask);
    pid_t pid = fork();
    if (pid < 0)
        fail(std::string("cannot run kinoreel: ") + strerror(errno));
    if (pid == 0) {
        startdispositions();
        sigprocmask(SIG_SETMASK, &oldmask, nullptr);
        // Both streams in one pipe keep the player's lines in their order.
        if (!verbose && (dup2(logpipe[1], 1) != 1 || dup2(logpipe[1], 2) != 2))
            _exit(127);
        if (!folder.empty() && chdir(folder.c_str()) != 0) {
            fprintf(stderr, "kinoreel-prep: %s: %s\n", printable(folder).c_str(), strerror(errno));
            _exit(127);
        }
        std::string a = std::to_string(first), b = std::to_string(last), c = std::to_string(passes);
        char *argv[] = {const_cast<char *>("kinoreel"), const_cast<char *>(root.c_str()),
                        a.data(), b.data(), c.data(), nullptr};
        execv(program.c_str(), argv);
        fprintf(stderr, "kinoreel-prep: cannot run %s: %s\n", printable(program).c_str(),
                strerror(errno));
        _exit(127);
    }
    setplayer(pid);
    sigprocmask(SIG_SETMASK, &oldmask, nullptr);
    PlayerLog log;
    if (!verbose) {
        close(logpipe[1]);
        followlog(logpipe[0], last - first + 1, root, log);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    double end = now();
    setplayer(0);
    removefolder();
    if (WIFSIGNALED(status)) {
        // Ended by the player's signal, unless it is one this run ignores.
        if (!ignoredfromstart(WTERMSIG(status))) {
            signal(WTERMSIG(status), SIG_DFL);
            raise(WTERMSIG(status));
        }
        _exit(128 + WTERMSIG(status));
    }
    if (!verbose && WEXITSTATUS(status) == 0 && log.lastline > 0) {
        long long frames = (long long)(last - first + 1) * passes;
        double seconds = std::max(end - log.lastline, 1e-6);
        printf("Played %lld frame%s (%ld x %ld pass%s) in %.2f s: %.0f frames per second\n", frames,
               frames == 1 ? "" : "s", last - first + 1, passes, passes == 1 ? "" : "es", seconds,
               double(frames) / seconds);
        if (fflush(stdout) != 0 || ferror(stdout))
            fail("standard output: " + std::string(strerror(errno)));
    }
    exit(WEXITSTATUS(status));
}

long number(const char *option, const char *text, long least, const char *what)
{
    char *end;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || value < least || value > INT_MAX)
        fail(std::string(option) + " " + shellword(text) + ": not " + what);
    return value;
}

// A decimal without sign or exponent ("24", "23.976", ".5") as num / den,
// at most 1000 with six decimals: rates and stops, exact, so that a cadence
// falls on whole swaps where it should.
bool decimal(const char *text, long long &num, long long &den)
{
    num = 0, den = 1;
    bool digits = false, point = false;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c == '.' && !point) {
            point = true;
            continue;
        }
        if (*c < '0' || *c > '9' || (point && den == 1000000) || num > 1000000000000LL)
            return false;
        digits = true;
        num = num * 10 + (*c - '0');
        if (point)
            den *= 10;
    }
    return digits && num <= 1000 * den;
}

// A rate as it is said: up to three decimals, no trailing zeros.
std::string ratetext(long long num, long long den)
{
    char text[32];
    snprintf(text, sizeof text, "%.3f", double(num) / double(den));
    std::string out = text;
    out.erase(out.find_last_not_of('0') + 1);
    if (out.back() == '.')
        out.pop_back();
    return out;
}

// -z: "WxH", or "1" for no scaling (width 0).
void fitbox(const char *text, int &width, int &height)
{
    width = height = 0;
    if (strcmp(text, "1") == 0)
        return;
    char *end;
    errno = 0;
    long w = isdigit((unsigned char)text[0]) ? strtol(text, &end, 10) : 0;
    long h = 0;
    if (w > 0 && errno == 0 && *end == 'x' && isdigit((unsigned char)end[1])) {
        const char *at = end + 1;
        h = strtol(at, &end, 10);
    }
    if (w < 1 || h < 1 || w > INT_MAX || h > INT_MAX || errno != 0 || *end != '\0')
        fail("-z " + shellword(text) +
             ": not a size to fit pictures in (WxH, such as 1920x1080, or 1 to keep every pixel)");
    width = int(w), height = int(h);
}

// -r: each picture shown for R / FPS swaps, R the display's rate; where
// the display reports none (Xvfb, no display) or one beyond what -R takes,
// the rate of most, 60.
void pace(RunOptions &options, const char *fps, long long fpsnum, long long fpsden,
          Monitor screen)
{
    if (screen.ratenum == 0 || screen.ratenum > 1000 * screen.rateden)
        screen.ratenum = 60, screen.rateden = 1;
    // Each picture is shown for one swap at least.
    if ((__int128)fpsnum * screen.rateden > (__int128)screen.ratenum * fpsden)
        fail("-r " + shellword(fps) + ": more pictures a second than a display at " +
             ratetext(screen.ratenum, screen.rateden) + " Hz shows (-R sets its rate)");
    options.swapsnum = screen.ratenum * fpsden;
    options.swapsden = screen.rateden * fpsnum;
    long long g = std::gcd(options.swapsnum, options.swapsden);
    options.swapsnum /= g, options.swapsden /= g;
    options.cadence = ratetext(fpsnum, fpsden) + " fps on a display at " +
                      ratetext(screen.ratenum, screen.rateden) + " Hz";
}

}  // namespace

int main(int argc, char **argv)
{
    bool closed[3];
    for (int fd = 0; fd < 3; ++fd)
        closed[fd] = reopenclosed(fd);

    std::string root;
    long first = 1, passes = 0;
    int fitwidth = 0, fitheight = 0;
    bool fitgiven = false;
    const char *fps = nullptr;  // -r as given, for its messages
    long long fpsnum = 0, fpsden = 1, hznum = 0, hzden = 1;
    bool force = false, rootgiven = false, verbose = false;
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    long jobs = cores > 0 ? std::min(cores, long(INT_MAX)) : 1;
    int opt;
    opterr = 0;  // the usage line says it all
    static const option longoptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    while ((opt = getopt_long(argc, argv, "o:s:fle:z:r:R:j:p:v", longoptions, nullptr)) != -1) {
        // What is owed on standard output cannot go to a closed one.
        if ((opt == 'h' || opt == 'V') && closed[1])
            fail("standard output: " + std::string(strerror(EBADF)));
        if (opt == 'h') {
            printf("%s\n\n%s", kUsage, kHelp);
            return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
        }
        if (opt == 'V') {
            printf("kinoreel-prep %s\n", KINOREEL_VERSION);
            return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
        }
        if (opt == 'o') {
            root = optarg;
            rootgiven = true;
        } else if (opt == 's')
            first = number("-s", optarg, INT_MIN, "a frame number");
        else if (opt == 'f')
            force = true;
        else if (opt == 'l')
            keeplinear = true;
        else if (opt == 'e') {
            long long num, den;
            const char *magnitude = optarg + (optarg[0] == '-' || optarg[0] == '+');
            if (!decimal(magnitude, num, den) || num > 100 * den)
                fail("-e " + shellword(optarg) +
                     ": not a number of stops (a decimal from -100 to 100)");
            double stops = double(num) / double(den) * (optarg[0] == '-' ? -1 : 1);
            exposing = true;
            exposuregain = float(exp2(stops));
        } else if (opt == 'z') {
            fitbox(optarg, fitwidth, fitheight);
            fitgiven = true;
        } else if (opt == 'r') {
            fps = optarg;
            if (!decimal(optarg, fpsnum, fpsden) || fpsnum == 0)
                fail("-r " + shellword(optarg) +
                     ": not a number of pictures a second (a decimal above 0)");
        } else if (opt == 'R') {
            if (!decimal(optarg, hznum, hzden) || hznum == 0)
                fail("-R " + shellword(optarg) +
                     ": not a refresh rate (a decimal above 0, at most 1000)");
        }
        else if (opt == 'v')
            verbose = true;
        else if (opt == 'j')
            jobs = number("-j", optarg, 1, "a number of pictures decoded at a time (1 or more)");
        else if (opt == 'p')
            passes = number("-p", optarg, 1, "a number of passes (1 or more)");
        else {
            fprintf(stderr, "%s\n", kUsage);
            return 1;
        }
    }
    if (optind == argc || (rootgiven && root.empty())) {
        fprintf(stderr, "%s\n", kUsage);
        return 1;
    }
    // "dir/" would give hidden frames dir/.1.ppm.
    if (rootgiven && root.back() == '/')
        fail("-o " + root + ": a root names frames, not only their folder (say " + root +
             "frame)");
    // The closing line of -p is owed there: said before any work.
    if (passes > 0 && !verbose && closed[1])
        fail("standard output: " + std::string(strerror(EBADF)));
    std::string program;
    Monitor screen;
    if (passes > 0) {
        program = checkplaying(screen);
    } else if (fps != nullptr && hznum == 0) {
        // The frames are for this display, most likely: its rate, if any.
        lookatdisplay(screen);
    }
    RunOptions options;
    // With -p the pictures fit the screen unless -z says otherwise.
    if (fitgiven) {
        options.fitwidth = fitwidth, options.fitheight = fitheight;
    } else if (passes > 0) {
        options.fitwidth = screen.width, options.fitheight = screen.height;
        options.fitscreen = true;
    }
    if (fps != nullptr) {
        if (hznum > 0)
            screen.ratenum = hznum, screen.rateden = hzden;
        pace(options, fps, fpsnum, fpsden, screen);
    }
    std::vector<std::string> args(argv + optind, argv + argc);
    std::vector<Input> inputs = expandinputs(args);

    // With -p and no -o the frames go into a temporary folder, named after
    // the first input, that goes when the player ends.
    std::string folder;
    bool ownfolder = passes > 0 && !rootgiven;
    if (ownfolder) {
        const char *tmp = getenv("TMPDIR");
        std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
        std::string pattern = base + "/kinoreel-prep-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            fail("cannot create a folder in " + base + ": " + strerror(errno));
        folder = pattern;
        setremovedfolder(folder);
        root = rootfromname(args);
    } else if (root.empty()) {
        root = "frame";
    }
    std::string outroot = ownfolder ? folder + "/" + root : root;
    cleanuponsignal();
    if (!ownfolder)
        makefolder(root);

    options.outroot = outroot;
    options.first = first;
    options.force = force;
    options.stdinclosed = closed[0];
    options.playmemory = passes > 0 ? memoryavailable() : -1;
    options.jobs = int(jobs);
    long long next = convertinputs(inputs, options);

    if (passes > 0)
        play(program, folder, ownfolder ? root : outroot, first, long(next - 1), passes, verbose);
    if (closed[1])
        fail("standard output: " + std::string(strerror(EBADF)));
    printf("kinoreel %s %ld %lld 1\n", shellword(root).c_str(), first, next - 1);
    if (fflush(stdout) != 0 || ferror(stdout))
        fail("standard output: " + std::string(strerror(errno)));
    return 0;
}
