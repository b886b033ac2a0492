// FFmpeg's side of kinoreel-prep, within its room: one input being
// decoded (its stream, container, decoder and report), opened by
// medium.cpp, its messages kept by report.cpp, decoded by decode.cpp.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "../formats/mpegts.h"
#include "../inputs.h"
#include "../picture.h"
#include "../pixels/convert.h"
#include "../pixels/turn.h"

struct Stream {
    FILE *file = nullptr;
    bool seekable = false;
    int error = 0;        // the first read error's errno
    bool ended = false;   // its end was read
    uint8_t last = 0;     // the last byte read
    // Of a stream read once (a pipe), for the checks of its end: the bytes
    // read, and the first of them.
    long long total = 0;
    unsigned char head[kTsHead] = {};
    long headsize = 0;
};

void freeio(AVIOContext *io);
void closeinput(AVFormatContext *f);
void freecodec(AVCodecContext *c);
void freepacket(AVPacket *p);
void freeframe(AVFrame *f);

using IoPtr = std::unique_ptr<AVIOContext, decltype(&freeio)>;
using FormatPtr = std::unique_ptr<AVFormatContext, decltype(&closeinput)>;
using CodecPtr = std::unique_ptr<AVCodecContext, decltype(&freecodec)>;
using PacketPtr = std::unique_ptr<AVPacket, decltype(&freepacket)>;
using FramePtr = std::unique_ptr<AVFrame, decltype(&freeframe)>;

// An error code of the libraries, said in words.
std::string averror(int code);

// What a format context may open besides the stream it was given: the
// input's own name, which the still-picture reader opens itself, and
// nothing else. A playlist or a list of files (HLS, ffconcat) would read
// other files of the disk by path.
struct OpenGuard {
    std::string url;
    bool refused = false;
    int (*open)(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **) = nullptr;
};

// What the libraries said of one input (report.cpp); its decoder's own
// threads log too, hence the lock.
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

// FFmpeg's log goes to the reports from now on (once).
void startreports();
// While an input is decoded its report is this thread's, and it takes the
// messages that name no input.
void openreport(Report &r);
void closereport(Report &r);
// What the report holds: the messages said so far, one a line.
std::string loggederrors(Report &r);

// One input being decoded: its stream, container, decoder and report.
struct Media {
    Stream stream;
    IoPtr io{nullptr, freeio};
    FormatPtr fmt{nullptr, closeinput};
    OpenGuard guard;
    Report report;
    int index = -1;
    AVStream *video = nullptr;
    const AVCodec *codec = nullptr;
    CodecPtr decoder{nullptr, freecodec};
    bool still = false;      // a file of one still picture, not probed
    bool wholefile = false;  // one packet holds the whole file
    bool intraonly = false;  // its pictures stand alone: a still, or an intra-only codec
    PacketPtr packet{nullptr, freepacket};
    PacketPtr after{nullptr, freepacket};  // held: perhaps bytes after the last picture
    FramePtr frame{nullptr, freeframe};
    Converter converter;
    Picture picture;
    long position = 0;  // pictures taken from the decoder
    long sent = 0;      // packets of the video stream decoded
    double duration = 0;
    int64_t start = 0;
    Orientation streamturn;
    // Pictures held back, with their positions, until the input's end says
    // whether they may be written (a transport stream), at most holdback.
    std::deque<std::pair<long, Picture>> held;
    size_t holdback = 0;
    long handedout = 0;  // the pictures handed on, held ones not counted
};

// Opens the input through its own stream, with the guards that keep it to
// the file named, and finds its video stream.
bool openmedia(Media &m, FILE *file, const Input &input, std::string &error);
// The reason an input failed as a whole, from what is known of it.
std::string whyfailed(Media &m, int code);
