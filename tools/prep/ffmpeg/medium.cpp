// Opening a medium with FFmpeg's libraries: the bytes come through the
// input's own stream, so that standard input works and a read error is
// never taken for the end of the input; the container may open nothing
// but the file named, and formats that name other files are never probed.
extern "C" {
#include <libavutil/avstring.h>
}
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <algorithm>

#include "media.h"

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

namespace {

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
        size_t kept = std::min(got, size_t(sizeof s.head - size_t(s.headsize)));
        memcpy(s.head + s.headsize, buffer, kept);
        s.headsize += long(kept);
        s.total += (long long)got;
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

}  // namespace

// The reason an input failed as a whole, from what is known of it.
std::string whyfailed(Media &m, int code)
{
    if (m.guard.refused)
        return kNested;
    if (m.stream.error)
        return strerror(m.stream.error);
    return code == AVERROR(ENOMEM) ? "not enough memory" : averror(code);
}

namespace {

// The input's bytes as FFmpeg reads them, through its own stream.
bool openstream(Media &m, FILE *file, std::string &error)
{
    struct stat st;
    m.stream.file = file;
    m.stream.seekable = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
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
    return true;
}

// The container opened on the stream, with the guards that keep it to the
// file named.
bool opencontainer(Media &m, const Input &input, std::string &error)
{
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
    return true;
}

// The video stream, the container probed first unless it holds one still.
bool findvideo(Media &m, std::string &error)
{
    m.still = stillpicture(m.fmt.get(), m.stream.seekable);
    m.wholefile = m.still && strcmp(m.fmt->iformat->name, "image2") == 0;
    if (!m.still) {
        m.report.probing = true;
        int ret = avformat_find_stream_info(m.fmt.get(), nullptr);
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

}  // namespace

bool openmedia(Media &m, FILE *file, const Input &input, std::string &error)
{
    return openstream(m, file, error) && opencontainer(m, input, error) && findvideo(m, error);
}
