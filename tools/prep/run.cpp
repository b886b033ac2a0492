// The run: every picture of every input, in order, written as a frame.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "prep.h"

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

// One status line rewritten in place, at most ten times a second, when
// standard error is a terminal.
struct Progress {
    bool shown;
    long frames;
    double seconds, duration, last;
};
Progress progress;

void showprogress(bool force)
{
    if (!progress.shown || (!force && now() - progress.last < 0.1))
        return;
    progress.last = now();
    char video[64] = "";
    if (progress.seconds > 0 && progress.duration > 0)
        snprintf(video, sizeof video, ", %.1f s of %.1f s", progress.seconds, progress.duration);
    else if (progress.seconds > 0)
        snprintf(video, sizeof video, ", %.1f s", progress.seconds);
    showstatus("kinoreel-prep: " + std::to_string(progress.frames) + " frame" +
               (progress.frames == 1 ? "" : "s") + " written" + video);
}

}  // namespace

long long convertinputs(const std::vector<Input> &inputs, const std::string &outroot, long first,
                        bool force, bool stdinclosed, long long playmemory)
{
    progress.shown = isatty(2) == 1;
    long long next = first;
    int width = 0, height = 0;
    std::string sizefrom;
    std::string current;  // the input being read, for a failed allocation
    try {
        PendingInputs pending = pendinginputs(inputs);
        // Before anything is written: a file at a gap's number, counting a
        // picture an input as stills have, stops the run (or goes, with -f).
        // Later numbers are checked again as they come.
        long long guess = first;
        for (const Input &input : inputs) {
            for (long long k = 0; k < input.skip && guess + k <= INT_MAX; ++k)
                cleargap(outroot + "." + std::to_string(guess + k) + ".ppm", force, pending);
            guess += input.skip + 1;
        }
        for (size_t i = 0; i < inputs.size(); ++i) {
            const Input &input = inputs[i];
            current = input.name;
            for (long long k = 0; k < input.skip && next + k <= INT_MAX; ++k)
                cleargap(outroot + "." + std::to_string(next + k) + ".ppm", force, pending);
            next += input.skip;
            takeinput(pending, input);
            FILE *file = stdin;
            if (input.path.empty()) {
                if (stdinclosed)
                    fail("standard input: " + std::string(strerror(EBADF)) + " (it is closed)");
            } else {
                int fd = open(input.path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0)
                    fail(input.name + ": " + strerror(errno));
                struct stat st;
                if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
                    fail(input.name + ": " + strerror(EISDIR));
                file = fdopen(fd, "rb");
                if (file == nullptr)
                    fail(input.name + ": " + strerror(errno));
            }
            auto sink = [&](const Picture &picture, long position) {
                std::string where = input.name + ": picture " + std::to_string(position);
                if (width == 0) {
                    width = picture.width, height = picture.height;
                    sizefrom = where;
                } else if (picture.width != width || picture.height != height) {
                    fail(where + " is " + std::to_string(picture.width) + "x" +
                         std::to_string(picture.height) + ", but " + sizefrom + " is " +
                         std::to_string(width) + "x" + std::to_string(height) +
                         "; the frames of a sequence share one size");
                }
                if (next > INT_MAX)
                    fail(where + ": frame number beyond 2147483647");
                // The player takes no more than the memory the system has
                // available: frames beyond it would only be refused there.
                long long bytes = (next - first + 1) * (long long)width * height * 3;
                if (playmemory >= 0 && bytes > playmemory)
                    fail(where + ": more frames than kinoreel can hold: " +
                         std::to_string(next - first + 1) + " frames of " + std::to_string(width) +
                         "x" + std::to_string(height) + " need " + std::to_string(bytes) +
                         " bytes, and the system has " + std::to_string(playmemory) +
                         " bytes available");
                writeframe(outroot + "." + std::to_string(next) + ".ppm", picture, force, pending);
                ++next;
                ++progress.frames;
                showprogress(false);
            };
            auto videoprogress = [&](double seconds, double duration) {
                progress.seconds = seconds;
                progress.duration = duration;
            };

            // The first two bytes tell netpbm from the rest.
            int c = getc(file), second = EOF;
            if (c == 'P')
                second = getc(file);
            if ((c == EOF || second == EOF) && ferror(file))
                fail(input.name + ": " + strerror(errno));
            if (second != EOF)
                ungetc(second, file);
            if (c != EOF)
                ungetc(c, file);
            std::string error;
            if (looksnetpbm(c, second)) {
                struct stat st;
                bool regular = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
                Picture picture;
                long position = 0;
                PnmResult result;
                for (;;) {
                    long long left = regular ? (long long)st.st_size - (long long)ftello(file) : -1;
                    if ((result = readpicture(file, left, picture, error)) != PnmPicture)
                        break;
                    sink(picture, ++position);
                }
                if (result == PnmError)
                    fail(input.name + ": picture " + std::to_string(position + 1) + ": " + error);
                if (position == 0)
                    fail(input.name + ": no picture");
            } else if (!decodemedia(file, input, sink, videoprogress, error)) {
                fail(input.name + ": " + error);
            }
            // Forced once, at the very end: many small inputs must not
            // rewrite the line more than ten times a second.
            showprogress(i + 1 == inputs.size());
            progress.seconds = progress.duration = 0;
            if (file != stdin)
                fclose(file);
        }
    } catch (const std::bad_alloc &) {
        fail(current + ": not enough memory");
    }
    clearstatus();
    return next;
}
