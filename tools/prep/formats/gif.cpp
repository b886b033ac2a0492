// GIF's own checks of damage, for FFmpeg's demuxer and decoder.
#include "gif.h"

bool gifended(uint8_t last)
{
    return last == 0x3B;
}
