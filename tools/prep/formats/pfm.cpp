// PFM: floating-point RGB or grey, read by FFmpeg's decoder. It stores its
// bottom row first, as its definition and the programs that write it have
// it; FFmpeg 5.1 reads it top first.
#include "../pixels/turn.h"
#include "pfm.h"

bool ispfm(const unsigned char *head, size_t size)
{
    // PF (colour) or Pf (grey), then white space.
    return size >= 3 && head[0] == 'P' && (head[1] == 'F' || head[1] == 'f') &&
           (head[2] == ' ' || (head[2] >= '\t' && head[2] <= '\r'));
}

void pfmupright(Picture &picture)
{
    Orientation upright;
    upright.vflip = true;
    turn(picture, upright);
}
