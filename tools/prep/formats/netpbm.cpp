// Reading netpbm pictures (P1 to P6, plain and raw, and PAM, P7, with or
// without its TUPLTYPE) as 8-bit RGB: maxval 1 to 65535, comments, several
// pictures back to back; alpha is dropped. Refused: a PAM of more than 4
// samples a pixel, samples above maxval, anything but white space or zero
// bytes after the last picture. Memory follows the data: a regular file's
// header is checked against the bytes the file holds, and from a pipe the
// picture grows as its rows arrive.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>

#include "netpbm.h"

namespace {

// The stream, the bytes taken from it, and the first read error's errno.
struct Reader {
    FILE *file;
    long long taken;
    int error;
};

int next(Reader &r)
{
    int c = getc(r.file);
    if (c != EOF)
        ++r.taken;
    else if (ferror(r.file) && r.error == 0)
        r.error = errno ? errno : EIO;
    return c;
}

void putback(Reader &r, int c)
{
    ungetc(c, r.file);
    --r.taken;
}

size_t readbytes(Reader &r, unsigned char *buffer, size_t size)
{
    size_t got = fread(buffer, 1, size, r.file);
    r.taken += (long long)got;
    if (got < size && ferror(r.file) && r.error == 0)
        r.error = errno ? errno : EIO;
    return got;
}

// The message for an input that ended: a read error is never taken for the
// end of the input.
std::string cutshort(const Reader &r, const char *where)
{
    if (r.error != 0)
        return strerror(r.error);
    return std::string("picture cut short in its ") + where;
}

bool isspacebyte(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Skips a comment's bytes after its '#', up to and with its line end.
void skipcomment(Reader &r)
{
    int c;
    do
        c = next(r);
    while (c != '\n' && c != '\r' && c != EOF);
}

// Skips white space and comments, which run from # to the end of the line.
// Gives the first other byte, left unread, or EOF.
int skipspace(Reader &r)
{
    for (;;) {
        int c = next(r);
        if (c == '#') {
            skipcomment(r);
            continue;
        }
        if (c == EOF || !isspacebyte(c)) {
            if (c != EOF)
                putback(r, c);
            return c;
        }
    }
}

std::string quotedbyte(int c)
{
    return "'" + std::string(1, char(c)) + "'";
}

// A decimal number after white space and comments, up to limit.
bool readnumber(Reader &r, long limit, long &value, const char *what, std::string &error)
{
    int c = skipspace(r);
    if (c == EOF) {
        error = cutshort(r, what);
        return false;
    }
    if (!isdigit(c)) {
        error = std::string("bad ") + what + ": " + quotedbyte(c) + " is not a digit";
        return false;
    }
    value = 0;
    while ((c = next(r)) != EOF && isdigit(c)) {
        value = value * 10 + (c - '0');
        if (value > limit) {
            error = std::string(what) + " above " + std::to_string(limit);
            return false;
        }
    }
    if (c != EOF)
        putback(r, c);
    else if (r.error != 0) {
        error = strerror(r.error);
        return false;
    }
    return true;
}

unsigned char scale(long sample, long maxval)
{
    return static_cast<unsigned char>((sample * 255 + maxval / 2) / maxval);
}

// Room for more of the picture, grown as the data comes.
unsigned char *grow(Picture &p, size_t bytes)
{
    size_t at = p.rgb.size();
    p.rgb.resize(at + bytes);
    return p.rgb.data() + at;
}

// A raw raster read in pieces of at most 1 MiB, so that no buffer is ever
// larger than the data that came.
// depth: the samples a pixel has in the file (PAM's alpha among them),
// of which the first, or the first three, are kept.
bool readraw(Reader &r, int format, int depth, long maxval, Picture &p, std::string &error)
{
    const size_t kPiece = size_t(1) << 20;
    size_t persample = maxval > 255 ? 2 : 1;
    size_t rowbytes = format == 0 ? (size_t(p.width) + 7) / 8
                                  : size_t(p.width) * size_t(depth) * persample;
    size_t total = rowbytes * size_t(p.height);
    std::vector<unsigned char> piece(std::min(total, kPiece));
    size_t done = 0;
    while (done < total) {
        size_t want = std::min(total - done, kPiece);
        size_t got = readbytes(r, piece.data(), want);
        if (got < want) {
            error = cutshort(r, "pixels");
            return false;
        }
        if (format == 0) {
            // Rows of bits padded to whole bytes, most significant bit first.
            for (size_t k = 0; k < got; ++k) {
                size_t x0 = ((done + k) % rowbytes) * 8;
                for (int bit = 0; bit < 8 && x0 + size_t(bit) < size_t(p.width); ++bit) {
                    unsigned char v = (piece[k] >> (7 - bit)) & 1 ? 0 : 255;
                    unsigned char *out = grow(p, 3);
                    out[0] = out[1] = out[2] = v;
                }
            }
        } else {
            // Two-byte samples come whole: pieces and rows are even in size.
            size_t samples = got / persample, first = done / persample;
            size_t kept = format == 2 ? 3 : 1, o = 0;
            unsigned char *out = grow(p, format == 2 ? samples : samples * 3);
            for (size_t i = 0; i < samples; ++i) {
                long sample = persample == 2 ? piece[2 * i] << 8 | piece[2 * i + 1] : piece[i];
                if (sample > maxval) {
                    error = "sample " + std::to_string(sample) + " above maxval " +
                            std::to_string(maxval);
                    return false;
                }
                // Alpha is dropped: the colour as stored.
                if ((first + i) % size_t(depth) >= kept)
                    continue;
                unsigned char v = scale(sample, maxval);
                if (format == 2) {
                    out[o++] = v;
                } else {
                    out[o] = out[o + 1] = out[o + 2] = v;
                    o += 3;
                }
            }
            p.rgb.resize(size_t(out - p.rgb.data()) + o);
        }
        done += got;
    }
    return true;
}

// A plain raster: '0'/'1' characters for a bitmap, decimal samples else.
bool readplain(Reader &r, int format, long maxval, Picture &p, std::string &error)
{
    size_t count = size_t(p.width) * size_t(p.height) * (format == 2 ? 3 : 1);
    for (size_t i = 0; i < count; ++i) {
        unsigned char v;
        if (format == 0) {
            int c = skipspace(r);
            if (c == EOF) {
                error = cutshort(r, "pixels");
                return false;
            }
            next(r);
            if (c != '0' && c != '1') {
                error = "bad bit " + quotedbyte(c);
                return false;
            }
            v = c == '1' ? 0 : 255;
        } else {
            long sample;
            if (!readnumber(r, INT_MAX, sample, "sample", error)) {
                if (error.rfind("picture cut short", 0) == 0)
                    error = "picture cut short in its pixels";
                // Too many digits to show: what it exceeds is maxval.
                if (error.rfind("sample above", 0) == 0)
                    error = "sample above maxval " + std::to_string(maxval);
                return false;
            }
            if (sample > maxval) {
                error = "sample " + std::to_string(sample) + " above maxval " + std::to_string(maxval);
                return false;
            }
            v = scale(sample, maxval);
        }
        if (format == 2) {
            p.rgb.push_back(v);
        } else {
            unsigned char *out = grow(p, 3);
            out[0] = out[1] = out[2] = v;
        }
    }
    return true;
}

}  // namespace

bool looksnetpbm(int c, int next)
{
    // Not '#': netpbm has comments only after its magic number, and XBM
    // begins with one. PFM (PF, Pf) is FFmpeg's to read.
    return c == EOF || isspacebyte(c) || (c == 'P' && (next == EOF || (next >= '1' && next <= '7')));
}

namespace {

// A PAM header after its P7: lines of a field and its value, up to ENDHDR
// and its line end. TUPLTYPE is optional (the depth says what the samples
// are), as netpbm and ImageMagick read it; 1 or 2 samples a pixel are
// grey (and alpha), 3 or 4 colour (and alpha).
bool readpamheader(Reader &r, long &width, long &height, long &depth, long &maxval,
                   std::string &error)
{
    width = height = depth = maxval = -1;
    for (;;) {
        int c = skipspace(r);
        std::string field;
        while ((c = next(r)) != EOF && !isspacebyte(c) && c != '#')
            field += char(c);
        if (c != EOF)
            putback(r, c);
        if (field.empty()) {
            error = cutshort(r, "header");
            return false;
        }
        if (field == "ENDHDR") {
            // The raster begins after this line's end.
            while ((c = next(r)) != EOF && c != '\n') {
                if (!isspacebyte(c)) {
                    error = "bad header: " + quotedbyte(c) + " after ENDHDR";
                    return false;
                }
            }
            break;
        }
        if (field == "TUPLTYPE") {
            skipcomment(r);  // its value runs to the end of the line
            continue;
        }
        long *value = field == "WIDTH" ? &width : field == "HEIGHT" ? &height
                      : field == "DEPTH" ? &depth : field == "MAXVAL" ? &maxval : nullptr;
        if (value == nullptr) {
            error = "bad header: " + field +
                    " is not a PAM field (WIDTH, HEIGHT, DEPTH, MAXVAL, TUPLTYPE, ENDHDR)";
            return false;
        }
        if (!readnumber(r, INT_MAX, *value, field == "MAXVAL" ? "maxval" : "size", error))
            return false;
    }
    if (width < 0 || height < 0 || depth < 0 || maxval < 0) {
        error = "bad header: a PAM needs WIDTH, HEIGHT, DEPTH and MAXVAL";
        return false;
    }
    if (depth < 1 || depth > 4) {
        error = "PAM of depth " + std::to_string(depth) + ": kinoreel-prep reads 1 to 4 samples a pixel";
        return false;
    }
    return true;
}

// The magic number of the next picture, after white space: kind 1 to 7.
// Zero bytes after the last picture (a padded file, a block device) end
// the input as white space does; anything after them is an error.
PnmResult readmagic(Reader &r, int &kind, std::string &error)
{
    // Pictures follow one another, white space allowed between them.
    int c = skipspace(r);
    if (c == 0) {
        int d;
        while ((d = next(r)) == 0 || (d != EOF && isspacebyte(d))) {
        }
        if (d != EOF) {
            error = "not a netpbm picture after zero bytes (" + quotedbyte(d) + ")";
            return PnmError;
        }
        c = EOF;
    }
    if (c == EOF) {
        if (r.error == 0)
            return PnmEnd;
        error = strerror(r.error);
        return PnmError;
    }
    int magic[2] = {next(r), next(r)};
    if (magic[0] != 'P' || magic[1] < '1' || magic[1] > '7') {
        error = r.error ? strerror(r.error) : "not a netpbm picture (no magic number P1 to P7)";
        return PnmError;
    }
    kind = magic[1] - '0';
    return PnmPicture;
}

// What a picture's header says.
struct Header {
    bool plain;
    int format;  // 0 bitmap, 1 grey, 2 colour
    long width, height, maxval, depth;
};

// The header after a magic number of kind, its values checked, up to the
// raster's first byte.
bool readheader(Reader &r, int kind, Header &h, std::string &error)
{
    h.plain = kind <= 3;
    h.format = (kind - 1) % 3;
    h.maxval = 1, h.depth = h.format == 2 ? 3 : 1;
    if (kind == 7) {
        if (!readpamheader(r, h.width, h.height, h.depth, h.maxval, error))
            return false;
        h.format = h.depth <= 2 ? 1 : 2;
    } else if (!readnumber(r, INT_MAX, h.width, "width", error) ||
               !readnumber(r, INT_MAX, h.height, "height", error) ||
               (h.format != 0 && !readnumber(r, INT_MAX, h.maxval, "maxval", error))) {
        return false;
    }
    if (h.width < 1 || h.height < 1) {
        error = "bad size " + std::to_string(h.width) + "x" + std::to_string(h.height);
        return false;
    }
    if (h.maxval < 1 || h.maxval > 65535) {
        error = "maxval " + std::to_string(h.maxval) + " outside 1 to 65535";
        return false;
    }
    if (!fitsplayer(h.width, h.height, error))
        return false;
    if (!h.plain && kind != 7) {
        // One white space byte ends the header and the raster follows at
        // once; a comment there stands for that byte, as netpbm reads it.
        int c = next(r);
        if (c == EOF) {
            error = cutshort(r, "pixels");
            return false;
        }
        if (c == '#')
            skipcomment(r);
        else if (!isspacebyte(c)) {
            error = "bad header: " + quotedbyte(c) + " after its last number";
            return false;
        }
    }
    return true;
}

}  // namespace

PnmResult readpicture(FILE *file, long long size, Picture &p, std::string &error)
{
    Reader r{file, 0, 0};
    int kind = 0;
    PnmResult magic = readmagic(r, kind, error);
    if (magic != PnmPicture)
        return magic;
    Header h;
    if (!readheader(r, kind, h, error))
        return PnmError;
    long long pixels = (long long)h.width * h.height;
    long long least = !h.plain ? (h.format == 0 ? (h.width + 7) / 8 * h.height
                                                : pixels * h.depth * (h.maxval > 255 ? 2 : 1))
                               : h.format == 0 ? pixels : pixels * h.depth * 2 - 1;
    // A header's claim is checked against what the file holds before any
    // memory is taken for it.
    if (size >= 0 && least > size - r.taken) {
        error = "picture cut short in its pixels";
        return PnmError;
    }
    p.width = int(h.width);
    p.height = int(h.height);
    p.rgb.clear();
    p.rgb.shrink_to_fit();
    if (size >= 0)
        p.rgb.reserve(size_t(pixels) * 3);
    bool ok = h.plain ? readplain(r, h.format, h.maxval, p, error)
                      : readraw(r, h.format, int(h.depth), h.maxval, p, error);
    return ok ? PnmPicture : PnmError;
}

bool readnetpbm(FILE *file, const PictureSink &sink, std::string &error)
{
    struct stat st;
    bool regular = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
    Picture picture;
    long position = 0;
    PnmResult result;
    for (;;) {
        long long left = regular ? (long long)st.st_size - (long long)ftello(file) : -1;
        if ((result = readpicture(file, left, picture, error)) != PnmPicture)
            break;
        if (!sink(picture, ++position))
            return false;
    }
    if (result == PnmError) {
        error = "picture " + std::to_string(position + 1) + ": " + error;
        return false;
    }
    if (position == 0) {
        error = "no picture";
        return false;
    }
    return true;
}
