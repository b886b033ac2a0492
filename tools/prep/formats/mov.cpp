// MP4 and QuickTime files are a run of boxes, each its size, its type and
// its contents. One cut inside its index (the moov box, at the end of a
// file written without faststart) leaves FFmpeg's demuxer saying "End of
// file" or "no decoder", or failing to see the format at all: it is said
// as what it is, a file cut short.
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "mov.h"

namespace {

uint64_t be(const uint8_t *at, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | at[i];
    return v;
}

// Whether a box's type is one that begins or stands at the top of these
// files.
bool toptype(const uint8_t *type)
{
    static const char *const kTypes[] = {"ftyp", "moov", "mdat", "free", "skip", "wide",
                                         "pnot", "uuid", "styp", "sidx", "moof", "meta"};
    for (const char *t : kTypes)
        if (memcmp(type, t, 4) == 0)
            return true;
    return false;
}

}  // namespace

bool movcut(int fd, long long size, std::string &box)
{
    uint8_t head[16];
    bool first = true;
    for (long long at = 0; at < size;) {
        ssize_t got = pread(fd, head, sizeof head, at);
        if (got < 8)
            return !first && got >= 0;  // a box header cut short
        if (first && !toptype(head + 4))
            return false;  // not such a file
        first = false;
        uint64_t length = be(head, 4);
        if (length == 1) {  // a 64-bit size follows the type
            if (got < 16)
                return true;
            length = be(head + 8, 8);
        } else if (length == 0) {  // the box runs to the end of the file
            return false;
        }
        box.assign(reinterpret_cast<const char *>(head + 4), 4);
        if (length < 8 || length > uint64_t(size - at))
            return length >= 8;
        at += (long long)length;
    }
    return false;
}
