#!/usr/bin/python3
# oiio-pixels.py FILE CHANNELS [SUBIMAGE [uint]]: writes to standard output
# the picture as OpenImageIO reads it: its display window (black where the
# data window does not reach), the named channels (comma-separated), 32-bit
# floats (or, with uint, the 32-bit whole numbers of whole-number channels),
# little-endian, row after row from the top. The independent reading the
# converter's EXR frames are held against.
import sys

import OpenImageIO as oiio

path, channels = sys.argv[1], sys.argv[2].split(',')
buf = oiio.ImageBuf(path, int(sys.argv[3]) if len(sys.argv) > 3 else 0, 0)
if buf.has_error:
    sys.exit(buf.geterror())
names = list(buf.spec().channelnames)
picked = oiio.ImageBufAlgo.channels(buf, tuple(names.index(c) for c in channels))
whole = len(sys.argv) > 4 and sys.argv[4] == 'uint'
pixels = picked.get_pixels(oiio.UINT32 if whole else oiio.FLOAT, buf.roi_full)
sys.stdout.buffer.write(pixels.astype('<u4' if whole else '<f4').tobytes())
