#!/usr/bin/env python3
# make-pngs.py FOLDER: writes a corpus of PNG files that covers what a PNG
# reader must get right, and prints one line a file: its name, the pixel
# format ffmpeg is to decode it to for the reference (rgb24, gray, rgb48be,
# gray16be), and who reads it: "own" for kinoreel-prep's PNG reader,
# "ffmpeg" for what it hands to FFmpeg's decoder. Every colour type and bit depth, every filter type at every
# number of bytes a pixel, odd and one-pixel sizes, picture data split into
# many small IDAT chunks, palettes short and full, with and without tRNS,
# interlaced pictures, and the ancillary chunks renders carry.
import os
import random
import struct
import sys
import zlib

folder = sys.argv[1]
rnd = random.Random(7)


def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else b if pb <= pc else c


def filtered(row, above, bpp, kind):
    out = bytearray([kind])
    for i, x in enumerate(row):
        a = row[i - bpp] if i >= bpp else 0
        b = above[i] if above else 0
        c = above[i - bpp] if above and i >= bpp else 0
        pred = [0, a, b, (a + b) // 2, paeth(a, b, c)][kind]
        out.append((x - pred) & 255)
    return out


def write(name, w, h, depth, colour, filters, idat=None, palette=None, trns=None, extra=b'',
          interlace=False, who='own'):
    samples = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    bits = samples * depth
    rowbytes = (w * bits + 7) // 8
    bpp = max(1, bits // 8)
    rows = [bytes(rnd.randrange(256) for _ in range(rowbytes)) for _ in range(h)]
    if colour == 3:  # indices within the palette
        n = len(palette) // 3
        rows = [bytes(v % n for v in r) for r in rows] if depth == 8 else rows
    if interlace:  # seven passes; each row of a pass filtered with filter 0
        raw = b''
        starts = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
        for x0, y0, dx, dy in starts:
            pw = (w - x0 + dx - 1) // dx if w > x0 else 0
            for _ in range(y0, h, dy):
                if pw:
                    raw += b'\0' + bytes(rnd.randrange(256) for _ in range((pw * bits + 7) // 8))
    else:
        raw, above = b'', None
        for y, r in enumerate(rows):
            raw += filtered(r, above, bpp, filters[y % len(filters)])
            above = r
    data = zlib.compress(raw, 9)
    pieces = [data] if idat is None else [data[i:i + idat] for i in range(0, len(data), idat)]
    png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, depth, colour, 0, 0, int(interlace)))
    png += chunk(b'gAMA', struct.pack('>I', 45455)) + extra
    if palette is not None:
        png += chunk(b'PLTE', palette)
    if trns is not None:
        png += chunk(b'tRNS', trns)
    png += b''.join(chunk(b'IDAT', p) for p in pieces) + chunk(b'tEXt', b'Software\0make-pngs') + chunk(b'IEND', b'')
    open(os.path.join(folder, name + '.png'), 'wb').write(png)
    grey = colour in (0, 4)
    fmt = ('gray16be' if grey else 'rgb48be') if depth == 16 else ('gray' if grey else 'rgb24')
    print(name + '.png', fmt, who)


layouts = [(0, 8), (0, 16), (2, 8), (2, 16), (4, 8), (4, 16), (6, 8), (6, 16)]
for colour, depth in layouts:
    for kind in range(5):  # each filter alone, at this number of bytes a pixel
        write('c%dd%df%d' % (colour, depth, kind), 13, 7, depth, colour, [kind])
    write('c%dd%dmixed' % (colour, depth), 31, 9, depth, colour, [4, 1, 2, 3, 0, 4, 4])
for colour, depth in [(0, 8), (2, 8), (6, 16)]:  # odd and one-pixel sizes
    for w, h in [(1, 1), (1, 9), (9, 1), (3, 2), (33, 17)]:
        write('size%dx%dc%dd%d' % (w, h, colour, depth), w, h, depth, colour, [4, 1, 3])
write('smallidats', 40, 12, 8, 2, [4, 2], idat=5)
write('oneidatbyteeach', 7, 5, 8, 6, [1, 4], idat=1)
full = bytes(rnd.randrange(256) for _ in range(768))
write('palettefull', 21, 11, 8, 3, [0, 1, 2, 3, 4], palette=full)
write('paletteshort', 21, 11, 8, 3, [4, 2], palette=bytes([255, 0, 0, 0, 255, 0, 0, 0, 255]))
write('palettetrns', 21, 11, 8, 3, [4], palette=full, trns=bytes(rnd.randrange(256) for _ in range(100)))
write('greytrns', 9, 9, 8, 0, [4], trns=struct.pack('>H', 77))
write('rgbtrns16', 9, 9, 16, 2, [4], trns=struct.pack('>HHH', 1, 2, 3))
write('privatechunks', 9, 4, 8, 2, [4],
      extra=chunk(b'iCCP', b'p\0\0' + zlib.compress(b'profile')) + chunk(b'prVt', b'anything'))
# Handed to FFmpeg's decoder: interlaced, and fewer than 8 bits a sample.
write('interlaced', 19, 13, 8, 2, [0], interlace=True, who='ffmpeg')
write('interlaced16', 11, 10, 16, 6, [0], interlace=True, who='ffmpeg')
write('grey1bit', 19, 5, 1, 0, [0, 4], who='ffmpeg')
write('grey4bit', 19, 5, 4, 0, [1, 2], who='ffmpeg')
write('palette2bit', 19, 5, 2, 3, [3], palette=bytes([9, 8, 7, 200, 100, 50, 0, 0, 0, 255, 255, 255]),
      who='ffmpeg')
