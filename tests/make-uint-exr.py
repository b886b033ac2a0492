#!/usr/bin/env python3
# Writes to standard output a 2x2 EXR whose one channel, Y, holds whole
# numbers (pixel type UINT), uncompressed: an EXR that is no floating-point
# picture, which ffmpeg cannot write.
import struct, sys
w, h = 2, 2
def attr(name, typ, data):
    return name.encode()+b'\0'+typ.encode()+b'\0'+struct.pack('<i', len(data))+data
# one channel Y, pixel type 0 = UINT
chlist = b'Y\0' + struct.pack('<iBxxxii', 0, 0, 1, 1) + b'\0'
hdr = b''.join([
    attr('channels', 'chlist', chlist),
    attr('compression', 'compression', b'\0'),
    attr('dataWindow', 'box2i', struct.pack('<iiii', 0, 0, w-1, h-1)),
    attr('displayWindow', 'box2i', struct.pack('<iiii', 0, 0, w-1, h-1)),
    attr('lineOrder', 'lineOrder', b'\0'),
    attr('pixelAspectRatio', 'float', struct.pack('<f', 1)),
    attr('screenWindowCenter', 'v2f', struct.pack('<ff', 0, 0)),
    attr('screenWindowWidth', 'float', struct.pack('<f', 1)),
]) + b'\0'
head = struct.pack('<I', 20000630) + struct.pack('<I', 2) + hdr
table_size = 8*h
start = len(head) + table_size
blocks = []
off = start
offsets = []
for y in range(h):
    data = struct.pack('<' + 'I'*w, *[1000*(y*w+x+1) for x in range(w)])
    b = struct.pack('<ii', y, len(data)) + data
    offsets.append(off); off += len(b); blocks.append(b)
sys.stdout.buffer.write(head + b''.join(struct.pack('<Q', o) for o in offsets) + b''.join(blocks))
