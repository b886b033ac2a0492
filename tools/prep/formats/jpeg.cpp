// JPEG's own checks of damage, for FFmpeg's decoder (which reads JPEG
// stills, motion JPEG and the pictures of AVI and MOV): what its decoder
// says only as a warning, and what it hands out as a picture without a
// word. It refuses a picture whose frame header has no scan after it, and
// a damaged picture merged with a whole one. Arithmetic-coded JPEG, which
// FFmpeg cannot decode, is read by libjpeg.
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "jpeg.h"

// What is wrong with the JPEG pictures of a packet, else nullptr: a frame
// header without a scan of picture data after it (FFmpeg's decoder hands
// out the picture such a header allocates, holding whatever its buffer
// held, often the picture before, and says nothing), or a second picture
// after a whole one (a stream demuxer merges a picture whose start was
// damaged with the one before it, and the decoder never looks past the
// first). Segments are skipped by their lengths, so a thumbnail inside one
// is not taken for a picture; an interlaced AVI picture (an AVI1 segment)
// holds its two fields, each a picture of its own. Bytes after the picture
// are no damage: a camera's file holds a preview picture after the main
// one, and a still is its first picture.
const char *const kMerged = "a second picture in one packet, its start damaged";

const char *jpegdamage(const uint8_t *data, size_t size, bool still)
{
    bool frame = false, scan = false, ended = false, fields = false;
    size_t at = 0;
    while (at + 1 < size) {
        // After a whole picture: a still file's picture is all there is, and
        // in a stream only the start of another picture counts; the rest
        // is bytes after the picture, no damage.
        if (ended && !fields) {
            if (still)
                return nullptr;
            if (data[at] == 0xFF && data[at + 1] == 0xD8)
                return kMerged;
            ++at;
            continue;
        }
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

bool jpegdamagewarning(const char *format)
{
    // Not "component %d is incomplete": a progressive JPEG's scan script
    // may leave bits or coefficients unsent, and one cut between its scans
    // misses its end marker.
    static const char *const kDamage[] = {"EOI missing", "overread"};
    for (const char *d : kDamage)
        if (strncmp(format, d, strlen(d)) == 0)
            return true;
    return false;
}

bool jpegstart(const uint8_t *data, size_t size)
{
    return size >= 2 && data[0] == 0xFF && data[1] == 0xD8;
}

// Arithmetic-coded JPEG, which FFmpeg 5.1 cannot decode, read by libjpeg:
// the library made for JPEG, which reads every kind of it.
namespace {

struct JpegError {
    jpeg_error_mgr manager;
    jmp_buf jump;
    std::string message;
};

// The library's fatal error: its message, and back to the reader.
void jpegfail(j_common_ptr info)
{
    auto *e = reinterpret_cast<JpegError *>(info->err);
    char text[JMSG_LENGTH_MAX];
    info->err->format_message(info, text);
    e->message = text;
    longjmp(e->jump, 1);
}

// Its warnings: corrupt data (a premature end, bytes lost) is damage.
void jpegwarn(j_common_ptr info, int level)
{
    auto *e = reinterpret_cast<JpegError *>(info->err);
    if (level < 0 && e->message.empty()) {
        char text[JMSG_LENGTH_MAX];
        info->err->format_message(info, text);
        e->message = text;
    }
}

// Decodes the picture whose header info has read, as 8-bit RGB.
bool jpegpixels(jpeg_decompress_struct &info, Picture &p, std::string &error)
{
    if (!fitsplayer(info.image_width, info.image_height, error))
        return false;
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    p.width = int(info.output_width);
    p.height = int(info.output_height);
    p.rgb.resize(size_t(p.width) * size_t(p.height) * 3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = &p.rgb[size_t(info.output_scanline) * size_t(p.width) * 3];
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    return true;
}

}  // namespace

bool jpegarithmetic(int fd)
{
    uint8_t head[1 << 16];
    ssize_t got = pread(fd, head, sizeof head, 0);
    if (got < 4 || !jpegstart(head, size_t(got)))
        return false;
    // Segments after the start marker, skipped by their lengths, up to the
    // frame header: SOF9 to SOF11 and SOF13 to SOF15 are arithmetic.
    for (size_t at = 2; at + 4 <= size_t(got);) {
        if (head[at] != 0xFF)
            return false;
        uint8_t m = head[at + 1];
        if (m == 0xFF) {
            ++at;
            continue;
        }
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC)
            return m >= 0xC9 && m != 0xCC;
        at += 2 + (size_t(head[at + 2]) << 8 | head[at + 3]);
    }
    return false;
}

bool readjpeg(FILE *file, const PictureSink &sink, std::string &error)
{
    jpeg_decompress_struct info;
    JpegError e;
    info.err = jpeg_std_error(&e.manager);
    e.manager.error_exit = jpegfail;
    e.manager.emit_message = jpegwarn;
    Picture picture;
    if (setjmp(e.jump) != 0) {
        jpeg_destroy_decompress(&info);
        error = "picture 1: damaged or cut short (" + e.message + ")";
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    bool ok = jpegpixels(info, picture, error);
    jpeg_destroy_decompress(&info);
    if (ok && !e.message.empty()) {
        error = "picture 1: damaged or cut short (" + e.message + ")";
        return false;
    }
    if (!ok)
        error = "picture 1: " + error;
    return ok && sink(picture, 1);
}

const char *jpegunsupported(const std::string &said)
{
    if (said.find("unsupported coding type") == std::string::npos)
        return nullptr;
    return "an arithmetic-coded or hierarchical JPEG, which FFmpeg 5.1 cannot decode (an "
           "arithmetic-coded one given as a file is read with libjpeg)";
}
