// GIF's own checks of damage, for FFmpeg's demuxer and decoder. A GIF is
// its header and colour table, then blocks, each an extension or a
// picture whose data is sub-blocks up to an empty one, then its trailer
// byte. Cut short, the demuxer and the decoder stop at the last whole
// picture and say nothing; bytes after the trailer (a line feed, zeros,
// text) are no part of it, though the demuxer complains of them.
#include <unistd.h>

#include <vector>

#include "gif.h"

namespace {

// The bytes of a file read in order through pread, a block at a time, so
// that the stream the demuxer reads keeps its place.
struct Bytes {
    int fd;
    long long size, at = 0, start = 0;
    std::vector<uint8_t> block = std::vector<uint8_t>(1 << 16);
    long filled = 0;
};

// The next byte, or -1 past the end or on a read error.
int byte(Bytes &b)
{
    if (b.at >= b.start + b.filled) {
        b.start = b.at;
        ssize_t got = b.at < b.size ? pread(b.fd, b.block.data(), b.block.size(), b.at) : 0;
        b.filled = got > 0 ? long(got) : 0;
        if (b.filled == 0)
            return -1;
    }
    return b.block[b.at++ - b.start];
}

bool skip(Bytes &b, long long count)
{
    b.at += count;
    return b.at <= b.size;
}

// Sub-blocks, each a length byte and its bytes, up to an empty one.
bool subblocks(Bytes &b)
{
    for (int length; (length = byte(b)) != 0;)
        if (length < 0 || !skip(b, length))
            return false;
    return true;
}

// A colour table, when the packed field says there is one.
bool colourtable(Bytes &b, int packed)
{
    return !(packed & 0x80) || skip(b, 3LL << ((packed & 7) + 1));
}

}  // namespace

bool gifended(uint8_t last)
{
    return last == 0x3B;
}

bool gifwhole(int fd, long long size)
{
    Bytes b{fd, size};
    // "GIF87a" or "GIF89a", the screen's size, its packed field, two more.
    if (!skip(b, 10))
        return false;
    int packed = byte(b);
    if (packed < 0 || !skip(b, 2) || !colourtable(b, packed))
        return false;
    for (;;) {
        int label = byte(b);
        if (label == 0x3B)
            return true;
        if (label == 0x21) {  // an extension: its label, then sub-blocks
            if (byte(b) < 0 || !subblocks(b))
                return false;
        } else if (label == 0x2C) {  // a picture: its place, size, packed field
            if (!skip(b, 8) || (packed = byte(b)) < 0 || !colourtable(b, packed) ||
                byte(b) < 0 || !subblocks(b))
                return false;
        } else {
            return false;
        }
    }
}
