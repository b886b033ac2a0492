// MPEG transport streams' own checks of damage, for FFmpeg's demuxer. A
// transport stream is made of whole packets: 188 bytes, 192 in M2TS (a
// 4-byte time stamp before each) and 204 in DVB (16 bytes of parity after
// each). A capture may begin inside a packet, and recordings are joined
// with cat: neither is damage. Damage is a file that ends inside a packet,
// a packet a receiver marks in error, and a PES packet shorter than its
// length. A continuity counter that skips is not damage by itself (joined
// files restart it): where bytes were lost, the decoder says so.
#include <cstdint>
#include <cstring>

#include "mpegts.h"

namespace {

const int kSync = 0x47;

// Whether packets of size bytes stand at, first, then every size bytes
// after it, as far as head holds (at least four of them).
bool packetsat(const unsigned char *head, long got, long first, long size)
{
    int seen = 0;
    for (long at = first; at < got; at += size, ++seen)
        if (head[at] != kSync)
            return false;
    return seen >= 4;
}

}  // namespace

bool tswhole(const unsigned char *head, long headsize, long long size)
{
    static const long kSizes[] = {188, 192, 204};
    for (long packet : kSizes)
        for (long first = 0; first < packet; ++first) {
            if (!packetsat(head, headsize, first, packet))
                continue;
            // An M2TS packet begins with its time stamp, 4 bytes before the
            // sync byte.
            long start = packet == 192 ? (first >= 4 ? first - 4 : first + 188) : first;
            return (size - start) % packet == 0;
        }
    return true;  // no packet structure seen: the demuxer's to judge
}

bool tsdamagemessage(const char *format)
{
    static const char *const kDamage[] = {"Packet had TEI flag set", "PES packet size mismatch"};
    for (const char *d : kDamage)
        if (strncmp(format, d, strlen(d)) == 0)
            return true;
    return false;
}
