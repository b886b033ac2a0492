// OpenEXR's own checks of damage, for FFmpeg's decoder, and its magic
// number.
#include <cstring>

#include "exr.h"

bool isexr(const unsigned char *head, size_t size)
{
    static const unsigned char exr[4] = {0x76, 0x2f, 0x31, 0x01};
    return size >= 4 && memcmp(head, exr, 4) == 0;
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
