#include "framestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

size_t readfield(FILE *file, char field[12])
{
    for (size_t i = 0; i < 12; ++i) {
        int c = getc(file);
        if (c == EOF)
            return 0;
        field[i] = char(c);
        if (c == ' ')
            return i + 1;
    }
    return 0;
}

// The longest header readheader takes: four fields of at most 12 bytes.
static const size_t kMaxHeaderBytes = 48;

// What a frame header says; all frames of a sequence must share it.
struct FrameSpec {
    int32_t width;
    int32_t height;
    int32_t maxval;
};

// Reads the format tag (not examined), then width, height and maxval.
static bool readheader(FILE *file, FrameSpec &spec)
{
    char field[12];
    if (readfield(file, field) == 0)
        return false;
    int32_t *values[3] = {&spec.width, &spec.height, &spec.maxval};
    for (int32_t *value : values) {
        size_t len = readfield(file, field);
        if (len == 0)
            return false;
        *value = atoi32(field, len);
    }
    return true;
}

// Fills iov from the file at offset. Gives 0 when all came, -1 when the
// file ended first (what there was stays in place), else the errno of a
// read error.
static int readvectors(int fd, struct iovec *iov, int count, off_t offset)
{
    int first = 0;
    while (first < count) {
        ssize_t got = preadv(fd, iov + first, count - first, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        if (got == 0)
            return -1;
        offset += got;
        // A short count leaves the rest of the vectors to the next call.
        for (size_t left = size_t(got); left > 0;) {
            size_t take = left < iov[first].iov_len ? left : iov[first].iov_len;
            iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + take;
            iov[first].iov_len -= take;
            left -= take;
            if (iov[first].iov_len == 0)
                ++first;
        }
    }
    return 0;
}

// Copies the file's rows, top row first, into slot k from its last row
// down. A file that ends early leaves the rest of the slot as it was.
// Gives 0, or the errno of a read error.
static int readrows(const FrameStore &fs, FILE *file, int32_t k)
{
    size_t rowbytes = size_t(fs.width) * 3;
    off_t offset = ftello(file);  // just past the fourth header space
    if (offset < 0) {
        // Not seekable (a pipe named like a frame file): through stdio.
        for (int32_t r = 0; r < fs.height; ++r) {
            errno = 0;
            if (fread(rowaddress(fs, k, r), 1, rowbytes, file) < rowbytes)
                return ferror(file) ? (errno ? errno : EIO) : 0;
        }
        return 0;
    }
    // Scatter reads put the bytes straight from the page cache into the
    // slot, up to IOV_MAX rows a call, with no stdio buffer in between.
    struct iovec iov[IOV_MAX];
    for (int32_t r = 0; r < fs.height; r += IOV_MAX) {
        int count = fs.height - r < IOV_MAX ? fs.height - r : IOV_MAX;
        for (int i = 0; i < count; ++i)
            iov[i] = {rowaddress(fs, k, r + i), rowbytes};
        int got = readvectors(fileno(file), iov, count, offset);
        if (got != 0)
            return got < 0 ? 0 : got;
        offset += off_t(rowbytes) * count;
    }
    return 0;
}

// The bytes of frame files the kernel is asked to read ahead of the one
// being copied: enough to keep the disk busy, little enough that nothing
// read ahead is evicted before its turn.
static const int64_t kReadAheadBytes = int64_t(64) << 20;

// The last frame number whose file was handed to the kernel to read ahead.
static int64_t readaheadupto = INT64_MIN;

// Asks the kernel to start reading the files of the frames after n, within
// kReadAheadBytes, while frame n is copied. Only a hint: each file is still
// opened and read in its turn, whatever became of it meanwhile. Only
// regular files are opened for it: opening a FIFO would release a writer
// that the close would then kill. The scan stops at a missing file, so that
// a sparse range costs one failed open a number, the loader's own.
static void readahead(const FrameStore &fs, const char *root, int32_t n, int32_t startframe)
{
    int64_t last = int64_t(startframe) + fs.numframes - 1;
    int64_t ahead = kReadAheadBytes / fs.framesize;
    int64_t upto = std::min(last, int64_t(n) + std::max<int64_t>(ahead, 1));
    // Within one load the window only moves up: one beyond it is left from
    // an earlier load of the process.
    if (readaheadupto > upto)
        readaheadupto = n;
    for (int64_t m = std::max(readaheadupto, int64_t(n)) + 1; m <= upto; ++m) {
        readaheadupto = m;
        std::string name = std::string(root) + "." + std::to_string(m) + ".ppm";
        struct stat st;
        if (stat(name.c_str(), &st) != 0)
            return;
        if (!S_ISREG(st.st_mode))
            continue;
        int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
            close(fd);
        }
    }
}

// Everything after the file opened: header, checks, allocation, rows.
static FrameResult readopenframe(FrameStore &fs, FILE *file, const char *root, int32_t n,
                                 int32_t startframe, int32_t &refmaxval)
{
    FrameSpec spec;
    if (!readheader(file, spec)) {
        sawunreadableheader = true;
        logline("ERROR: frame %d: unreadable header", n);
        return FrameSkipped;
    }
    int32_t w = spec.width, h = spec.height, m = spec.maxval;
    // Decided before anything is allocated or compared, so that a slot size
    // is always a positive int32.
    if (!fitsframesize(w, h)) {
        logline("ERROR: frame %d: bad size (%d,%d)", n, w, h);
        return FrameSkipped;
    }
    if (fs.width == -1 && !allocstore(fs, w, h)) {
        logline("ERROR: not enough memory for %d frames of (%d,%d)", fs.numframes, w, h);
        return FrameNoMemory;
    }
    // Whether a frame is stored already is fs.width's to say: every maxval,
    // -1 too, is a value to compare.
    bool stored = fs.width != -1;
    if (stored && (fs.width != w || fs.height != h || refmaxval != m)) {
        logline("ERROR: frame %d different.  Spec was (%d,%d,%d), now (%d,%d,%d)", n, fs.width,
                fs.height, refmaxval, w, h, m);
        return FrameMismatch;
    }
    fs.width = w;
    fs.height = h;
    refmaxval = m;
    logline("Read frame %d: (%d,%d,%d)", n, w, h, m);
    int32_t k = int32_t(int64_t(n) - startframe);
    readahead(fs, root, n, startframe);
    int error = readrows(fs, file, k);
    if (error != 0) {
        // Part of a frame is not the frame: the slot shows black, as for a
        // missing file.
        memset(fs.pixels + size_t(k) * size_t(fs.framesize), 0, size_t(fs.framesize));
        logline("ERROR: frame %d: read error: %s", n, strerror(error));
    }
    return FrameStored;
}

FrameResult loadframe(FrameStore &fs, const char *root, int32_t n, int32_t startframe,
                      int32_t &refmaxval)
{
    std::string name = std::string(root) + "." + std::to_string(n) + ".ppm";
    logline("Opening %s", name.c_str());
    // Without blocking, so that a FIFO with no writer cannot hold the load:
    // it then reads as an empty file. One with a writer is read as any file.
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    FILE *file = nullptr;
    if (fd >= 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0)
        file = fdopen(fd, "rb");
    if (file == nullptr) {
        if (fd >= 0)
            close(fd);
        logline("Failed");
        return FrameSkipped;
    }
    logline("Success!");
    // A buffer of a header's size: the header comes in one read, and hardly
    // a pixel byte is pulled into it only to be read again into the slot.
    char headbuffer[kMaxHeaderBytes];
    setvbuf(file, headbuffer, _IOFBF, sizeof headbuffer);
    FrameResult result = readopenframe(fs, file, root, n, startframe, refmaxval);
    fclose(file);
    return result;
}

void readframe(FrameStore &fs, const char *root, int32_t n, int32_t startframe,
               int32_t &refmaxval)
{
    FrameResult result = loadframe(fs, root, n, startframe, refmaxval);
    if (result == FrameMismatch || result == FrameNoMemory) {
        freestore(fs);
        finish(1);
    }
}
