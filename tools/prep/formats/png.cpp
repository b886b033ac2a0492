// PNG's own checks of damage, for FFmpeg's decoder: the CRC of every
// chunk up to IEND, and a size claim that the file's data could never
// hold. Bytes after IEND are no damage.
#include <zlib.h>

#include <cstring>

#include "png.h"

bool pngsignature(const uint8_t *data, size_t size)
{
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    return size >= 8 && memcmp(data, kSignature, 8) == 0;
}

// Whether every chunk of a PNG has the CRC it claims; else bad names the
// chunk. The decoder's own check (AV_EF_CRCCHECK) computes CRCs with a
// table several times slower than zlib's, a twentieth of a PNG sequence's
// conversion time; here one pass over the file does it. What is not a PNG,
// or is cut short, is the decoder's to say.
bool pngcrcs(const uint8_t *data, size_t size, std::string &bad)
{
    auto be32 = [&](size_t at) {
        return uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 |
               uint32_t(data[at + 3]);
    };
    if (!pngsignature(data, size))
        return true;
    for (size_t at = 8; at + 12 <= size;) {
        uint32_t length = be32(at);
        if (length > size - at - 12)
            return true;
        if (uint32_t(crc32(0, data + at + 4, length + 4)) != be32(at + 8 + length)) {
            bad.assign(reinterpret_cast<const char *>(data + at + 4), 4);
            return false;
        }
        // The picture ends here; what follows is not read.
        if (memcmp(data + at + 4, "IEND", 4) == 0)
            return true;
        at += 12 + length;
    }
    return true;
}

bool pngcanhold(long long width, long long height, long long bytes)
{
    return (long long)height * (1 + ((long long)width + 7) / 8) <= bytes * 1032;
}
