#!/usr/bin/env python3
# set-rotation.py IN OUT A B C D: copies an MP4 file with the 2x2 part of
# its video track's display matrix (tkhd) set to A B C D (in units of
# 1/65536), as a phone writes it for a portrait video: 0 1 -1 0 turns the
# picture 90 degrees clockwise. Fractions are allowed (0.7071 for 45
# degrees).
import struct
import sys

data = bytearray(open(sys.argv[1], 'rb').read())
a, b, c, d = (int(round(float(v) * 65536)) for v in sys.argv[3:7])
at = data.index(b'tkhd')
version = data[at + 4]
# After the box type: version and flags, two times, track ID, reserved,
# duration (each 8 bytes wide in version 1), reserved, layer, group,
# volume, reserved; then the matrix.
matrix = at + 4 + 4 + (28 if version == 1 else 16) + 4 + 8 + 8
struct.pack_into('>9i', data, matrix, a, b, 0, c, d, 0, 0, 0, 1 << 30)
open(sys.argv[2], 'wb').write(data)
