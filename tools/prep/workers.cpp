// Worker threads decode the inputs side by side, several at a time, and
// hand their pictures over; one writer, the main thread, writes them
// strictly in order, so that everything a user sees is as if one picture
// were decoded after the other.
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>

#include "cleanup.h"
#include "messages.h"
#include "workers.h"

namespace {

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
    bool again = false; // it failed for want of memory: decoded again alone
    long taken = 0;     // pictures the writer has taken of it
};

// A worker thread, on a stack of its own making: one that glibc made would
// stay mapped in its cache of stacks once the thread ended, address space
// that a run gone on as with -j 1 must have back (ulimit -v).
struct Worker {
    pthread_t thread;
    void *stack;
    size_t size;
};

// Shared by the workers and the writer, under one lock.
struct Pool {
    std::mutex lock;
    std::condition_variable changed;
    const std::vector<Input> *inputs = nullptr;
    DecodeInput decode;
    WritePicture write;
    std::vector<Slot> slots;
    size_t taken = 0;    // inputs handed to workers so far, in order
    size_t head = 0;     // the input whose pictures the writer writes
    size_t waiting = 0;  // decoded pictures held, in every slot
    size_t limit = 0;    // of those, at most this many for inputs after head
    size_t failed = SIZE_MAX;  // the first input known to fail: none after it starts
    bool stdinbusy = false;    // standard input is read by one input at a time
    int decoderthreads = 0;
    long skip = 0;  // pictures of the input decoded again that are written already
    bool stop = false;
    std::vector<Worker> workers;
    std::vector<std::vector<unsigned char>> spares;  // written pictures' memory
};
Pool pool;

bool endswith(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Hands a picture of input i to the writer, waiting while the writer has
// enough: two of the input it writes, and two a worker for the others.
// False when the run is over.
bool handover(size_t i, Picture &picture, long position, double seconds, double duration)
{
    if (pool.workers.empty()) {  // one input, or -j 1: written as it comes
        if (pool.skip > 0) {
            --pool.skip;
            return true;
        }
        pool.write(i, picture, position, seconds, duration);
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

// Decodes input i, handing its pictures over; false with the message
// that ends the run.
bool decodeinput(size_t i, std::string &error)
{
    auto sink = [i](Picture &picture, long position, double seconds, double duration) {
        return handover(i, picture, position, seconds, duration);
    };
    return pool.decode(i, pool.decoderthreads, sink, error);
}

// The next input for a worker, in order, waiting while another input reads
// standard input; false when there is none to take.
bool takenext(size_t &i, bool &fromstdin)
{
    std::unique_lock<std::mutex> lock(pool.lock);
    if (pool.stop || pool.taken >= pool.slots.size() || pool.taken > pool.failed)
        return false;
    i = pool.taken++;
    // Read one after the other, as each leaves the stream where the
    // next begins.
    fromstdin = (*pool.inputs)[i].path.empty();
    pool.changed.wait(lock, [&] { return pool.stop || !fromstdin || !pool.stdinbusy; });
    if (pool.stop)
        return false;
    pool.stdinbusy = pool.stdinbusy || fromstdin;
    return true;
}

// A worker: takes the next input, decodes it, and goes on to the next.
void work()
{
    size_t i;
    bool fromstdin;
    while (takenext(i, fromstdin)) {
        std::string error;
        bool ok;
        try {
            ok = decodeinput(i, error);
        } catch (const std::bad_alloc &) {
            error = (*pool.inputs)[i].name + ": not enough memory";
            ok = false;
        }
        std::lock_guard<std::mutex> lock(pool.lock);
        Slot &slot = pool.slots[i];
        slot.finished = true;
        // Memory another worker holds may be all it lacked: the writer
        // decodes it again alone, as -j 1 would, rather than fail now.
        slot.again = !ok && !fromstdin && endswith(error, ": not enough memory");
        if (!ok && !slot.again) {
            slot.error = error;
            pool.failed = std::min(pool.failed, i);
        }
        if (fromstdin)
            pool.stdinbusy = false;
        pool.changed.notify_all();
    }
}

// From input i on, the run goes on as with -j 1: the workers are stopped
// and what they hold let go, and input i is decoded again from its start,
// its pictures written already passed over.
void alone(size_t i)
{
    long taken = pool.slots[i].taken;
    stopworkers();
    pool.slots.assign(pool.slots.size(), Slot());
    pool.spares.clear();
    pool.spares.shrink_to_fit();
    malloc_trim(0);
    pool.stop = false;
    pool.decoderthreads = 0;
    pool.skip = taken;
}

// The next picture of input i, in order: false when the input has no more.
// The input's error, once its pictures before it are written, ends the run.
bool nextpicture(size_t i, Decoded &out)
{
    if (pool.workers.empty()) {
        std::string error;
        if (!decodeinput(i, error))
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
    if (slot.ready.empty() && slot.again) {
        lock.unlock();
        alone(i);
        return nextpicture(i, out);
    }
    if (slot.ready.empty()) {
        if (slot.error.empty())
            return false;
        std::string error = slot.error;
        lock.unlock();
        fail(error);
    }
    out = std::move(slot.ready.front());
    slot.ready.pop_front();
    ++slot.taken;
    --pool.waiting;
    pool.changed.notify_all();
    return true;
}

void *runworker(void *)
{
    work();
    return nullptr;
}

// Starts a worker on a stack of 8 MiB, the usual size, below a page that
// no access may touch; false when it cannot be had.
bool startworker(Worker &w)
{
    const size_t kGuard = 4096;
    w.size = (size_t(8) << 20) + kGuard;
    w.stack = mmap(nullptr, w.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                   -1, 0);
    if (w.stack == MAP_FAILED)
        return false;
    mprotect(w.stack, kGuard, PROT_NONE);
    pthread_attr_t attributes;
    int started = pthread_attr_init(&attributes);
    if (started == 0) {
        pthread_attr_setstack(&attributes, static_cast<char *>(w.stack) + kGuard, w.size - kGuard);
        started = pthread_create(&w.thread, &attributes, runworker, nullptr);
        pthread_attr_destroy(&attributes);
    }
    if (started != 0)
        munmap(w.stack, w.size);
    return started == 0;
}

}  // namespace

void stopworkers()
{
    {
        std::lock_guard<std::mutex> lock(pool.lock);
        pool.stop = true;
        pool.changed.notify_all();
    }
    for (Worker &w : pool.workers) {
        pthread_join(w.thread, nullptr);
        munmap(w.stack, w.size);
    }
    pool.workers.clear();
    setthreadsrunning(false);
}

// The signals that clean up are blocked in the workers (and in the
// decoders' threads they start), so that only the writer's thread takes
// them.
void startworkers(const std::vector<Input> &inputs, int jobs, const DecodeInput &decode,
                  const WritePicture &write)
{
    // One malloc arena for every thread: the memory of a worker stopped
    // for want of it is the next one's, where an arena of its own would
    // keep its address space for ever (ulimit -v).
    mallopt(M_ARENA_MAX, 1);
    size_t count = std::min(size_t(jobs), inputs.size());
    pool.inputs = &inputs;
    pool.decode = decode;
    pool.write = write;
    pool.slots.assign(inputs.size(), Slot());
    pool.limit = 2 * count;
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
            Worker w;
            if (!startworker(w))
                break;
            pool.workers.push_back(w);
        }
        pool.stop = pool.workers.size() < 2;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (pool.stop) {
        // Too few threads: this one decodes, as with -j 1.
        stopworkers();
        pool.stop = false;
        pool.decoderthreads = 0;
        return;
    }
    setthreadsrunning(true);
}

void writeinput(size_t i)
{
    Decoded d;
    while (nextpicture(i, d)) {
        pool.write(i, d.picture, d.position, d.seconds, d.duration);
        std::lock_guard<std::mutex> lock(pool.lock);
        if (pool.spares.size() < pool.workers.size())
            pool.spares.push_back(std::move(d.picture.rgb));
    }
}
