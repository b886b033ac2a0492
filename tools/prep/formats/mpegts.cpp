// MPEG transport streams' own checks of damage, for FFmpeg's demuxer: a
// transport stream is made of whole packets of 188 bytes (192 in M2TS).
#include "mpegts.h"

bool tswhole(long long size)
{
    return size % 188 == 0 || size % 192 == 0;
}
