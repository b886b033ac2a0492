// Reading one input: the file opened (a folder refused, standard input
// read by one input at a time), its first bytes looked at, and its
// pictures read by its format's reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "ffmpeg/decode.h"
#include "formats/exr.h"
#include "formats/jpeg.h"
#include "formats/netpbm.h"
#include "formats/pfm.h"
#include "formats/png.h"
#include "messages.h"
#include "pixels/convert.h"
#include "readinput.h"

namespace {

// Opens input for reading; nullptr with error set when it cannot be.
FILE *openinput(const Input &input, bool stdinclosed, std::string &error)
{
    if (input.path.empty()) {
        if (stdinclosed)
            error = "standard input: " + std::string(strerror(EBADF)) + " (it is closed)";
        return stdinclosed ? nullptr : stdin;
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

// Whether the file fd is an EXR file, read by the OpenEXR library.
bool exrfile(int fd)
{
    unsigned char head[4];
    return pread(fd, head, sizeof head, 0) == ssize_t(sizeof head) && isexr(head, sizeof head);
}

// Whether the first bytes of a file mark a floating-point picture (EXR, PFM).
bool floatingpoint(const unsigned char *head, size_t size)
{
    return isexr(head, size) || ispfm(head, size);
}

// A PNG file, where the converter's own reader takes it; handled false
// where FFmpeg is to read it instead.
bool readpngfile(const Input &input, FILE *file, const TimedSink &sink, std::string &error,
                 bool &handled)
{
    if (floatonly != nullptr) {
        error = input.name + ": " + floatonly;
        return !(handled = true);
    }
    Picture picture;
    PngRead read;
    try {
        read = readpng(file, picture, error);
    } catch (const std::bad_alloc &) {
        error = "picture 1: not enough memory";
        read = PngFailed;
    }
    handled = read != PngOther;
    if (read == PngFailed)
        error = input.name + ": " + error;
    return read != PngFailed && (read == PngOther || sink(picture, 1, 0, 0));
}

// Pictures of no time, read by a reader of the converter's own or by
// libjpeg (an arithmetic-coded JPEG, a netpbm picture or stream): 8-bit
// integers, which -e and -V refuse.
bool readstills(const Input &input, FILE *file, bool (*reader)(FILE *, const PictureSink &, std::string &),
                const TimedSink &sink, std::string &error)
{
    if (floatonly != nullptr) {
        error = input.name + ": " + floatonly;
        return false;
    }
    auto still = [&](Picture &picture, long position) { return sink(picture, position, 0, 0); };
    bool ok = reader(file, still, error);
    if (!ok && !error.empty())
        error = input.name + ": " + error;
    return ok;
}

// An EXR file, read by the OpenEXR library.
bool readexrfile(const Input &input, FILE *file, int threads, const TimedSink &sink,
                 std::string &error)
{
    auto still = [&](Picture &picture, long position) { return sink(picture, position, 0, 0); };
    bool ok = readexr(file, threads, still, error);
    if (!ok && !error.empty())
        error = input.name + ": " + error;
    return ok;
}

// Anything else: FFmpeg's libraries, stills and videos.
bool readmedia(const Input &input, FILE *file, int threads, const TimedSink &sink, std::string &error)
{
    double seconds = 0, duration = 0;
    auto timed = [&](Picture &picture, long position) { return sink(picture, position, seconds, duration); };
    auto progress = [&](double s, double d) { seconds = s, duration = d; };
    bool ok = decodemedia(file, input, threads, timed, progress, error);
    if (!ok)
        error = input.name + ": " + error;
    return ok;
}

// Each format by its reader: PNG, EXR and arithmetic-coded JPEG files by
// the converter's own and the libraries made for them, the rest by FFmpeg.
bool readbyformat(const Input &input, FILE *file, int first, int threads, const TimedSink &sink,
                  std::string &error)
{
    bool handled = false;
    bool ok = first != 0x89 || readpngfile(input, file, sink, error, handled);
    if (handled || !ok)
        return ok;
    if (exrfile(fileno(file)))
        return readexrfile(input, file, threads, sink, error);
    if (jpegarithmetic(fileno(file)))
        return readstills(input, file, readjpeg, sink, error);
    return readmedia(input, file, threads, sink, error);
}

}  // namespace

bool readinput(const Input &input, bool stdinclosed, int threads, const TimedSink &sink,
               std::string &error)
{
    FILE *file = openinput(input, stdinclosed, error);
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
        ok = looksnetpbm(c, second) ? readstills(input, file, readnetpbm, sink, error)
                                    : readbyformat(input, file, c, threads, sink, error);
    }
    if (file != stdin)
        fclose(file);
    return ok;
}

// Standard input, a FIFO or a device is seen only once it is read: what is
// read of it now would be lost to the decoder.
void lookahead(const std::vector<Input> &inputs)
{
    for (const Input &input : inputs) {
        struct stat st;
        if (input.path.empty() || stat(input.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        std::string error;
        FILE *file = openinput(input, false, error);
        if (file == nullptr)
            fail(error);
        unsigned char head[4];
        size_t got = fread(head, 1, sizeof head, file);
        bool readerror = ferror(file);
        int saved = errno;
        if (!readerror && exrlayergiven && isexr(head, got) && !exrlookahead(fileno(file), st.st_size, error))
            readerror = true, saved = 0;
        fclose(file);
        if (readerror)
            fail(input.name + ": " + (saved != 0 ? strerror(saved) : error));
        if (floatonly != nullptr && !floatingpoint(head, got))
            fail(input.name + ": " + floatonly);
    }
}
