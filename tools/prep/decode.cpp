// Decoding stills and videos through FFmpeg's libraries: every picture of
// the first video stream, in order, as 8-bit RGB. The bytes come through
// the input's own stream, so that standard input works and a read error is
// never taken for the end of the input.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}
#include <zlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cmath>
#include <climits>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "prep.h"

bool keeplinear;
bool exposing;
float exposuregain = 1;
const char *const kNotFloatingPoint =
    "not a floating-point picture (EXR or PFM), the only kind -e exposes";

bool floatingpoint(const unsigned char *head, size_t size)
{
    static const unsigned char exr[4] = {0x76, 0x2f, 0x31, 0x01};
    if (size >= 4 && memcmp(head, exr, 4) == 0)
        return true;
    // PFM: PF (colour) or Pf (grey), then white space.
    return size >= 3 && head[0] == 'P' && (head[1] == 'F' || head[1] == 'f') &&
           (head[2] == ' ' || (head[2] >= '\t' && head[2] <= '\r'));
}

namespace {

struct Stream {
    FILE *file;
    bool seekable;
    int error;            // the first read error's errno
    bool ended = false;   // its end was read
    uint8_t last = 0;     // the last byte read
};

int readpacket(void *opaque, uint8_t *buffer, int size)
{
    Stream &s = *static_cast<Stream *>(opaque);
    size_t got = fread(buffer, 1, size_t(size), s.file);
    // The error's errno now, before anything else can change it; the bytes
    // before it still go out, but no packet made of them is decoded.
    if (ferror(s.file) && s.error == 0)
        s.error = errno ? errno : EIO;
    if (got > 0) {
        s.last = buffer[got - 1];
        return int(got);
    }
    if (s.error != 0)
        return AVERROR(s.error);
    s.ended = true;
    return AVERROR_EOF;
}

int64_t seekstream(void *opaque, int64_t offset, int whence)
{
    Stream &s = *static_cast<Stream *>(opaque);
    if (!s.seekable)
        return AVERROR(ESPIPE);
    if (whence == AVSEEK_SIZE) {
        struct stat st;
        return fstat(fileno(s.file), &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
    }
    if (fseeko(s.file, off_t(offset), whence & ~AVSEEK_FORCE) != 0)
        return AVERROR(errno);
    return int64_t(ftello(s.file));
}

void freeio(AVIOContext *io)
{
    av_freep(&io->buffer);
    avio_context_free(&io);
}
void closeinput(AVFormatContext *f)
{
    avformat_close_input(&f);
}
void freecodec(AVCodecContext *c)
{
    avcodec_free_context(&c);
}
void freepacket(AVPacket *p)
{
    av_packet_free(&p);
}
void freeframe(AVFrame *f)
{
    av_frame_free(&f);
}

using IoPtr = std::unique_ptr<AVIOContext, decltype(&freeio)>;
using FormatPtr = std::unique_ptr<AVFormatContext, decltype(&closeinput)>;
using CodecPtr = std::unique_ptr<AVCodecContext, decltype(&freecodec)>;
using PacketPtr = std::unique_ptr<AVPacket, decltype(&freepacket)>;
using FramePtr = std::unique_ptr<AVFrame, decltype(&freeframe)>;
std::string averror(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(code, text, sizeof text);
    return text;
}

// What a format context may open besides the stream it was given: the
// input's own name, which the still-picture reader opens itself, and
// nothing else. A playlist or a list of files (HLS, ffconcat) would read
// other files of the disk by path.
struct OpenGuard {
    std::string url;
    bool refused = false;
    int (*open)(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **) = nullptr;
};

int guardedopen(AVFormatContext *s, AVIOContext **pb, const char *url, int flags,
                AVDictionary **options)
{
    OpenGuard *guard = static_cast<OpenGuard *>(s->opaque);
    if (guard == nullptr || guard->open == nullptr || guard->url != url) {
        if (guard != nullptr)
            guard->refused = true;
        return AVERROR(EPERM);
    }
    return guard->open(s, pb, url, flags, options);
}

// FFmpeg's messages of error level, kept instead of printed: what failed
// is said in one line of kinoreel-prep's own, from them where they tell
// more than an error code. Several inputs are decoded at once, so each
// keeps its own report: a message belongs to the input whose decoder or
// worker thread said it. A decoder's own threads log too, hence the lock.
struct Report {
    std::mutex lock;
    std::string errors;
    // While the probe decodes a picture or two with a decoder of its own:
    // what that decoder says is said again, of the right picture, when the
    // pictures are decoded for good. What the demuxer says is not.
    std::atomic<bool> probing{false};
    std::string toolarge;  // a picture refused before its memory was taken
    std::atomic<long long> packetbytes{-1};  // of the packet being decoded
};

// The report of the input this thread decodes.
thread_local Report *threadreport;
// Every report open now: a message that names no input goes to each.
std::mutex activelock;
std::vector<Report *> active;

bool fromdecoder(void *object)
{
    const AVClass *c = object != nullptr ? *static_cast<const AVClass **>(object) : nullptr;
    if (c == nullptr)
        return false;
    return (c->get_category != nullptr ? c->get_category(object) : c->category) ==
           AV_CLASS_CATEGORY_DECODER;
}

// A decoder's contexts, those of its frame threads among them, carry the
// input's report; anything else said on a worker's thread is its input's.
Report *reportof(void *object)
{
    const AVClass *c = object != nullptr ? *static_cast<const AVClass **>(object) : nullptr;
    if (c != nullptr && strcmp(c->class_name, "AVCodecContext") == 0 &&
        static_cast<AVCodecContext *>(object)->opaque != nullptr)
        return static_cast<Report *>(static_cast<AVCodecContext *>(object)->opaque);
    return threadreport;
}

void record(Report &r, void *object, const char *line)
{
    if (r.probing && fromdecoder(object))
        return;
    std::lock_guard<std::mutex> lock(r.lock);
    r.errors += line;
}

// Warnings that mean a picture was not decoded whole: a JPEG cut short
// (its end marker, or the scans of a progressive one, missing) is decoded
// with what it has and said only at warning level.
bool damagewarning(const char *format)
{
    static const char *const kDamage[] = {"EOI missing", "component %d is incomplete", "overread"};
    for (const char *d : kDamage)
        if (strncmp(format, d, strlen(d)) == 0)
            return true;
    return false;
}

void recordlog(void *object, int level, const char *format, va_list args)
{
    // Concealment is reported at information level only, and the flag it
    // sets on the frame can come too late where frames are decoded in
    // threads of their own.
    bool concealed = level <= AV_LOG_INFO && strncmp(format, "concealing ", 11) == 0;
    if (level > AV_LOG_ERROR && !concealed && !(level <= AV_LOG_WARNING && damagewarning(format)))
        return;
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    // Said of tags it skips, not of damage.
    if (strncmp(line, "Unknown or unsupported tag", 26) == 0)
        return;
    if (Report *r = reportof(object)) {
        record(*r, object, line);
        return;
    }
    std::lock_guard<std::mutex> lock(activelock);
    for (Report *r : active)
        record(*r, object, line);
}

std::string loggederrors(Report &r)
{
    std::lock_guard<std::mutex> lock(r.lock);
    return r.errors;
}

// Every demuxer but those whose input names other inputs: a list of files
// (ffconcat), playlists and manifests (HLS, DASH, IMF), scripts, and a
// subtitle index that reads the file named like it. Their
// nested inputs are opened through contexts of their own, which the guard
// above does not reach, so they are never even probed.
std::string demuxerwhitelist()
{
    static const char *const kNesting[] = {"concat", "hls",         "dash",  "imf",
                                           "avisynth", "vapoursynth", "vobsub"};
    std::string list;
    void *state = nullptr;
    while (const AVInputFormat *f = av_demuxer_iterate(&state)) {
        std::string names = f->name;
        bool nesting = false;
        for (const char *n : kNesting)
            nesting = nesting || av_match_name(n, names.c_str());
        if (!nesting)
            list += (list.empty() ? "" : ",") + names;
    }
    return list;
}

// How a picture is turned upright for display, from its display matrix,
// as the ffmpeg command turns it by default: a quarter turn either way
// (with a flip where the matrix mirrors), a half turn, or flips.
enum Turn { TurnNone, TurnClock, TurnCclock, TurnClockFlip, TurnCclockFlip };
struct Orientation {
    Turn turn = TurnNone;
    bool hflip = false, vflip = false;
    double other = 0;  // degrees of a turn that is no quarter turn: refused
};

Orientation orientation(const int32_t *matrix)
{
    Orientation o;
    if (matrix == nullptr)
        return o;
    double theta = -std::round(av_display_rotation_get(matrix));
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    if (std::fabs(theta - 90) < 1)
        o.turn = matrix[3] > 0 ? TurnCclockFlip : TurnClock;
    else if (std::fabs(theta - 270) < 1)
        o.turn = matrix[3] < 0 ? TurnClockFlip : TurnCclock;
    else if (std::fabs(theta - 180) < 1) {
        o.hflip = matrix[0] < 0;
        o.vflip = matrix[4] < 0;
    } else if (std::fabs(theta) < 1) {
        o.vflip = matrix[4] < 0;
    } else if (!std::isnan(theta)) {
        o.other = theta;
    }
    return o;
}

// The line for a turn that is no quarter turn: turned, the picture would
// need a larger frame and corners of no picture.
std::string noquarterturn(const Orientation &o)
{
    char degrees[32];
    snprintf(degrees, sizeof degrees, "%.0f", o.other);
    return std::string("its display matrix turns it by ") + degrees +
           " degrees: kinoreel-prep turns pictures by quarter turns only";
}

// The picture turned as o says.
void turn(Picture &p, const Orientation &o)
{
    if (o.turn == TurnNone && !o.hflip && !o.vflip)
        return;
    int w = p.width, h = p.height;
    bool quarter = o.turn != TurnNone;
    int ow = quarter ? h : w, oh = quarter ? w : h;
    std::vector<unsigned char> out(p.rgb.size());
    for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) {
            int sx = x, sy = y;
            switch (o.turn) {
            case TurnClock: sx = y, sy = h - 1 - x; break;
            case TurnCclock: sx = w - 1 - y, sy = x; break;
            case TurnCclockFlip: sx = y, sy = x; break;
            case TurnClockFlip: sx = w - 1 - y, sy = h - 1 - x; break;
            case TurnNone:
                sx = o.hflip ? w - 1 - x : x;
                sy = o.vflip ? h - 1 - y : y;
                break;
            }
            memcpy(&out[(size_t(y) * ow + x) * 3], &p.rgb[(size_t(sy) * w + sx) * 3], 3);
        }
    p.rgb.swap(out);
    p.width = ow;
    p.height = oh;
}

// Whether every chunk of a scan-line OpenEXR picture lies within its
// bytes. FFmpeg's decoder decodes the chunks it finds and leaves the rest
// of the picture as it was, saying nothing, so a file cut short would pass
// for whole; its offset table tells where each chunk must be. Tiled and
// multi-part files are left to the decoder.
bool exrwhole(const uint8_t *data, size_t size)
{
    auto le32 = [&](size_t at) {
        return uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
               uint32_t(data[at + 3]) << 24;
    };
    if (size < 8 || le32(0) != 20000630 || (le32(4) & 0x1a00) != 0)
        return true;
    size_t at = 8;
    int32_t ymin = 0, ymax = -1;
    int compression = -1;
    // Attributes: name, type, size, value; an empty name ends them.
    for (;;) {
        if (at >= size)
            return false;
        if (data[at] == 0) {
            ++at;
            break;
        }
        const char *name = reinterpret_cast<const char *>(data + at);
        size_t namelen = strnlen(name, size - at);
        size_t typeat = at + namelen + 1;
        if (typeat >= size)
            return false;
        size_t typelen = strnlen(reinterpret_cast<const char *>(data + typeat), size - typeat);
        size_t sizeat = typeat + typelen + 1;
        if (sizeat + 4 > size)
            return false;
        size_t valueat = sizeat + 4, length = le32(sizeat);
        if (length > size - valueat)
            return false;
        if (strcmp(name, "dataWindow") == 0 && length >= 16) {
            ymin = int32_t(le32(valueat + 4));
            ymax = int32_t(le32(valueat + 12));
        } else if (strcmp(name, "compression") == 0 && length >= 1) {
            compression = data[valueat];
        }
        at = valueat + length;
    }
    static const int kLinesPerChunk[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};
    if (compression < 0 || compression > 9 || ymax < ymin)
        return true;
    long long lines = (long long)ymax - ymin + 1;
    long long chunks = (lines + kLinesPerChunk[compression] - 1) / kLinesPerChunk[compression];
    if (chunks > (long long)((size - at) / 8))
        return false;
    for (long long i = 0; i < chunks; ++i) {
        uint64_t offset = 0;
        for (int b = 7; b >= 0; --b)
            offset = offset << 8 | data[at + size_t(i) * 8 + size_t(b)];
        if (offset > size || size - offset < 8 || le32(size_t(offset) + 4) > size - offset - 8)
            return false;
    }
    return true;
}

// What is wrong with the JPEG pictures of a packet, else nullptr: a frame
// header without a scan of picture data after it (FFmpeg's decoder hands
// out the picture such a header allocates, holding whatever its buffer
// held, often the picture before, and says nothing), or a second picture
// after a whole one (a stream demuxer merges a picture whose start was
// damaged with the one before it, and the decoder never looks past the
// first). Segments are skipped by their lengths, so a thumbnail inside one
// is not taken for a picture; an interlaced AVI picture (an AVI1 segment)
// holds its two fields, each a picture of its own.
const char *const kMerged = "a second picture in one packet, its start damaged";

const char *jpegdamage(const uint8_t *data, size_t size)
{
    bool frame = false, scan = false, ended = false, fields = false;
    size_t at = 0;
    while (at + 1 < size) {
        if (data[at] != 0xFF) {  // entropy-coded data
            ++at;
            continue;
        }
        uint8_t m = data[at + 1];
        if (m == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        // Stuffed zero, restart markers, TEM: no length follows.
        if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            at += 2;
            continue;
        }
        if (m == 0xD8 || m == 0xD9) {  // a picture begins or ends
            if (frame && !scan)
                return "a frame header with no picture data after it";
            if (m == 0xD8 && ended && !fields)
                return kMerged;
            ended = ended || (m == 0xD9 && scan);
            frame = scan = false;
            at += 2;
            continue;
        }
        if (at + 3 >= size)
            break;
        bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        frame = frame || sof;
        scan = scan || (m == 0xDA && frame);
        fields = fields || (m == 0xE0 && at + 8 <= size && memcmp(data + at + 4, "AVI1", 4) == 0);
        at += 2 + (size_t(data[at + 2]) << 8 | data[at + 3]);
    }
    return frame && !scan ? "a frame header with no picture data after it" : nullptr;
}

// Whether every chunk of a PNG has the CRC it claims; else bad names the
// chunk. The decoder's own check (AV_EF_CRCCHECK) computes CRCs with a
// table several times slower than zlib's, a twentieth of a PNG sequence's
// conversion time; here one pass over the file does it. What is not a PNG,
// or is cut short, is the decoder's to say.
bool pngcrcs(const uint8_t *data, size_t size, std::string &bad)
{
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto be32 = [&](size_t at) {
        return uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 |
               uint32_t(data[at + 3]);
    };
    if (size < 8 || memcmp(data, kSignature, 8) != 0)
        return true;
    for (size_t at = 8; at + 12 <= size;) {
        uint32_t length = be32(at);
        if (length > size - at - 12)
            return true;
        if (uint32_t(crc32(0, data + at + 4, length + 4)) != be32(at + 8 + length)) {
            bad.assign(reinterpret_cast<const char *>(data + at + 4), 4);
            return false;
        }
        at += 12 + length;
    }
    return true;
}

// Whether a WebP file holds an animation (an ANIM or ANMF chunk), which
// FFmpeg 5.1's decoder cannot decode: it says only "image data not found".
bool webpanimated(const uint8_t *data, size_t size)
{
    if (size < 12 || memcmp(data, "RIFF", 4) != 0 || memcmp(data + 8, "WEBP", 4) != 0)
        return false;
    for (size_t at = 12; at + 8 <= size;) {
        if (memcmp(data + at, "ANIM", 4) == 0 || memcmp(data + at, "ANMF", 4) == 0)
            return true;
        size_t length = size_t(data[at + 4]) | size_t(data[at + 5]) << 8 |
                        size_t(data[at + 6]) << 16 | size_t(data[at + 7]) << 24;
        if (length > size - at - 8)
            break;
        at += 8 + length + (length & 1);
    }
    return false;
}

// Formats whose samples are read as they stand: RGB, grey, palette and
// bitmaps of whole-number samples. These keep 8-bit values exactly and
// scale deeper ones by rounding, as the netpbm reader does; the rest (YUV,
// floating point) go through swscale as the ffmpeg command converts them.
bool readsdirectly(const AVPixFmtDescriptor *d)
{
    if (d->flags & (AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BAYER))
        return false;
    if (!(d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) && d->nb_components > 2)
        return false;
    for (int c = 0; c < d->nb_components; ++c)
        if (d->comp[c].depth > 16)
            return false;
    return true;
}

void readdirectly(const AVFrame *f, const AVPixFmtDescriptor *d, Picture &p)
{
    const uint8_t *data[4] = {f->data[0], f->data[1], f->data[2], f->data[3]};
    std::vector<uint32_t> line(size_t(f->width));
    for (int y = 0; y < f->height; ++y) {
        unsigned char *out = &p.rgb[size_t(y) * size_t(f->width) * 3];
        if (d->flags & AV_PIX_FMT_FLAG_PAL) {
            // Palette entries are 0xAARRGGBB in native order.
            const uint32_t *palette = reinterpret_cast<const uint32_t *>(f->data[1]);
            const uint8_t *index = f->data[0] + ptrdiff_t(y) * f->linesize[0];
            for (int x = 0; x < f->width; ++x) {
                uint32_t colour = palette[index[x]];
                out[3 * x] = uint8_t(colour >> 16);
                out[3 * x + 1] = uint8_t(colour >> 8);
                out[3 * x + 2] = uint8_t(colour);
            }
            continue;
        }
        bool rgb = d->flags & AV_PIX_FMT_FLAG_RGB;
        for (int c = 0; c < (rgb ? 3 : 1); ++c) {
            av_read_image_line2(line.data(), data, f->linesize, d, 0, y, c, f->width, 0, 4);
            uint32_t max = (uint32_t(1) << d->comp[c].depth) - 1;
            for (int x = 0; x < f->width; ++x) {
                uint32_t v = line[size_t(x)];
                if (f->format == AV_PIX_FMT_MONOWHITE)
                    v = 1 - v;
                auto out8 = uint8_t((uint64_t(v) * 255 + max / 2) / max);
                if (rgb)
                    out[3 * x + c] = out8;
                else
                    out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = out8;
            }
        }
    }
}

// 32-bit floating-point RGB, RGBA and grey (EXR, PFM) hold scene-linear
// light: each sample is encoded with the sRGB transfer function
// (IEC 61966-2-1), as displays expect, clipped to 0..1, then rounded to 8
// bits. Grey stays grey: it is not taken for limited-range luma.
bool readsfloat(const AVPixFmtDescriptor *d)
{
    if (!(d->flags & AV_PIX_FMT_FLAG_FLOAT) || (d->nb_components != 1 && d->nb_components < 3))
        return false;
    for (int c = 0; c < d->nb_components; ++c)
        if (d->comp[c].depth != 32)
            return false;
    return true;
}

void readfloat(const AVFrame *f, const AVPixFmtDescriptor *d, Picture &p)
{
    bool bigendian = d->flags & AV_PIX_FMT_FLAG_BE;
    int channels = d->nb_components == 1 ? 1 : 3;
    srgbprepare();
    for (int y = 0; y < f->height; ++y) {
        unsigned char *out = &p.rgb[size_t(y) * size_t(f->width) * 3];
        for (int c = 0; c < channels; ++c) {
            const AVComponentDescriptor &comp = d->comp[c];
            const uint8_t *row = f->data[comp.plane] + ptrdiff_t(y) * f->linesize[comp.plane] + comp.offset;
            srgbrow(row, comp.step, bigendian, f->width, out + c, 3);
        }
        if (channels == 1)
            for (int x = 0; x < f->width; ++x)
                out[3 * x + 1] = out[3 * x + 2] = out[3 * x];
    }
}

using ScalerPtr = std::unique_ptr<SwsContext, decltype(&sws_freeContext)>;

struct Converter {
    ScalerPtr scaler{nullptr, sws_freeContext};
    std::vector<uint8_t> rows;
};

// YUV and the rest, through swscale with the flags, matrix and range the
// ffmpeg command uses for rgb24.
bool convertscaled(const AVFrame *f, Converter &cv, Picture &p, std::string &error)
{
    // The cached context is freed or given back by the call itself.
    cv.scaler.reset(sws_getCachedContext(cv.scaler.release(), f->width, f->height, AVPixelFormat(f->format),
                                     f->width, f->height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr,
                                     nullptr, nullptr));
    if (!cv.scaler) {
        error = std::string("cannot convert pixel format ") +
                av_get_pix_fmt_name(AVPixelFormat(f->format)) + " to RGB";
        return false;
    }
    // A new context starts from the defaults: the details are set each time.
    int *intable, *table, srcrange, dstrange, brightness, contrast, saturation;
    sws_getColorspaceDetails(cv.scaler.get(), &intable, &srcrange, &table, &dstrange, &brightness,
                             &contrast, &saturation);
    if (f->color_range != AVCOL_RANGE_UNSPECIFIED)
        srcrange = f->color_range == AVCOL_RANGE_JPEG;
    // Floating-point grey (-l) is light from 0 to 1, not luma in the video
    // range: swscale would stretch it (0.25 to 56, not 64).
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(AVPixelFormat(f->format));
    if (d != nullptr && (d->flags & AV_PIX_FMT_FLAG_FLOAT) && d->nb_components <= 2)
        srcrange = 1;
    sws_setColorspaceDetails(cv.scaler.get(), sws_getCoefficients(f->colorspace), srcrange, table,
                             dstrange, brightness, contrast, saturation);
    // swscale's fast paths want aligned rows with room to spare: it writes
    // into rows of its own, copied out after.
    int linesize = FFALIGN(f->width * 3, 64);
    cv.rows.resize(size_t(linesize) * size_t(f->height + 1));
    uint8_t *dst[4] = {cv.rows.data(), nullptr, nullptr, nullptr};
    int dstlinesize[4] = {linesize, 0, 0, 0};
    sws_scale(cv.scaler.get(), f->data, f->linesize, 0, f->height, dst, dstlinesize);
    for (int y = 0; y < f->height; ++y)
        memcpy(&p.rgb[size_t(y) * size_t(f->width) * 3], &cv.rows[size_t(y) * size_t(linesize)],
               size_t(f->width) * 3);
    return true;
}

// Multiplies every sample of a floating-point picture by the exposure's
// gain, in the frame itself (made its own first).
bool expose(AVFrame *f, const AVPixFmtDescriptor *d, std::string &error)
{
    if (av_frame_make_writable(f) < 0) {
        error = strerror(ENOMEM);
        return false;
    }
    bool bigendian = d->flags & AV_PIX_FMT_FLAG_BE;
    for (int c = 0; c < d->nb_components; ++c) {
        const AVComponentDescriptor &comp = d->comp[c];
        for (int y = 0; y < f->height; ++y) {
            uint8_t *at = f->data[comp.plane] + ptrdiff_t(y) * f->linesize[comp.plane] + comp.offset;
            for (int x = 0; x < f->width; ++x, at += comp.step) {
                uint32_t bits;
                memcpy(&bits, at, 4);
                if (bigendian)
                    bits = __builtin_bswap32(bits);
                float v;
                memcpy(&v, &bits, 4);
                v *= exposuregain;
                memcpy(&bits, &v, 4);
                if (bigendian)
                    bits = __builtin_bswap32(bits);
                memcpy(at, &bits, 4);
            }
        }
    }
    return true;
}

bool convert(AVFrame *f, Converter &cv, Picture &p, std::string &error)
{
    if (f->width < 1 || f->height < 1) {
        error = "picture of " + std::to_string(f->width) + "x" + std::to_string(f->height);
        return false;
    }
    if (!fitsplayer(f->width, f->height, error))
        return false;
    p.width = f->width;
    p.height = f->height;
    p.rgb.resize(size_t(f->width) * size_t(f->height) * 3);
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(AVPixelFormat(f->format));
    if (d == nullptr) {
        error = "picture in an unknown pixel format";
        return false;
    }
    if (exposing) {
        if (!readsfloat(d)) {
            error = kNotFloatingPoint;
            return false;
        }
        if (exposuregain != 1 && !expose(f, d, error))
            return false;
    }
    if (f->format == AV_PIX_FMT_RGB24) {
        for (int y = 0; y < f->height; ++y)
            memcpy(&p.rgb[size_t(y) * size_t(f->width) * 3],
                   f->data[0] + ptrdiff_t(y) * f->linesize[0], size_t(f->width) * 3);
        return true;
    }
    if (readsdirectly(d)) {
        readdirectly(f, d, p);
        return true;
    }
    if (!keeplinear && readsfloat(d)) {
        readfloat(f, d, p);
        return true;
    }
    return convertscaled(f, cv, p, error);
}

// The first video stream that is not a cover picture, else the first.
int videostream(const AVFormatContext *fmt)
{
    int found = -1;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream *s = fmt->streams[i];
        if (s->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
            continue;
        if (!(s->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return int(i);
        if (found < 0)
            found = int(i);
    }
    return found;
}


// Said when an input names other inputs: its format is never probed.
const char *const kNested =
    "refers to other files (a playlist or a list of files): only the file named is read";

// One input being decoded: its stream, container, decoder and report.
struct Media {
    Stream stream{nullptr, false, 0, false, 0};
    IoPtr io{nullptr, freeio};
    FormatPtr fmt{nullptr, closeinput};
    OpenGuard guard;
    Report report;
    int index = -1;
    AVStream *video = nullptr;
    const AVCodec *codec = nullptr;
    CodecPtr decoder{nullptr, freecodec};
    bool still = false;      // a file of one still picture, not probed
    bool intraonly = false;  // its pictures stand alone: a still, or an intra-only codec
    PacketPtr packet{nullptr, freepacket};
    FramePtr frame{nullptr, freeframe};
    Converter converter;
    Picture picture;
    long position = 0;  // pictures taken from the decoder
    double duration = 0;
    int64_t start = 0;
    Orientation streamturn;
    // Of a video at a constant rate: the time from one picture to the next,
    // and the last picture's time, to see pictures go missing between.
    int64_t step = 0;
    int64_t lastpts = AV_NOPTS_VALUE;
};

// While an input is decoded its report is this thread's, and it takes the
// messages that name no input.
void openreport(Report &r)
{
    threadreport = &r;
    std::lock_guard<std::mutex> lock(activelock);
    active.push_back(&r);
}

void closereport(Report &r)
{
    threadreport = nullptr;
    std::lock_guard<std::mutex> lock(activelock);
    active.erase(std::find(active.begin(), active.end(), &r));
}

// The reason an input failed as a whole, from what is known of it.
std::string whyfailed(Media &m, int code)
{
    if (m.guard.refused)
        return kNested;
    if (m.stream.error)
        return strerror(m.stream.error);
    return code == AVERROR(ENOMEM) ? "not enough memory" : averror(code);
}

// Whether the input is a file of one still picture that its decoder alone
// can size: probing it would decode the picture once more for nothing.
// Raw planes take their size from the container; a picture from a pipe is
// split from the stream by a parser that only the probe sets up.
bool stillpicture(const AVFormatContext *fmt, bool seekable)
{
    std::string name = fmt->iformat->name;
    bool still = name == "image2" ||
                 (name.size() > 5 && name.compare(name.size() - 5, 5, "_pipe") == 0);
    AVCodecID id = fmt->nb_streams == 1 ? fmt->streams[0]->codecpar->codec_id : AV_CODEC_ID_NONE;
    return still && seekable && id != AV_CODEC_ID_NONE && id != AV_CODEC_ID_RAWVIDEO;
}

// Opens the input through its own stream, with the guards that keep it to
// the file named, and finds its video stream.
bool openmedia(Media &m, FILE *file, const Input &input, std::string &error)
{
    struct stat st;
    m.stream = Stream{file, fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode), 0, false, 0};
    const int kBuffer = 1 << 16;
    auto *buffer = static_cast<unsigned char *>(av_malloc(kBuffer));
    AVIOContext *rawio = buffer ? avio_alloc_context(buffer, kBuffer, 0, &m.stream, readpacket,
                                                     nullptr, m.stream.seekable ? seekstream : nullptr)
                                : nullptr;
    if (rawio == nullptr) {
        av_free(buffer);
        error = strerror(ENOMEM);
        return false;
    }
    m.io.reset(rawio);
    AVFormatContext *rawfmt = avformat_alloc_context();
    if (rawfmt == nullptr) {
        error = strerror(ENOMEM);
        return false;
    }
    rawfmt->pb = m.io.get();
    rawfmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The name serves the probe by its extension. The still-picture reader
    // that picks by extension alone opens the file itself: it gets no
    // pattern and no protocol but plain files.
    std::string url = input.path.empty() ? "pipe:" : "file:" + input.path;
    m.guard.url = input.path.empty() ? "" : url;
    m.guard.open = rawfmt->io_open;
    rawfmt->opaque = &m.guard;
    rawfmt->io_open = guardedopen;
    AVDictionary *options = nullptr;
    av_dict_set(&options, "pattern_type", "none", 0);
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    static const std::string demuxers = demuxerwhitelist();
    av_dict_set(&options, "format_whitelist", demuxers.c_str(), 0);
    int ret = avformat_open_input(&rawfmt, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    // A format that names other inputs is left off the probe's list.
    if (ret == AVERROR(EINVAL) && loggederrors(m.report).find("not on whitelist") != std::string::npos)
        m.guard.refused = true;
    if (ret < 0) {
        error = whyfailed(m, ret);
        // An MP4 or MOV with its index at the end, cut before it.
        if (!m.guard.refused && !m.stream.error && ret == AVERROR_INVALIDDATA)
            error = loggederrors(m.report).find("moov atom not found") != std::string::npos
                        ? "damaged or cut short (moov atom not found: its index is missing)"
                        : "not a picture or video that kinoreel-prep can read";
        return false;
    }
    m.fmt.reset(rawfmt);
    m.still = stillpicture(m.fmt.get(), m.stream.seekable);
    if (!m.still) {
        m.report.probing = true;
        ret = avformat_find_stream_info(m.fmt.get(), nullptr);
        m.report.probing = false;
        if (ret < 0 || m.guard.refused) {
            error = whyfailed(m, ret);
            return false;
        }
    }
    m.index = videostream(m.fmt.get());
    if (m.index < 0) {
        error = "no picture or video stream";
        return false;
    }
    m.video = m.fmt->streams[m.index];
    return true;
}

// A picture's memory is refused before it is taken when the player could
// not show the picture (a stream's own size says so earlier where known),
// and when a PNG's data could not hold it: zlib inflates at most about
// 1032 bytes a byte, and a PNG row holds at least a byte and a bit a
// pixel, so a 74-byte file cannot be a picture of gigabytes.
int checkedbuffer(AVCodecContext *c, AVFrame *f, int flags)
{
    Report &r = *static_cast<Report *>(c->opaque);
    std::string error;
    bool fits = fitsplayer(c->width, c->height, error);
    long long bytes = r.packetbytes;
    if (fits && c->codec_id == AV_CODEC_ID_PNG && bytes >= 0 &&
        (long long)c->height * (1 + ((long long)c->width + 7) / 8) > bytes * 1032) {
        error = "damaged or cut short (its " + std::to_string(bytes) +
                " bytes cannot hold a picture of " + std::to_string(c->width) + "x" +
                std::to_string(c->height) + ")";
        fits = false;
    }
    if (!fits) {
        std::lock_guard<std::mutex> lock(r.lock);
        if (r.toolarge.empty())
            r.toolarge = error;
        return AVERROR(ERANGE);
    }
    return avcodec_default_get_buffer2(c, f, flags);
}

// Sets up the decoder of the video stream. threads: the decoder's own
// threads for pictures that stand alone (0: as many as there are cores);
// other video always has its frames decoded in threads of their own.
bool opendecoder(Media &m, int threads, std::string &error)
{
    const AVCodecParameters *par = m.video->codecpar;
    m.codec = avcodec_find_decoder(par->codec_id);
    if (m.codec == nullptr) {
        error = std::string("no decoder for ") + avcodec_get_name(par->codec_id);
        return false;
    }
    if (exposing && par->codec_id != AV_CODEC_ID_EXR && par->codec_id != AV_CODEC_ID_PFM) {
        error = kNotFloatingPoint;
        return false;
    }
    if (par->width > 0 && !fitsplayer(par->width, par->height, error)) {
        error = "picture 1: " + error;
        return false;
    }
    m.decoder.reset(avcodec_alloc_context3(m.codec));
    if (!m.decoder || avcodec_parameters_to_context(m.decoder.get(), par) < 0) {
        error = strerror(ENOMEM);
        return false;
    }
    AVCodecContext *d = m.decoder.get();
    d->opaque = &m.report;
    // Pictures that stand alone come out one a packet, so that a packet
    // that gives no picture is seen: frame threads would drop it unsaid.
    const AVCodecDescriptor *desc = avcodec_descriptor_get(m.codec->id);
    m.intraonly = m.still || (desc != nullptr && (desc->props & AV_CODEC_PROP_INTRA_ONLY));
    // Stills, sized by their decoder alone, have their memory checked as it
    // is asked for. Not video, sized by the probe before decoding: under
    // frame threads FFmpeg 5.1 hands a buffer callback of one's own over to
    // the decoding thread, one picture at a time (a tenth slower).
    if (m.intraonly)
        d->get_buffer2 = checkedbuffer;
    d->thread_count = m.intraonly ? threads : 0;
    d->thread_type = m.intraonly ? FF_THREAD_SLICE : FF_THREAD_FRAME | FF_THREAD_SLICE;
    // Every check the decoder has: a damaged render must not pass for a
    // good one. Its errors are fatal where pictures stand alone; under
    // frame threads a fatal error trips an assertion of the libraries
    // ("frame->buf[0]" in decode.c, damaged MPEG-4) and aborts, so there
    // the decoder conceals, and its report of that stops the run. A TIFF
    // tag it does not know (ImageMagick writes some) is not damage: there
    // it only reports. PNG's CRCs are checked here, before decoding.
    d->err_recognition = AV_EF_BITSTREAM | (m.codec->id == AV_CODEC_ID_PNG ? 0 : AV_EF_CRCCHECK);
    if (m.intraonly && m.codec->id != AV_CODEC_ID_TIFF)
        d->err_recognition |= AV_EF_EXPLODE;
    d->max_pixels = INT_MAX / 3;
    int ret = avcodec_open2(d, m.codec, nullptr);
    if (ret < 0) {
        // The decoder's threads could not be had (EAGAIN): memory, or the
        // limits on it.
        error = ret == AVERROR(ENOMEM) || ret == AVERROR(EAGAIN) ? "not enough memory" : averror(ret);
        return false;
    }
    m.packet.reset(av_packet_alloc());
    m.frame.reset(av_frame_alloc());
    if (!m.packet || !m.frame) {
        error = strerror(ENOMEM);
        return false;
    }
    // The video's own length where it is known: a file's duration may
    // count from 0 however late the video starts (MP4 with an offset).
    m.duration = m.video->duration > 0 && m.video->duration != AV_NOPTS_VALUE
                     ? double(m.video->duration) * av_q2d(m.video->time_base)
                 : m.fmt->duration > 0 ? double(m.fmt->duration) / AV_TIME_BASE
                                       : 0;
    m.start = m.video->start_time != AV_NOPTS_VALUE ? m.video->start_time : 0;
    AVRational rate = m.video->r_frame_rate;
    if (rate.num > 0 && rate.den > 0 && av_cmp_q(rate, m.video->avg_frame_rate) == 0 && !m.intraonly)
        m.step = av_rescale_q(1, av_inv_q(rate), m.video->time_base);
    size_t matrixsize = 0;
    const uint8_t *matrix = av_stream_get_side_data(m.video, AV_PKT_DATA_DISPLAYMATRIX, &matrixsize);
    m.streamturn = orientation(matrixsize >= 36 ? reinterpret_cast<const int32_t *>(matrix) : nullptr);
    return true;
}

// What failed at picture k of the input.
bool failat(long k, const std::string &what, std::string &error)
{
    error = "picture " + std::to_string(k) + ": " + what;
    return false;
}

// What the libraries said of a picture they could not decode whole.
std::string damage(Media &m, const std::string &what)
{
    {
        std::lock_guard<std::mutex> lock(m.report.lock);
        if (!m.report.toolarge.empty())
            return m.report.toolarge;
    }
    std::string log = loggederrors(m.report);
    // A picture's memory refused is no damage, whatever the decoder calls it.
    if (what == strerror(ENOMEM) || what == averror(AVERROR(ENOMEM)) ||
        log.find("get_buffer() failed") != std::string::npos)
        return "not enough memory";
    std::string said = log.substr(0, log.find('\n'));
    return "damaged or cut short (" + (said.empty() ? what : said) + ")";
}

// Takes every picture the decoder has ready; false on an error, or when
// the sink wants no more.
bool takepictures(Media &m, const PictureSink &sink, const ProgressSink &progress,
                  std::string &error)
{
    AVFrame *f = m.frame.get();
    for (;;) {
        int got = avcodec_receive_frame(m.decoder.get(), f);
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
            return true;
        ++m.position;
        if (got < 0)
            return failat(m.position, damage(m, averror(got)), error);
        // The decoder's own report: errors, concealment, a corrupt frame.
        if (f->decode_error_flags != 0 || (f->flags & AV_FRAME_FLAG_CORRUPT) ||
            !loggederrors(m.report).empty())
            return failat(m.position, damage(m, "the decoder reports errors"), error);
        // A video at a constant rate whose pictures' times jump: the ones
        // between were lost (a transport stream cut short loses the last
        // B-pictures and keeps the picture after them).
        int64_t ts = f->best_effort_timestamp;
        if (m.step > 0 && ts != AV_NOPTS_VALUE && m.lastpts != AV_NOPTS_VALUE &&
            ts - m.lastpts > m.step + m.step / 2)
            return failat(m.position, "damaged or cut short (pictures before it are missing)", error);
        if (ts != AV_NOPTS_VALUE)
            m.lastpts = ts;
        // The frame's own display matrix, else the stream's.
        const AVFrameSideData *sd = av_frame_get_side_data(f, AV_FRAME_DATA_DISPLAYMATRIX);
        Orientation o = sd != nullptr && sd->size >= 36
                            ? orientation(reinterpret_cast<const int32_t *>(sd->data))
                            : m.streamturn;
        // Refused before the picture is converted or written.
        if (o.other != 0)
            return failat(m.position, noquarterturn(o), error);
        std::string why;
        if (!convert(f, m.converter, m.picture, why))
            return failat(m.position, why, error);
        // PFM stores its bottom row first, as its definition and the
        // programs that write it have it; FFmpeg 5.1 reads it top first.
        if (m.codec->id == AV_CODEC_ID_PFM) {
            Orientation upright;
            upright.vflip = true;
            turn(m.picture, upright);
        }
        turn(m.picture, o);
        // A still's time is no position in anything.
        if (!m.still && f->best_effort_timestamp != AV_NOPTS_VALUE)
            progress(double(f->best_effort_timestamp - m.start) * av_q2d(m.video->time_base),
                     m.duration);
        av_frame_unref(f);
        if (!sink(m.picture, m.position)) {
            error = "stopped";
            return false;
        }
    }
}

// Sends one packet of the video stream, refusing first what the decoder
// would take for whole, and takes the pictures it gives.
bool decodepacket(Media &m, const PictureSink &sink, const ProgressSink &progress,
                  std::string &error)
{
    const AVPacket *p = m.packet.get();
    long before = m.position;
    // A packet read across a read error holds what came before it only.
    if (m.stream.error != 0) {
        error = strerror(m.stream.error);
        return false;
    }
    if (m.codec->id == AV_CODEC_ID_EXR && !exrwhole(p->data, size_t(p->size)))
        return failat(before + 1, "damaged or cut short (a chunk of it lies beyond its data)", error);
    if (m.codec->id == AV_CODEC_ID_WEBP && webpanimated(p->data, size_t(p->size))) {
        error = "animated WebP is not supported (FFmpeg 5.1 decodes still WebP only)";
        return false;
    }
    std::string chunk;
    if (m.codec->id == AV_CODEC_ID_PNG && !pngcrcs(p->data, size_t(p->size), chunk))
        return failat(before + 1, "damaged or cut short (CRC mismatch in its " + chunk + " chunk)",
                      error);
    // A packet of a whole picture and a damaged one: the whole one is
    // written, and the damaged one named.
    const char *jpeg = m.codec->id == AV_CODEC_ID_MJPEG ? jpegdamage(p->data, size_t(p->size)) : nullptr;
    if (jpeg != nullptr && jpeg != kMerged)
        return failat(before + 1, std::string("damaged or cut short (") + jpeg + ")", error);
    // The container knows it lost bytes of this picture (a file cut inside
    // it): the decoder would make a picture of what is left.
    if (p->flags & AV_PKT_FLAG_CORRUPT) {
        std::string log = loggederrors(m.report);
        return failat(before + 1, "damaged or cut short (" +
                                      (log.empty() ? std::string("its data is incomplete")
                                                   : log.substr(0, log.find('\n'))) +
                                      ")", error);
    }
    m.report.packetbytes = p->size;
    int sent = avcodec_send_packet(m.decoder.get(), p);
    if (sent < 0 && sent != AVERROR(EAGAIN))
        return failat(before + 1, damage(m, averror(sent)), error);
    if (!takepictures(m, sink, progress, error))
        return false;
    if (m.intraonly && m.position == before)
        return failat(before + 1, damage(m, "the decoder gave no picture for it"), error);
    if (jpeg == kMerged)
        return failat(m.position + 1, std::string("damaged or cut short (") + jpeg + ")", error);
    return true;
}

// After the last packet: the decoder drained, and what was said after the
// last picture came out.
bool finishdecoding(Media &m, int readresult, const PictureSink &sink,
                    const ProgressSink &progress, std::string &error)
{
    // A read error is never taken for the end of the input.
    if (m.stream.error != 0 || m.guard.refused || (readresult != AVERROR_EOF && readresult < 0)) {
        error = whyfailed(m, readresult);
        return false;
    }
    // Under frame threads the last packet's error comes back here.
    int flushed = avcodec_send_packet(m.decoder.get(), nullptr);
    if (flushed < 0 && flushed != AVERROR_EOF)
        return failat(m.position + 1, damage(m, averror(flushed)), error);
    if (!takepictures(m, sink, progress, error))
        return false;
    // The input ended inside a picture, or the container is damaged past
    // its last whole picture.
    if (m.position > 0 && !loggederrors(m.report).empty())
        return failat(m.position + 1, damage(m, "the decoder reports errors"), error);
    if (m.position == 0) {
        error = "no picture could be decoded: damaged or cut short";
        return false;
    }
    // A transport stream is made of whole packets of 188 bytes (192 in
    // M2TS): one that ends inside a packet was cut, its last pictures lost.
    struct stat st;
    std::string demuxer = m.fmt->iformat->name;
    if (m.stream.seekable && (demuxer == "mpegts" || demuxer == "mpegtsraw") &&
        fstat(fileno(m.stream.file), &st) == 0 && st.st_size % 188 != 0 && st.st_size % 192 != 0)
        return failat(m.position + 1, "damaged or cut short (the file ends inside a transport packet)",
                      error);
    // A GIF ends with its trailer byte; cut short, its demuxer and decoder
    // stop at the last whole picture and say nothing.
    if (m.codec->id == AV_CODEC_ID_GIF && m.stream.ended && m.stream.last != 0x3B)
        return failat(m.position + 1, "damaged or cut short (the GIF ends without its trailer)",
                      error);
    return true;
}

// Reads every packet of the opened input through the decoder.
bool decodeall(Media &m, const PictureSink &sink, const ProgressSink &progress,
               std::string &error)
{
    int ret;
    while ((ret = av_read_frame(m.fmt.get(), m.packet.get())) >= 0) {
        bool ok = m.packet->stream_index != m.index || decodepacket(m, sink, progress, error);
        av_packet_unref(m.packet.get());
        if (!ok)
            return false;
    }
    return finishdecoding(m, ret, sink, progress, error);
}

}  // namespace

bool decodemedia(FILE *file, const Input &input, int threads, const PictureSink &sink,
                 const ProgressSink &progress, std::string &error)
{
    static std::once_flag logging;
    std::call_once(logging, [] { av_log_set_callback(recordlog); });
    Media m;
    openreport(m.report);
    bool ok;
    // Memory refused to a picture or its scaling ends this input alone,
    // with its report closed: the log must not write to it afterwards.
    try {
        ok = openmedia(m, file, input, error) && opendecoder(m, threads, error) &&
             decodeall(m, sink, progress, error);
    } catch (const std::bad_alloc &) {
        error = "not enough memory";
        ok = false;
    }
    // Formats read by seeking cannot come through a pipe: said so.
    if (!ok && !m.stream.seekable &&
        (error == "not a picture or video that kinoreel-prep can read" ||
         error == averror(AVERROR_INVALIDDATA)))
        error += " (from a pipe: TIFF, TGA, EXR, and MP4 or MOV with the index at its end, need a "
                 "file)";
    // The decoder's threads are gone before its report is.
    m.decoder.reset();
    m.fmt.reset();
    closereport(m.report);
    return ok;
}
