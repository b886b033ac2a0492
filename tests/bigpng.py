#!/usr/bin/env python3
# bigpng.py OUT: writes a black RGB PNG of 12000x12000, interlaced (Adam7),
# which kinoreel-prep hands to FFmpeg's decoder: a picture of 432 MB from a
# file of 2 MB, for running that decoder out of memory.
import struct
import sys
import zlib

w = h = 12000


def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))


passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
z = zlib.compressobj(1)
data = []
for x0, y0, dx, dy in passes:
    row = bytes(1 + 3 * ((w - x0 + dx - 1) // dx))  # filter 0, then the pass's pixels
    data += [z.compress(row) for _ in range((h - y0 + dy - 1) // dy)]
data.append(z.flush())
open(sys.argv[1], 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 1)) +
                              chunk(b'IDAT', b''.join(data)) + chunk(b'IEND', b''))
