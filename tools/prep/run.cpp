// The run: every picture of every input, in order, written as a frame.
// Workers decode the inputs side by side (workers.cpp); this thread, the
// writer, checks each picture against the frames before it and the
// player's limits, writes it, and keeps the progress line.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <new>

#include "formats/exr.h"
#include "cache.h"
#include "messages.h"
#include "pixels/convert.h"
#include "pixels/fit.h"
#include "pixels/view.h"
#include "readinput.h"
#include "run.h"
#include "workers.h"
#include "writeframe.h"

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

// What the frames written so far must share, and how many the player holds.
struct Sequence {
    RunOptions options;
    long long picture = 0;  // the next picture's place in time, gaps counted
    long long next;         // the number of the next frame
    long long pictures = 0; // written
    int width = 0, height = 0;  // as decoded
    std::string sizefrom;
    const PendingInputs *pending;
    std::string layer, layerfrom;  // what the first EXR shows, and where
    bool viewsaid = false;
    // Frames kept for the next look (-p without -o): each input's key, ""
    // where it is not kept; the frames found kept; the frames of the input
    // written now, being kept, and what is known of them; frames reused
    // and frames converted.
    std::vector<std::string> keys;
    std::vector<Kept> found;
    std::string entry;
    Kept keeping;
    long long reused = 0, converted = 0;
};
Sequence seq;

// What an EXR shows, said for a message.
std::string shown(const std::string &layer)
{
    return layer.empty() ? "its R, G, B or Y channels" : "the layer " + layer;
}

// Every EXR of a run shows what the first one shows; and where $OCIO's
// view applies by default, one line says which, at its first picture.
void checkshown(const Picture &picture, const std::string &where)
{
    if (picture.exr && seq.layerfrom.empty()) {
        seq.layer = picture.layer;
        seq.layerfrom = where;
    } else if (picture.exr && picture.layer != seq.layer) {
        fail(where + " shows " + shown(picture.layer) + ", but " + seq.layerfrom + " shows " +
             shown(seq.layer) + "; the pictures of a run show one (-L picks one)");
    }
    if (picture.viewed && viewbydefault() && !seq.viewsaid) {
        warn("floating-point pictures shown through " + viewname() + " ($OCIO; -V and -D choose another)");
        seq.viewsaid = true;
    }
}

// The swap, from the first frame's, that picture k of the sequence is first
// shown at: floor(k x R / FPS) with -r, else k. Past any frame number.
long long frameof(long long k)
{
    unsigned __int128 swap = (unsigned __int128)k * (unsigned long long)seq.options.swapsnum /
                             (unsigned long long)seq.options.swapsden;
    return swap > ((unsigned __int128)1 << 62) ? 1LL << 62 : (long long)swap;
}

// The size as decoded is the one a sequence shares: pictures of one size
// are scaled alike.
void checksize(const Picture &picture, const std::string &where)
{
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
}

// The frames a picture takes must have numbers and fit the player's memory.
void checkroom(const Picture &picture, const std::string &where, long long end)
{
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
}

// Checks picture, position of input, against the frames before it and the
// player's limits, and writes it as the next frame (place writes the
// first), and as many more as it is shown for with -r.
void writepicture(const Input &input, const Picture &picture, long position,
                  const std::function<void(std::string &name)> &place)
{
    std::string where = input.name + ": picture " + std::to_string(position);
    checkshown(picture, where);
    checksize(picture, where);
    // Known no more: this input holds more than one picture, or is a video.
    if (position > 1 || progress.seconds > 0 || progress.duration > 0)
        progress.total = 0;
    long long from = seq.options.first + frameof(seq.picture);
    long long end = seq.options.first + frameof(seq.picture + 1);
    checkroom(picture, where, end);
    std::string name = seq.options.outroot + "." + std::to_string(from) + ".ppm";
    place(name);  // which may have moved the frames elsewhere: name is where it is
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

// Leaves the cache for the rest of the run, which goes on as without it:
// the frames move to a folder under $TMPDIR, copied there.
void leavecache(const std::string &why)
{
    warn("frames not kept for the next look: " + why);
    dropentry(seq.entry);
    seq.entry.clear();
    seq.keys.assign(seq.keys.size(), "");
    std::string old = seq.options.outroot.substr(0, seq.options.outroot.rfind('/'));
    std::string base = seq.options.outroot.substr(old.size());
    std::string folder = maketempfolder();
    for (long long n = seq.options.first; n < seq.next; ++n) {
        std::string from = old + base + "." + std::to_string(n) + ".ppm";
        if (access(from.c_str(), F_OK) != 0)
            continue;  // a gap
        std::string failure = trycopy(from, folder + base + "." + std::to_string(n) + ".ppm", false,
                                      *seq.pending);
        if (!failure.empty())
            fail(failure);
    }
    removeall(old);
    seq.options.outroot = folder + base;
}

// A decoded picture's first frame: kept for the next look where its
// input's frames are, else written as any frame.
void placedecoded(const Picture &picture, long position, std::string &name)
{
    std::string why;
    if (!seq.entry.empty()) {
        if (keepframe(seq.entry, position, picture, name, why)) {
            seq.keeping.frames.push_back(seq.entry + "/f." + std::to_string(position) + ".ppm");
            seq.keeping.width = picture.decodedwidth, seq.keeping.height = picture.decodedheight;
            seq.keeping.exr = picture.exr, seq.keeping.viewed = picture.viewed;
            seq.keeping.layer = picture.layer;
            return;
        }
        std::string folder = seq.options.outroot;
        leavecache(why);
        name = seq.options.outroot + name.substr(folder.size());
    }
    writeframe(name, picture, seq.options.force, *seq.pending);
}

// The size of a kept frame, from its header ("P6 W H 255 ").
bool framesize(const std::string &path, int &w, int &h)
{
    FILE *f = fopen(path.c_str(), "rb");
    char header[48] = {};
    bool ok = f != nullptr && fread(header, 1, sizeof header - 1, f) > 0 &&
              sscanf(header, "P6 %d %d 255 ", &w, &h) == 2;
    if (f != nullptr)
        fclose(f);
    return ok;
}

// Input i's kept frames, each written as its picture would be: linked from
// the cache, checked as the picture itself.
void writekept(const Input &input, const Kept &k)
{
    for (size_t n = 0; n < k.frames.size(); ++n) {
        Picture p;
        if (!framesize(k.frames[n], p.width, p.height))
            fail("cannot read " + k.frames[n] + ": " + strerror(errno ? errno : EIO));
        p.decodedwidth = k.width, p.decodedheight = k.height;
        p.exr = k.exr, p.viewed = k.viewed, p.layer = k.layer;
        long long before = seq.next;
        writepicture(input, p, long(n) + 1, [&](std::string &name) {
            if (link(k.frames[n].c_str(), name.c_str()) == 0)
                return;
            std::string failure = trycopy(k.frames[n], name, seq.options.force, *seq.pending);
            if (!failure.empty())
                fail(failure);
        });
        seq.reused += seq.next - before;
    }
}

// Scales a picture to fit, in the worker that decoded it, side by side
// with the others, and hands it over.
bool decodeinput(const std::vector<Input> &inputs, size_t i, int threads, const TimedSink &handover,
                 std::string &error)
{
    auto fit = [&](Picture &picture, long position, double seconds, double duration) {
        fitpicture(picture, seq.options.fitwidth, seq.options.fitheight);
        return handover(picture, position, seconds, duration);
    };
    if (!seq.found.empty() && !seq.found[i].frames.empty())
        return true;  // its frames are kept from an earlier run
    return readinput(inputs[i], seq.options.stdinclosed, threads, fit, error);
}

// With frames kept for the next look: each input's key, and the frames
// kept of it where there are.
void findkept(const std::vector<Input> &inputs)
{
    if (!seq.options.keep)
        return;
    seq.keys.assign(inputs.size(), "");
    seq.found.assign(inputs.size(), Kept());
    for (size_t i = 0; i < inputs.size(); ++i)
        if (cachekey(inputs[i], seq.options.keyoptions, seq.keys[i]))
            kept(seq.keys[i], seq.found[i]);
}

// Before anything is written: a file at a gap's number, counting a
// picture an input as stills have, stops the run (or goes, with -f).
// Later numbers are checked again as they come. While each input holds
// one picture, that is also how many frames are to come.
void clearahead(const std::vector<Input> &inputs, const FramesThere &there,
                const PendingInputs &pending)
{
    long long guess = 0;
    progress.total = 0;
    for (const Input &input : inputs) {
        long long from = frameof(guess), to = frameof(guess + input.skip);
        cleargaps(there, seq.options.first + from, to - from, seq.options.force, pending);
        guess += input.skip + 1;
        progress.total += frameof(guess) - to;
    }
    if (inputs.size() < 2)
        progress.total = 0;  // one input: a video, or a stream, as likely as not
}

// Writes input i's pictures as frames, after its gap: its kept frames, or
// its decoded pictures, kept for the next look where they can be.
void writeinputat(const std::vector<Input> &inputs, size_t i, const FramesThere &there,
                  PendingInputs &pending)
{
    const Input &input = inputs[i];
    long long from = frameof(seq.picture), to = frameof(seq.picture + input.skip);
    cleargaps(there, seq.options.first + from, to - from, seq.options.force, pending);
    seq.picture += input.skip;
    seq.next = seq.options.first + to;
    takeinput(pending, input);
    if (!seq.found.empty() && !seq.found[i].frames.empty()) {
        writekept(input, seq.found[i]);
        writeinput(i);  // nothing decoded: its worker passed it by
    } else {
        bool keep = !seq.keys.empty() && !seq.keys[i].empty();
        seq.entry = keep ? beginentry() : "";
        seq.keeping = Kept();
        long long before = seq.next;
        writeinput(i);
        seq.converted += seq.next - before;
        if (!seq.entry.empty() && !seq.keeping.frames.empty())
            keepentry(seq.entry, seq.keys[i], seq.keeping);
        else if (!seq.entry.empty())
            dropentry(seq.entry);
        seq.entry.clear();
    }
    // Forced once, at the very end: many small inputs must not
    // rewrite the line more than ten times a second.
    showprogress(i + 1 == inputs.size());
    progress.seconds = progress.duration = 0;
}

}  // namespace

long long convertinputs(const std::vector<Input> &inputs, RunOptions &options)
{
    progress.shown = isatty(2) == 1;
    progress.start = now();
    seq.options = options;
    seq.next = options.first;
    std::string current;  // the input being written, for a failed allocation
    try {
        if (floatonly != nullptr || exrlayergiven)
            lookahead(inputs);
        PendingInputs pending = pendinginputs(inputs);
        seq.pending = &pending;
        FramesThere there = framesthere(options.outroot);
        clearahead(inputs, there, pending);
        findkept(inputs);
        auto decode = [&](size_t i, int threads, const TimedSink &handover, std::string &error) {
            return decodeinput(inputs, i, threads, handover, error);
        };
        auto write = [&](size_t i, Picture &picture, long position, double seconds, double duration) {
            progress.seconds = seconds;
            progress.duration = duration;
            writepicture(inputs[i], picture, position,
                         [&](std::string &name) { placedecoded(picture, position, name); });
        };
        startworkers(inputs, options.jobs, decode, write);
        for (size_t i = 0; i < inputs.size(); ++i) {
            current = inputs[i].name;
            writeinputat(inputs, i, there, pending);
        }
        stopworkers();
    } catch (const std::bad_alloc &) {
        fail(current + ": not enough memory");
    }
    clearstatus();
    if (seq.reused > 0)
        warn(std::to_string(seq.reused) + " frame" + (seq.reused == 1 ? "" : "s") +
             " kept from an earlier run, " + std::to_string(seq.converted) + " converted");
    if (options.keep)
        trimcache();
    if (!options.cadence.empty())
        warn(options.cadence + ": " + std::to_string(seq.pictures) + " picture" +
             (seq.pictures == 1 ? "" : "s") + " as " + std::to_string(seq.next - options.first) +
             " frame" + (seq.next - options.first == 1 ? "" : "s"));
    options.outroot = seq.options.outroot;
    return seq.next;
}
