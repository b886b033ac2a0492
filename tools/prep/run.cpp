// The run: every picture of every input, in order, written as a frame.
// Worker threads decode the inputs side by side, several at a time, and
// hand their pictures over; one writer, this thread, writes them strictly
// in order, so that everything a user sees is as if one picture were
// decoded after the other.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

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
    long long frames;
    long long total;  // the frames to write, while known: 0 once it is not
    double start;     // of the run
    double seconds, duration, last;
};
Progress progress;

void showprogress(bool force)
{
    if (!progress.shown || (!force && now() - progress.last < 0.1))
        return;
    progress.last = now();
    std::string text = "kinoreel-prep: " + std::to_string(progress.frames);
    if (progress.total > 0)
        text += " of " + std::to_string(progress.total) + " frame" + (progress.total == 1 ? "" : "s");
    else
        text += std::string(" frame") + (progress.frames == 1 ? "" : "s");
    text += " written";
    char more[64] = "";
    double elapsed = progress.last - progress.start;
    // The time left at the rate so far, once there is a rate to speak of;
    // whole seconds up, never "0 s" while frames are left.
    if (progress.total > progress.frames && elapsed >= 1 && progress.frames > 0)
        snprintf(more, sizeof more, ", %.0f s left",
                 std::ceil(elapsed / double(progress.frames) *
                           double(progress.total - progress.frames)));
    else if (progress.seconds > 0 && progress.duration > 0)
        snprintf(more, sizeof more, ", %.1f s of %.1f s", progress.seconds, progress.duration);
    else if (progress.seconds > 0)
        snprintf(more, sizeof more, ", %.1f s", progress.seconds);
    showstatus(text + more);
}

// A decoded picture waiting for the writer.
struct Decoded {
    Picture picture;
    long position;             // in its input, from 1
    double seconds, duration;  // of a video, for the progress line
};

// What the workers made of one input so far.
struct Slot {
    std::deque<Decoded> ready;
    bool finished = false;
    std::string error;  // once finished: the message that ends the run, or empty
};

// Shared by the workers and the writer, under one lock.
struct Pool {
    std::mutex lock;
    std::condition_variable changed;
    const std::vector<Input> *inputs = nullptr;
    std::vector<Slot> slots;
    size_t taken = 0;    // inputs handed to workers so far, in order
    size_t head = 0;     // the input whose pictures the writer writes
    size_t waiting = 0;  // decoded pictures held, in every slot
    size_t limit = 0;    // of those, at most this many for inputs after head
    size_t failed = SIZE_MAX;  // the first input known to fail: none after it starts
    bool stdinbusy = false;    // standard input is read by one input at a time
    bool stdinclosed = false;
    int decoderthreads = 0;
    bool stop = false;
    std::vector<std::thread> workers;
    std::vector<std::vector<unsigned char>> spares;  // written pictures' memory
};
Pool pool;
std::atomic<bool> running{false};

// What the frames written so far must share, and how many the player holds.
struct Sequence {
    RunOptions options;
    long long picture = 0;  // the next picture's place in time, gaps counted
    long long next;         // the number of the next frame
    long long pictures = 0; // written
    int width = 0, height = 0;  // as decoded
    std::string sizefrom;
    const PendingInputs *pending;
};
Sequence seq;

// The swap, from the first frame's, that picture k of the sequence is first
// shown at: floor(k x R / FPS) with -r, else k. Past any frame number.
long long frameof(long long k)
{
    unsigned __int128 swap = (unsigned __int128)k * (unsigned long long)seq.options.swapsnum /
                             (unsigned long long)seq.options.swapsden;
    return swap > ((unsigned __int128)1 << 62) ? 1LL << 62 : (long long)swap;
}

// Checks picture, position of input, against the frames before it and the
// player's limits, and writes it as the next frame, and as many more as it
// is shown for with -r.
void writepicture(const Input &input, const Picture &picture, long position)
{
    std::string where = input.name + ": picture " + std::to_string(position);
    // The size as decoded is the one a sequence shares: pictures of one
    // size are scaled alike.
    int w = picture.decodedwidth, h = picture.decodedheight;
    if (seq.width == 0) {
        seq.width = w, seq.height = h;
        seq.sizefrom = where;
        if (seq.options.fitscreen && (picture.width != w || picture.height != h))
            warn(std::to_string(w) + "x" + std::to_string(h) + " scaled to " +
                 std::to_string(picture.width) + "x" + std::to_string(picture.height) +
                 " to fit the screen (-z 1 keeps every pixel)");
    } else if (w != seq.width || h != seq.height) {
        fail(where + " is " + std::to_string(w) + "x" + std::to_string(h) + ", but " +
             seq.sizefrom + " is " + std::to_string(seq.width) + "x" + std::to_string(seq.height) +
             "; the frames of a sequence share one size");
    }
    // Known no more: this input holds more than one picture, or is a video.
    if (position > 1 || progress.seconds > 0 || progress.duration > 0)
        progress.total = 0;
    long long from = seq.options.first + frameof(seq.picture);
    long long end = seq.options.first + frameof(seq.picture + 1);
    if (end - 1 > INT_MAX)
        fail(where + ": frame number beyond 2147483647");
    // The player takes no more than the memory the system has available:
    // frames beyond it would only be refused there. A repeat takes as much
    // as any frame.
    long long frames = end - seq.options.first;
    __int128 bytes = (__int128)frames * picture.width * picture.height * 3;
    if (seq.options.playmemory >= 0 && bytes > seq.options.playmemory)
        fail(where + ": more frames than kinoreel can hold: " + std::to_string(frames) +
             " frames of " + std::to_string(picture.width) + "x" + std::to_string(picture.height) +
             " need " + std::to_string((long long)bytes) + " bytes, and the system has " +
             std::to_string(seq.options.playmemory) + " bytes available");
    std::string name = seq.options.outroot + "." + std::to_string(from) + ".ppm";
    writeframe(name, picture, seq.options.force, *seq.pending);
    for (long long n = from; n < end; ++n) {
        if (n > from)
            repeatframe(name, seq.options.outroot + "." + std::to_string(n) + ".ppm", picture,
                        seq.options.force, *seq.pending);
        ++progress.frames;
        showprogress(false);
    }
    seq.next = end;
    ++seq.picture;
    ++seq.pictures;
}

// Hands a picture of input i to the writer, waiting while the writer has
// enough: two of the input it writes, and two a worker for the others.
// False when the run is over.
bool handover(size_t i, Picture &picture, long position, double seconds, double duration)
{
    // Scaled here, in the worker, side by side with the others.
    fitpicture(picture, seq.options.fitwidth, seq.options.fitheight);
    if (pool.workers.empty()) {  // one input, or -j 1: written as it comes
        progress.seconds = seconds;
        progress.duration = duration;
        writepicture((*pool.inputs)[i], picture, position);
        return true;
    }
    std::unique_lock<std::mutex> lock(pool.lock);
    Slot &slot = pool.slots[i];
    pool.changed.wait(lock, [&] {
        return pool.stop || (slot.ready.size() < 2 && (i == pool.head || pool.waiting < pool.limit));
    });
    if (pool.stop)
        return false;
    slot.ready.push_back(Decoded{std::move(picture), position, seconds, duration});
    ++pool.waiting;
    // A written picture's memory, already the size of the next one in a
    // sequence, spares the decoder fresh pages to fault in and clear.
    if (!pool.spares.empty()) {
        picture.rgb.swap(pool.spares.back());
        pool.spares.pop_back();
    }
    pool.changed.notify_all();
    return true;
}

// Opens input i for reading; nullptr with error set when it cannot be.
FILE *openinput(const Input &input, std::string &error)
{
    if (input.path.empty()) {
        if (pool.stdinclosed)
            error = "standard input: " + std::string(strerror(EBADF)) + " (it is closed)";
        return pool.stdinclosed ? nullptr : stdin;
    }
    int fd = open(input.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = input.name + ": " + strerror(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        error = input.name + ": " + strerror(EISDIR);
        return nullptr;
    }
    FILE *file = fdopen(fd, "rb");
    if (file == nullptr) {
        error = input.name + ": " + strerror(errno);
        close(fd);
    }
    return file;
}

// Every picture of a stream of netpbm pictures.
bool readnetpbm(size_t i, FILE *file, std::string &error)
{
    const Input &input = (*pool.inputs)[i];
    struct stat st;
    bool regular = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
    Picture picture;
    long position = 0;
    PnmResult result;
    for (;;) {
        long long left = regular ? (long long)st.st_size - (long long)ftello(file) : -1;
        if ((result = readpicture(file, left, picture, error)) != PnmPicture)
            break;
        if (!handover(i, picture, ++position, 0, 0))
            return false;
    }
    if (result == PnmError) {
        error = input.name + ": picture " + std::to_string(position + 1) + ": " + error;
        return false;
    }
    if (position == 0) {
        error = input.name + ": no picture";
        return false;
    }
    return true;
}

// Decodes every picture of input i, handing each over; false with the
// message that ends the run.
bool readinput(size_t i, std::string &error)
{
    const Input &input = (*pool.inputs)[i];
    FILE *file = openinput(input, error);
    if (file == nullptr)
        return false;
    // The first two bytes tell netpbm from the rest.
    int c = getc(file), second = EOF;
    if (c == 'P')
        second = getc(file);
    bool ok = true;
    if ((c == EOF || second == EOF) && ferror(file)) {
        error = input.name + ": " + strerror(errno);
        ok = false;
    } else {
        if (second != EOF)
            ungetc(second, file);
        if (c != EOF)
            ungetc(c, file);
        if (looksnetpbm(c, second) && exposing) {
            error = input.name + ": " + kNotFloatingPoint;
            ok = false;
        } else if (looksnetpbm(c, second)) {
            ok = readnetpbm(i, file, error);
        } else {
            double seconds = 0, duration = 0;
            auto sink = [&](Picture &picture, long position) {
                return handover(i, picture, position, seconds, duration);
            };
            auto progress = [&](double s, double d) { seconds = s, duration = d; };
            if (!(ok = decodemedia(file, input, pool.decoderthreads, sink, progress, error)))
                error = input.name + ": " + error;
        }
    }
    if (file != stdin)
        fclose(file);
    return ok;
}

// A worker: takes the next input, decodes it, and goes on to the next.
void work()
{
    for (;;) {
        size_t i;
        bool fromstdin;
        {
            std::unique_lock<std::mutex> lock(pool.lock);
            if (pool.stop || pool.taken >= pool.slots.size() || pool.taken > pool.failed)
                return;
            i = pool.taken++;
            // Read one after the other, as each leaves the stream where the
            // next begins.
            fromstdin = (*pool.inputs)[i].path.empty();
            pool.changed.wait(lock, [&] { return pool.stop || !fromstdin || !pool.stdinbusy; });
            if (pool.stop)
                return;
            pool.stdinbusy = pool.stdinbusy || fromstdin;
        }
        std::string error;
        bool ok;
        try {
            ok = readinput(i, error);
        } catch (const std::bad_alloc &) {
            error = (*pool.inputs)[i].name + ": not enough memory";
            ok = false;
        }
        std::lock_guard<std::mutex> lock(pool.lock);
        Slot &slot = pool.slots[i];
        slot.finished = true;
        if (!ok) {
            slot.error = error;
            pool.failed = std::min(pool.failed, i);
        }
        if (fromstdin)
            pool.stdinbusy = false;
        pool.changed.notify_all();
    }
}

void stoppool()
{
    {
        std::lock_guard<std::mutex> lock(pool.lock);
        pool.stop = true;
        pool.changed.notify_all();
    }
    for (std::thread &t : pool.workers)
        t.join();
    pool.workers.clear();
    running = false;
}

// Starts up to jobs workers for inputs, never more than there are inputs;
// with one, this thread decodes as it writes, one picture at a time. The
// signals that clean up are blocked in them (and in the decoders'
// threads they start), so that only the writer's thread takes them.
void startpool(const std::vector<Input> &inputs, bool stdinclosed, int jobs)
{
    size_t count = std::min(size_t(jobs), inputs.size());
    pool.inputs = &inputs;
    pool.slots.assign(inputs.size(), Slot());
    pool.limit = 2 * count;
    pool.stdinclosed = stdinclosed;
    // Pictures decoded side by side need no threads within one picture.
    pool.decoderthreads = count > 1 ? 1 : 0;
    if (count <= 1)
        return;
    sigset_t old;
    blockcleanedsignals(old);
    {
        // No worker takes an input before all have started.
        std::lock_guard<std::mutex> lock(pool.lock);
        for (size_t k = 0; k < count; ++k) {
            try {
                pool.workers.emplace_back(work);
            } catch (const std::system_error &) {
                break;
            }
        }
        pool.stop = pool.workers.size() < 2;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (pool.stop) {
        // Too few threads: this one decodes, as with -j 1.
        stoppool();
        pool.stop = false;
        pool.decoderthreads = 0;
        return;
    }
    running = true;
}

// The next picture of input i, in order: false when the input has no more.
// The input's error, once its pictures before it are written, ends the run.
bool nextpicture(size_t i, Decoded &out)
{
    if (pool.workers.empty()) {
        std::string error;
        if (!readinput(i, error))
            fail(error);
        return false;
    }
    std::unique_lock<std::mutex> lock(pool.lock);
    if (pool.head != i) {
        pool.head = i;
        pool.changed.notify_all();
    }
    Slot &slot = pool.slots[i];
    pool.changed.wait(lock, [&] { return !slot.ready.empty() || slot.finished; });
    if (slot.ready.empty()) {
        if (slot.error.empty())
            return false;
        std::string error = slot.error;
        lock.unlock();
        fail(error);
    }
    out = std::move(slot.ready.front());
    slot.ready.pop_front();
    --pool.waiting;
    pool.changed.notify_all();
    return true;
}

// With -e, every input that can be looked at before it is read must be
// a floating-point picture: refused before any frame is written. Standard
// input, a FIFO or a device is seen only once it is read: what is read
// of it now would be lost to the decoder.
void checkexposable(const std::vector<Input> &inputs)
{
    for (const Input &input : inputs) {
        struct stat st;
        if (input.path.empty() || stat(input.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        std::string error;
        FILE *file = openinput(input, error);
        if (file == nullptr)
            fail(error);
        unsigned char head[4];
        size_t got = fread(head, 1, sizeof head, file);
        bool readerror = ferror(file);
        int saved = errno;
        fclose(file);
        if (readerror)
            fail(input.name + ": " + strerror(saved));
        if (!floatingpoint(head, got))
            fail(input.name + ": " + kNotFloatingPoint);
    }
}

}  // namespace

bool workersrunning()
{
    return running;
}

long long convertinputs(const std::vector<Input> &inputs, const RunOptions &options)
{
    progress.shown = isatty(2) == 1;
    progress.start = now();
    seq.options = options;
    seq.next = options.first;
    std::string current;  // the input being written, for a failed allocation
    try {
        if (exposing)
            checkexposable(inputs);
        PendingInputs pending = pendinginputs(inputs);
        seq.pending = &pending;
        // Before anything is written: a file at a gap's number, counting a
        // picture an input as stills have, stops the run (or goes, with
        // -f). Later numbers are checked again as they come. While each
        // input holds one picture, that is also how many frames are to come.
        FramesThere there = framesthere(options.outroot);
        long long guess = 0;
        progress.total = 0;
        for (const Input &input : inputs) {
            long long from = frameof(guess), to = frameof(guess + input.skip);
            cleargaps(there, options.first + from, to - from, options.force, pending);
            guess += input.skip + 1;
            progress.total += frameof(guess) - to;
        }
        if (inputs.size() < 2)
            progress.total = 0;  // one input: a video, or a stream, as likely as not
        startpool(inputs, options.stdinclosed, options.jobs);
        for (size_t i = 0; i < inputs.size(); ++i) {
            const Input &input = inputs[i];
            current = input.name;
            long long from = frameof(seq.picture), to = frameof(seq.picture + input.skip);
            cleargaps(there, options.first + from, to - from, options.force, pending);
            seq.picture += input.skip;
            seq.next = options.first + to;
            takeinput(pending, input);
            Decoded d;
            while (nextpicture(i, d)) {
                progress.seconds = d.seconds;
                progress.duration = d.duration;
                writepicture(input, d.picture, d.position);
                std::lock_guard<std::mutex> lock(pool.lock);
                if (pool.spares.size() < pool.workers.size())
                    pool.spares.push_back(std::move(d.picture.rgb));
            }
            // Forced once, at the very end: many small inputs must not
            // rewrite the line more than ten times a second.
            showprogress(i + 1 == inputs.size());
            progress.seconds = progress.duration = 0;
        }
        stoppool();
    } catch (const std::bad_alloc &) {
        fail(current + ": not enough memory");
    }
    clearstatus();
    if (!options.cadence.empty())
        warn(options.cadence + ": " + std::to_string(seq.pictures) + " picture" +
             (seq.pictures == 1 ? "" : "s") + " as " + std::to_string(seq.next - options.first) +
             " frame" + (seq.next - options.first == 1 ? "" : "s"));
    return seq.next;
}
