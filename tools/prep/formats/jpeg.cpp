// JPEG's own checks of damage, for FFmpeg's decoder (which reads JPEG
// stills, motion JPEG and the pictures of AVI and MOV): what its decoder
// says only as a warning, and what it hands out as a picture without a
// word. It refuses a picture whose frame header has no scan after it, and
// a damaged picture merged with a whole one.
#include <cstdint>
#include <cstring>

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
