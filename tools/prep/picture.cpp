// The largest picture the player shows, checked by every reader before a
// picture's memory is taken.
#include <climits>

#include "picture.h"

bool fitsplayer(long long w, long long h, std::string &error)
{
    if (w <= 32767 && h <= 32767 && w * h <= INT_MAX / 3)
        return true;
    error = "picture of " + std::to_string(w) + "x" + std::to_string(h) +
            " too large for the player (sides up to 32767, frames up to 2147483647 bytes)";
    return false;
}
