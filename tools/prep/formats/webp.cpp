// WebP's own limits: FFmpeg 5.1 decodes still WebP only.
#include <cstring>

#include "webp.h"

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

const char *const kAnimatedWebp =
    "animated WebP is not supported (FFmpeg 5.1 decodes still WebP only)";
