// -p: the player is found (beside kinoreel-prep, else on PATH) and run on
// the frames; its log is followed, a progress line shown while it loads,
// and the run ends with one line on how fast it played and its status.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cleanup.h"
#include "messages.h"
#include "play.h"

long long memoryavailable()
{
    FILE *file = fopen("/proc/meminfo", "r");
    if (file == nullptr)
        return -1;
    long long bytes = -1, kib;
    char line[256];
    while (fgets(line, sizeof line, file) != nullptr)
        if (sscanf(line, "MemAvailable: %lld kB", &kib) == 1 && kib >= 0 &&
            kib < LLONG_MAX / 1024) {
            bytes = kib * 1024;
            break;
        }
    fclose(file);
    return bytes;
}

namespace {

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
    bool askedsync = false;  // this run set vblank_mode, not the user
};

// Mesa's word that vblank_mode is set, when this run set it.
const char *const kVblankSet = "ATTENTION: default value of option vblank_mode overridden by environment.";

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
        if (log.askedsync && text == kVblankSet) {
            // Mesa's answer to this run's own request, not the user's news.
        } else if (!loadline) {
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

// In the player's process: its signals as they were at the start, its
// log into the pipe unless verbose, then the player itself.
[[noreturn]] void execplayer(const std::string &program, const std::string &folder,
                             const std::string &root, long first, long last, long passes,
                             bool verbose, int logfd, const sigset_t &oldmask)
{
    startdispositions();
    sigprocmask(SIG_SETMASK, &oldmask, nullptr);
    // Both streams in one pipe keep the player's lines in their order.
    if (!verbose && (dup2(logfd, 1) != 1 || dup2(logfd, 2) != 2))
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

// Ends as the player ended: by its signal, unless it is one this run
// ignores; else, after the closing line where one is owed, with its status.
// With -r: where the player's swaps came faster or slower than the
// display's refresh, the cadence played at another rate: one line says so.
// The time counts the window's opening, which a short sequence feels: a
// quarter of a second more is not the display's doing.
void checkpace(long long frames, double seconds, const Pacing &pacing)
{
    double expected = double(frames) / pacing.hz, rate = double(frames) / seconds;
    if (pacing.hz <= 0 || (seconds >= 0.95 * expected && seconds <= 1.05 * expected + 0.25))
        return;
    char shown[32], played[32];
    snprintf(shown, sizeof shown, "%.0f", rate);
    snprintf(played, sizeof played, "%.1f", pacing.fps * rate / pacing.hz);
    std::string as = played;
    if (as.size() > 2 && as.compare(as.size() - 2, 2, ".0") == 0)
        as.resize(as.size() - 2);
    // Faster: the swaps did not wait for the refresh. Slower: they missed it.
    warn(std::string("the display showed ") + shown + " frames a second, not " + pacing.hztext +
         (rate > pacing.hz ? ": its swaps are not synced, so " : ": its swaps came late, so ") +
         pacing.fpstext + " fps played as " + as);
}

[[noreturn]] void endasplayer(int status, const PlayerLog &log, double end, long first, long last,
                              long passes, bool verbose, const Pacing &pacing)
{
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
        checkpace(frames, seconds, pacing);
    }
    exit(WEXITSTATUS(status));
}

}  // namespace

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

[[noreturn]] void play(const std::string &program, const std::string &folder,
                       const std::string &root, long first, long last, long passes, bool verbose,
                       const Pacing &pacing)
{
    fflush(stdout);
    PlayerLog log;
    if (pacing.hz > 0) {
        // -r's cadence holds only where each swap waits for the display's
        // refresh: the drivers are asked to (Mesa's, NVIDIA's), unless the
        // user has said otherwise.
        log.askedsync = getenv("vblank_mode") == nullptr;
        setenv("vblank_mode", "3", 0);
        setenv("__GL_SYNC_TO_VBLANK", "1", 0);
    }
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
    if (pid == 0)
        execplayer(program, folder, root, first, last, passes, verbose, logpipe[1], oldmask);
    setplayer(pid);
    sigprocmask(SIG_SETMASK, &oldmask, nullptr);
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
    endasplayer(status, log, end, first, last, passes, verbose, pacing);
}
