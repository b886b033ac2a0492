// MPEG transport streams' own checks of damage (mpegts.cpp).
#pragma once

// Whether a transport stream file of size bytes ends on a packet's end:
// one that ends inside a packet was cut, its last pictures lost.
bool tswhole(long long size);
