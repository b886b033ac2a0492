// MPEG transport streams' own checks of damage (mpegts.cpp).
#pragma once

// The bytes of a stream's start that tswhole looks at: enough for four
// packets of the largest size, wherever the first begins.
const long kTsHead = 204 * 8;

// Whether a transport stream of size bytes, whose first bytes are head
// (headsize of them, up to kTsHead), ends on a packet's end: one that ends
// inside a packet was cut, its last pictures lost.
bool tswhole(const unsigned char *head, long headsize, long long size);

// Whether a message of FFmpeg's transport stream demuxer (its format
// string) says that a packet's bytes are damaged.
bool tsdamagemessage(const char *format);
