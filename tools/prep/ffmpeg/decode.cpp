// Decoding every picture of the first video stream of an opened medium,
// in order, as 8-bit RGB: open the decoder, send each packet, receive its
// pictures, drain at the end (the loop of FFmpeg's decode_video example),
// with the checks of damage each format's room has for its pictures.
extern "C" {
#include <libavutil/display.h>
}
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "../formats/gif.h"
#include "../formats/jpeg.h"
#include "../formats/mov.h"
#include "../formats/mpegts.h"
#include "../formats/pfm.h"
#include "../formats/png.h"
#include "../formats/webp.h"
#include "decode.h"
#include "media.h"

namespace {

// A picture's memory is refused before it is taken when the player could
// not show the picture (a stream's own size says so earlier where known),
// and when a PNG's data could not hold it.
int checkedbuffer(AVCodecContext *c, AVFrame *f, int flags)
{
    Report &r = *static_cast<Report *>(c->opaque);
    std::string error;
    bool fits = fitsplayer(c->width, c->height, error);
    long long bytes = r.packetbytes;
    if (fits && c->codec_id == AV_CODEC_ID_PNG && bytes >= 0 &&
        !pngcanhold(c->width, c->height, bytes)) {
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

// Whether the input is an MPEG transport stream.
bool transportstream(const Media &m)
{
    std::string demuxer = m.fmt->iformat->name;
    return demuxer == "mpegts" || demuxer == "mpegtsraw";
}

// How the decoder works: threads (-1: none of its own), the memory check,
// and every check of damage it has.
void setupdecoder(Media &m, int threads)
{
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
    d->thread_count = threads < 0 ? 1 : m.intraonly ? threads : 0;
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
}

// What the stream says of its pictures: its length and start, for the
// progress line, and how its pictures are turned. Its rate and its
// pictures' times are the container's bookkeeping: a picture whose time
// jumps ahead is a picture of a video at a variable rate (a recorder's
// dropped pictures, a pause), never taken for damage.
void readstream(Media &m)
{
    // The video's own length where it is known: a file's duration may
    // count from 0 however late the video starts (MP4 with an offset).
    m.duration = m.video->duration > 0 && m.video->duration != AV_NOPTS_VALUE
                     ? double(m.video->duration) * av_q2d(m.video->time_base)
                 : m.fmt->duration > 0 ? double(m.fmt->duration) / AV_TIME_BASE
                                       : 0;
    m.start = m.video->start_time != AV_NOPTS_VALUE ? m.video->start_time : 0;
    // A transport stream cut short loses its last pictures in decoding
    // order; H.264 and HEVC show a picture up to 16 after it is decoded.
    if (transportstream(m))
        m.holdback = 16;
    size_t matrixsize = 0;
    const uint8_t *matrix = av_stream_get_side_data(m.video, AV_PKT_DATA_DISPLAYMATRIX, &matrixsize);
    m.streamturn = orientation(matrixsize >= 36 ? reinterpret_cast<const int32_t *>(matrix) : nullptr);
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
    if (floatonly != nullptr && par->codec_id != AV_CODEC_ID_PFM) {
        error = floatonly;
        return false;
    }
    if (par->width > 0 && !fitsplayer(par->width, par->height, error)) {
        error = "picture 1: " + error;
        return false;
    }
    // Where the decoder's threads cannot be had (EAGAIN: a limit on
    // threads, or their memory), it decodes in this thread alone.
    int ret = AVERROR(EAGAIN);
    for (int attempt = 0; attempt < 2 && ret == AVERROR(EAGAIN); ++attempt) {
        m.decoder.reset(avcodec_alloc_context3(m.codec));
        if (!m.decoder || avcodec_parameters_to_context(m.decoder.get(), par) < 0) {
            error = strerror(ENOMEM);
            return false;
        }
        setupdecoder(m, attempt == 0 ? threads : -1);
        ret = avcodec_open2(m.decoder.get(), m.codec, nullptr);
    }
    if (ret < 0) {
        error = ret == AVERROR(ENOMEM) ? "not enough memory" : averror(ret);
        return false;
    }
    m.packet.reset(av_packet_alloc());
    m.after.reset(av_packet_alloc());
    m.frame.reset(av_frame_alloc());
    if (!m.packet || !m.after || !m.frame) {
        error = strerror(ENOMEM);
        return false;
    }
    readstream(m);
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
    if (const char *unsupported = jpegunsupported(said))
        return unsupported;
    return "damaged or cut short (" + (said.empty() ? what : said) + ")";
}

// Hands the picture just converted to sink, or holds it back, handing out
// the one held longest once more than holdback are held.
bool handout(Media &m, const PictureSink &sink)
{
    if (m.holdback == 0) {
        m.handedout = m.position;
        return sink(m.picture, m.position);
    }
    m.held.emplace_back(m.position, std::move(m.picture));
    if (m.held.size() <= m.holdback)
        return true;
    std::pair<long, Picture> first = std::move(m.held.front());
    m.held.pop_front();
    m.handedout = first.first;
    return sink(first.second, first.first);
}

// Whether the input is a transport stream that ends inside a packet, as
// far as is known: a pipe's end is known once it has been read.
bool tscut(Media &m)
{
    if (!transportstream(m))
        return false;
    if (!m.stream.seekable)
        return m.stream.ended && !tswhole(m.stream.head, m.stream.headsize, m.stream.total);
    struct stat st;
    unsigned char head[kTsHead];
    ssize_t got = pread(fileno(m.stream.file), head, sizeof head, 0);
    return got >= 0 && fstat(fileno(m.stream.file), &st) == 0 && !tswhole(head, got, st.st_size);
}

// Once the input is read, or has failed: the pictures held back are handed
// out, unless the input is a transport stream cut inside a packet. Its
// last pictures in decoding order are lost, and those shown after them
// would take their numbers: the first held is named instead.
bool settle(Media &m, bool ok, const PictureSink &sink, std::string &error)
{
    if (!ok && error == "stopped")
        return false;
    if (tscut(m)) {
        m.held.clear();
        if (m.stream.error == 0)
            failat(m.handedout + 1, "damaged or cut short (the file ends inside a transport packet)",
                   error);
        return false;
    }
    for (; !m.held.empty(); m.held.pop_front()) {
        m.handedout = m.held.front().first;
        if (!sink(m.held.front().second, m.held.front().first)) {
            error = "stopped";
            return false;
        }
    }
    return ok;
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
        if (m.codec->id == AV_CODEC_ID_PFM)
            pfmupright(m.picture);
        turn(m.picture, o);
        // A still's time is no position in anything.
        if (!m.still && f->best_effort_timestamp != AV_NOPTS_VALUE)
            progress(double(f->best_effort_timestamp - m.start) * av_q2d(m.video->time_base),
                     m.duration);
        av_frame_unref(f);
        if (!handout(m, sink)) {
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
    if (m.codec->id == AV_CODEC_ID_WEBP && webpanimated(p->data, size_t(p->size))) {
        error = kAnimatedWebp;
        return false;
    }
    std::string chunk;
    if (m.codec->id == AV_CODEC_ID_PNG && !pngcrcs(p->data, size_t(p->size), chunk))
        return failat(before + 1, "damaged or cut short (CRC mismatch in its " + chunk + " chunk)",
                      error);
    // A packet of a whole picture and a damaged one: the whole one is
    // written, and the damaged one named.
    const char *jpeg = m.codec->id == AV_CODEC_ID_MJPEG ? jpegdamage(p->data, size_t(p->size), m.wholefile) : nullptr;
    if (jpeg != nullptr && jpeg != kMerged)
        return failat(before + 1, std::string("damaged or cut short (") + jpeg + ")", error);
    // The container knows it lost bytes of this picture (a file cut inside
    // it): the decoder would make a picture of what is left. A transport
    // stream's demuxer flags a continuity counter that skips too, which
    // files joined with cat do: what it says of damage is in the report.
    if ((p->flags & AV_PKT_FLAG_CORRUPT) && !transportstream(m)) {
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

// Whether the GIF input ended whole, its trailer after its last picture: a
// file is walked block by block, a stream read once is judged by its last
// byte.
bool gifcomplete(Media &m)
{
    struct stat st;
    if (m.stream.seekable)
        return fstat(fileno(m.stream.file), &st) == 0 && gifwhole(fileno(m.stream.file), st.st_size);
    return m.stream.ended && gifended(m.stream.last);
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
    // its last whole picture; but a GIF whose trailer follows its last
    // picture is whole, whatever its demuxer says of the bytes after it.
    bool gif = m.codec->id == AV_CODEC_ID_GIF, gifok = gif && gifcomplete(m);
    if (m.position > 0 && !loggederrors(m.report).empty() && !gifok)
        return failat(m.position + 1, damage(m, "the decoder reports errors"), error);
    if (m.position == 0) {
        error = "no picture could be decoded: damaged or cut short";
        return false;
    }
    if (gif && !gifok)
        return failat(m.position + 1, "damaged or cut short (the GIF ends without its trailer)",
                      error);
    return true;
}

// Whether a packet begins a picture of its format. One that does not,
// after the last picture's packet, is bytes after it (a line feed, zeros, text
// after a PNG's IEND or a JPEG's end), which their demuxers hand on as a
// packet of its own.
bool beginspicture(const Media &m, const AVPacket *p)
{
    if (m.codec->id == AV_CODEC_ID_PNG)
        return pngsignature(p->data, size_t(p->size));
    if (m.codec->id == AV_CODEC_ID_MJPEG)
        return jpegstart(p->data, size_t(p->size));
    return true;
}

// Decodes the packet read, but holds one that may be bytes after the last
// picture until another packet shows that it was not: then it is decoded
// first, and judged as any packet.
bool decodenext(Media &m, const PictureSink &sink, const ProgressSink &progress,
                std::string &error)
{
    if (m.after->size > 0 || m.after->side_data_elems > 0) {
        std::swap(m.packet, m.after);
        bool ok = decodepacket(m, sink, progress, error);
        std::swap(m.packet, m.after);
        av_packet_unref(m.after.get());
        if (!ok)
            return false;
    }
    if (m.sent > 0 && !beginspicture(m, m.packet.get())) {
        av_packet_move_ref(m.after.get(), m.packet.get());
        return true;
    }
    ++m.sent;
    return decodepacket(m, sink, progress, error);
}

// Reads every packet of the opened input through the decoder.
bool decodeall(Media &m, const PictureSink &sink, const ProgressSink &progress,
               std::string &error)
{
    int ret;
    while ((ret = av_read_frame(m.fmt.get(), m.packet.get())) >= 0) {
        bool ok = m.packet->stream_index != m.index || decodenext(m, sink, progress, error);
        av_packet_unref(m.packet.get());
        if (!ok)
            return settle(m, false, sink, error);
    }
    // A packet held as bytes after the last picture was that.
    av_packet_unref(m.after.get());
    return settle(m, finishdecoding(m, ret, sink, progress, error), sink, error);
}

}  // namespace

bool decodemedia(FILE *file, const Input &input, int threads, const PictureSink &sink,
                 const ProgressSink &progress, std::string &error)
{
    startreports();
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
    // An MP4 or MOV cut inside its index: said as what it is, not as what
    // the demuxer made of it ("End of file", no format, no decoder).
    std::string box;
    struct stat st;
    if (!ok && m.stream.seekable && m.stream.error == 0 && !m.guard.refused &&
        error.rfind("picture ", 0) != 0 && error.rfind("damaged or cut short", 0) != 0 &&
        fstat(fileno(file), &st) == 0 && movcut(fileno(file), st.st_size, box))
        error = "damaged or cut short (its " + box + " box ends beyond the file)";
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
