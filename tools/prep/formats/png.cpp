// PNG: the converter's own reader for the layouts renders write (8- and
// 16-bit grey, grey with alpha, RGB, RGBA, 8-bit palette with or without
// tRNS), on libdeflate's inflate and CRC-32: 2.5 times zlib's speed, where
// inflating is most of a PNG's decoding. Alpha is dropped, the colour as
// stored; 16-bit samples are rounded to 8 bits. Everything else (interlaced
// pictures, fewer bits a sample, a file read from a pipe) and every file it
// finds anything wrong with goes to FFmpeg's decoder, whose judgement of
// damage stands: the CRC of every chunk up to IEND, a size claim that the
// file's data could never hold. Bytes after IEND are no damage.
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "png.h"

bool pngsignature(const uint8_t *data, size_t size)
{
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    return size >= 8 && memcmp(data, kSignature, 8) == 0;
}

// Whether every chunk of a PNG has the CRC it claims; else bad names the
// chunk. The decoder's own check (AV_EF_CRCCHECK) computes CRCs with a
// table several times slower than libdeflate's; here one pass over the
// file does it. What is not a PNG, or is cut short, is the decoder's to
// say.
bool pngcrcs(const uint8_t *data, size_t size, std::string &bad)
{
    auto be32 = [&](size_t at) {
        return uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 |
               uint32_t(data[at + 3]);
    };
    if (!pngsignature(data, size))
        return true;
    for (size_t at = 8; at + 12 <= size;) {
        uint32_t length = be32(at);
        if (length > size - at - 12)
            return true;
        if (libdeflate_crc32(0, data + at + 4, length + 4) != be32(at + 8 + length)) {
            bad.assign(reinterpret_cast<const char *>(data + at + 4), 4);
            return false;
        }
        // The picture ends here; what follows is not read.
        if (memcmp(data + at + 4, "IEND", 4) == 0)
            return true;
        at += 12 + length;
    }
    return true;
}

bool pngcanhold(long long width, long long height, long long bytes)
{
    return (long long)height * (1 + ((long long)width + 7) / 8) <= bytes * 1032;
}

namespace {

uint32_t be32(const uint8_t *at)
{
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | uint32_t(at[3]);
}

// What IHDR says, and what the reader makes of it.
struct Header {
    long width, height;
    int depth, colour;       // bits a sample; 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
    int samples;             // a pixel's
    size_t pixelbytes, rowbytes;
};

// Whether IHDR's 13 bytes describe a picture this reader reads.
bool readable(const uint8_t *ihdr, Header &h)
{
    h.width = long(be32(ihdr)), h.height = long(be32(ihdr + 4));
    h.depth = ihdr[8], h.colour = ihdr[9];
    static const int kSamples[7] = {1, 0, 3, 1, 2, 0, 4};
    if (h.colour > 6 || kSamples[h.colour] == 0 || ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] != 0)
        return false;
    h.samples = kSamples[h.colour];
    bool depths = h.colour == 3 ? h.depth == 8 : h.depth == 8 || h.depth == 16;
    h.pixelbytes = size_t(h.samples) * size_t(h.depth / 8);
    h.rowbytes = size_t(h.width) * h.pixelbytes;
    return depths && h.width > 0 && h.height > 0;
}

// The chunks up to IEND, each whole and its CRC right: IHDR, PLTE (with
// its colour count), and the picture data, gathered where it comes in
// several IDAT chunks. False for anything else, which FFmpeg judges.
struct Chunks {
    const uint8_t *ihdr = nullptr;
    const uint8_t *palette = nullptr;
    size_t colours = 0;
    std::vector<uint8_t> gathered;
    const uint8_t *data = nullptr;
    size_t datasize = 0;
};

bool walk(const uint8_t *file, size_t size, Chunks &c)
{
    for (size_t at = 8; at + 12 <= size;) {
        uint32_t length = be32(file + at);
        const uint8_t *type = file + at + 4, *body = file + at + 8;
        if (length > size - at - 12 || libdeflate_crc32(0, type, length + 4) != be32(body + length))
            return false;
        if (memcmp(type, "IEND", 4) == 0)
            return c.ihdr != nullptr && c.data != nullptr;
        if (memcmp(type, "IHDR", 4) == 0 && length == 13 && c.ihdr == nullptr)
            c.ihdr = body;
        else if (memcmp(type, "PLTE", 4) == 0 && length % 3 == 0 && length <= 768)
            c.palette = body, c.colours = length / 3;
        else if (memcmp(type, "IDAT", 4) == 0 && c.data == nullptr)
            c.data = body, c.datasize = length;
        else if (memcmp(type, "IDAT", 4) == 0) {
            if (c.gathered.empty())
                c.gathered.assign(c.data, c.data + c.datasize);
            c.gathered.insert(c.gathered.end(), body, body + length);
            c.data = c.gathered.data(), c.datasize = c.gathered.size();
        } else if (!(type[0] & 0x20))
            return false;  // a critical chunk this reader does not know
        at += 12 + length;
    }
    return false;  // no IEND
}

uint8_t paeth(uint8_t a, uint8_t b, uint8_t c)
{
    int p = int(a) + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// One row unfiltered into out, above being the row before it, unfiltered
// (nullptr for the first); bpp bytes a pixel. False for an unknown filter.
bool unfilter(int filter, const uint8_t *in, const uint8_t *above, uint8_t *out, size_t n, size_t bpp)
{
    switch (filter) {
    case 0: memcpy(out, in, n); return true;
    case 1:
        memcpy(out, in, bpp);
        for (size_t i = bpp; i < n; ++i)
            out[i] = uint8_t(in[i] + out[i - bpp]);
        return true;
    case 2:
        for (size_t i = 0; i < n; ++i)
            out[i] = uint8_t(in[i] + (above ? above[i] : 0));
        return true;
    case 3:
        for (size_t i = 0; i < n; ++i)
            out[i] = uint8_t(in[i] + ((i >= bpp ? out[i - bpp] : 0) + (above ? above[i] : 0)) / 2);
        return true;
    case 4:
        for (size_t i = 0; i < n; ++i)
            out[i] = uint8_t(in[i] + paeth(i >= bpp ? out[i - bpp] : 0, above ? above[i] : 0,
                                           i >= bpp && above ? above[i - bpp] : 0));
        return true;
    }
    return false;
}

// An unfiltered row as 8-bit RGB; false for a palette index beyond the
// palette, which FFmpeg judges.
bool torgb(const Header &h, const Chunks &c, const uint8_t *row, uint8_t *out)
{
    for (long x = 0; x < h.width; ++x, out += 3) {
        if (h.colour == 3) {
            if (row[x] >= c.colours)
                return false;
            memcpy(out, c.palette + 3 * size_t(row[x]), 3);
            continue;
        }
        uint8_t v[3];
        for (int k = 0; k < (h.colour == 2 || h.colour == 6 ? 3 : 1); ++k) {
            const uint8_t *s = row + size_t(x) * h.pixelbytes + size_t(k) * size_t(h.depth / 8);
            v[k] = h.depth == 8 ? s[0] : uint8_t(((uint32_t(s[0]) << 8 | s[1]) * 255 + 32767) / 65535);
        }
        if (h.colour == 0 || h.colour == 4)
            v[1] = v[2] = v[0];
        memcpy(out, v, 3);
    }
    return true;
}

// The rows inflated and unfiltered into p; false for data that does not
// inflate to exactly the picture's rows, or an unknown filter.
bool decoderows(const Header &h, const Chunks &c, Picture &p)
{
    static thread_local std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)>
        inflater(libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    if (!inflater)
        throw std::bad_alloc();
    size_t stride = 1 + h.rowbytes, got = 0;
    std::vector<uint8_t> filtered(stride * size_t(h.height));
    if (libdeflate_zlib_decompress(inflater.get(), c.data, c.datasize, filtered.data(), filtered.size(),
                                   &got) != LIBDEFLATE_SUCCESS || got != filtered.size())
        return false;
    p.width = int(h.width), p.height = int(h.height);
    p.rgb.resize(size_t(h.width) * size_t(h.height) * 3);
    bool direct = h.colour == 2 && h.depth == 8;  // the unfiltered rows are the picture's
    std::vector<uint8_t> rows(direct ? 0 : 2 * h.rowbytes);
    for (long y = 0; y < h.height; ++y) {
        const uint8_t *in = &filtered[size_t(y) * stride];
        uint8_t *out = direct ? &p.rgb[size_t(y) * h.rowbytes] : &rows[size_t(y & 1) * h.rowbytes];
        const uint8_t *above = y == 0 ? nullptr : direct ? out - h.rowbytes : &rows[size_t(~y & 1) * h.rowbytes];
        if (!unfilter(in[0], in + 1, above, out, h.rowbytes, h.pixelbytes))
            return false;
        if (!direct && !torgb(h, c, out, &p.rgb[size_t(y) * size_t(h.width) * 3]))
            return false;
    }
    return true;
}

}  // namespace

PngRead readpng(FILE *file, Picture &picture, std::string &error)
{
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 8)
        return PngOther;
    // Through the stream, from where it stands (its start): a read error
    // is the system's, never taken for damage.
    std::vector<uint8_t> bytes(size_t(st.st_size));
    size_t got = fread(bytes.data(), 1, bytes.size(), file);
    if (ferror(file)) {
        error = strerror(errno ? errno : EIO);
        return PngFailed;
    }
    Chunks c;
    Header h;
    bool ours = got == bytes.size() && pngsignature(bytes.data(), bytes.size()) &&
                walk(bytes.data(), bytes.size(), c) && readable(c.ihdr, h) &&
                (h.colour != 3 || c.palette != nullptr) && fitsplayer(h.width, h.height, error) &&
                pngcanhold(h.width, h.height, st.st_size) && decoderows(h, c, picture);
    if (!ours)
        rewind(file);
    return ours ? PngDone : PngOther;
}
