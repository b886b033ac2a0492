#!/usr/bin/env python3
# damage-mjpeg.py IN OUT K [noscan|zerostart]: copies an MJPEG file with
# the entropy-coded data of its K-th picture (from 1) scrambled, as a bad
# sector or a failed transfer leaves it; every other byte stays. With
# noscan, the marker of that picture's scan is made a comment instead, so
# that the picture has a whole header and no picture data; with zerostart,
# the 198 bytes after its start marker are zeroed.
import sys

data = bytearray(open(sys.argv[1], 'rb').read())
k = int(sys.argv[3])
starts = [i for i in range(len(data) - 1) if data[i] == 0xFF and data[i + 1] == 0xD8]
scan = data.index(b'\xff\xda', starts[k - 1])
mode = sys.argv[4] if len(sys.argv) > 4 else ''
if mode == 'zerostart':
    for i in range(starts[k - 1] + 2, starts[k - 1] + 200):
        data[i] = 0
elif mode == 'noscan':
    data[scan + 1] = 0xFE
else:
    for i in range(scan + 40, scan + 140):
        data[i] = 0xFF if i % 7 == 0 else data[i] ^ 0x5A
open(sys.argv[2], 'wb').write(data)
