// OpenEXR, read by the OpenEXR library, the field's own: every compression
// (DWAA and DWAB among them, which FFmpeg 5.1 decodes wrongly), scan-line
// and tiled parts (level 0 of mip and rip maps), multipart files, headers
// of any length, half, float and whole-number channels, luminance and
// chroma (turned into RGB by the library's RGBA interface). The picture is
// the display window, the data window placed in it, black where there is
// none. It shows one layer or part of the file: R, G, B of the first part
// that has them, else Y, else Blender's beauty pass (*.Combined), else
// what -L names; a layer of one channel is grey. Refused: deep pictures,
// files with nothing to show, and a file the library cannot read whole
// (cut, a chunk missing or damaged), which is damage.
#include <ImfChannelList.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputPart.h>
#include <ImfMultiPartInputFile.h>
#include <ImfPartType.h>
#include <ImfRgbaFile.h>
#include <ImfThreading.h>
#include <ImfTiledInputPart.h>
#include <half.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <set>

#include "../pixels/convert.h"
#include "../pixels/srgb.h"
#include "../pixels/view.h"
#include "exr.h"

std::string exrlayer;
bool exrlayergiven;

namespace {

// The bytes of the file, read through its descriptor at any place.
class FileBytes : public Imf::IStream {
public:
    FileBytes(int fd, long long size) : Imf::IStream("the EXR file"), fd(fd), size(size) {}
    bool read(char c[], int n) override
    {
        for (int done = 0; done < n;) {
            ssize_t got = pread(fd, c + done, size_t(n - done), off_t(at));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                error = errno;
            if (got <= 0)
                throw std::runtime_error(got < 0 ? strerror(errno) : "the file ends early");
            done += int(got);
            at += got;
        }
        return at < uint64_t(size);
    }
    uint64_t tellg() override { return at; }
    void seekg(uint64_t position) override { at = position; }
    int error = 0;  // the first read error's errno: no damage, said as it is

private:
    int fd;
    long long size;
    uint64_t at = 0;
};

// What is shown of a file: the part, its channels (3: R, G, B; 1: grey),
// and whether they are luminance and chroma, read through RgbaInputFile.
struct Choice {
    int part = -1;
    std::string channels[3];
    int count = 0;
    bool chroma = false;
};

bool hasall(const Imf::ChannelList &list, const std::string &prefix, const char *const names[], int n)
{
    for (int i = 0; i < n; ++i)
        if (list.findChannel(prefix + names[i]) == nullptr)
            return false;
    return true;
}

// The channels of layer prefix ("" or "Name.") that can be shown: R, G, B;
// X, Y, Z (a normal or a vector, shown as colour); Y with RY and BY, or Y
// alone; else the one channel of a layer of one channel.
bool channelsof(const Imf::ChannelList &list, const std::string &prefix, Choice &c)
{
    static const char *const kRgb[] = {"R", "G", "B"}, *const kXyz[] = {"X", "Y", "Z"},
                             *const kChroma[] = {"RY", "BY"};
    const char *const *names = hasall(list, prefix, kRgb, 3)   ? kRgb
                               : hasall(list, prefix, kXyz, 3) ? kXyz
                                                               : nullptr;
    c.chroma = false;
    if (names != nullptr) {
        c.count = 3;
        for (int i = 0; i < 3; ++i)
            c.channels[i] = prefix + names[i];
        return true;
    }
    if (list.findChannel(prefix + "Y") != nullptr) {
        c.count = 1;
        c.channels[0] = prefix + "Y";
        c.chroma = hasall(list, prefix, kChroma, 2);
        return true;
    }
    std::vector<std::string> in;
    for (auto i = list.begin(); i != list.end(); ++i)
        if (std::string(i.name()).rfind(prefix, 0) == 0 &&
            std::string(i.name()).find('.', prefix.size()) == std::string::npos)
            in.push_back(i.name());
    if (in.size() != 1)
        return false;
    c.count = 1;
    c.channels[0] = in[0];
    return true;
}

bool flat(const Imf::Header &h)
{
    return !h.hasType() || (h.type() != Imf::DEEPSCANLINE && h.type() != Imf::DEEPTILE);
}

// The file's layers (the names before a channel's last dot), its channels
// of no layer, and its parts, for a message.
std::string contents(Imf::MultiPartInputFile &file)
{
    std::set<std::string> layers, plain, parts;
    for (int p = 0; p < file.parts(); ++p) {
        const Imf::Header &h = file.header(p);
        if (h.hasName())
            parts.insert(h.name());
        for (auto i = h.channels().begin(); i != h.channels().end(); ++i) {
            std::string name = i.name();
            size_t dot = name.rfind('.');
            (dot == std::string::npos ? plain : layers).insert(dot == std::string::npos ? name : name.substr(0, dot));
        }
    }
    auto join = [](const std::set<std::string> &names) {
        std::string out;
        for (const std::string &n : names)
            out += (out.empty() ? "" : ", ") + n;
        return out;
    };
    std::string out;
    if (!layers.empty())
        out += "its layers: " + join(layers);
    if (!plain.empty())
        out += std::string(out.empty() ? "" : "; ") + "its channels: " + join(plain);
    if (!parts.empty())
        out += std::string(out.empty() ? "" : "; ") + "its parts: " + join(parts);
    return out;
}

// The layer or part named: a part of that name; else a layer of that
// prefix, in the first part that has it; else a channel of that name.
bool choosenamed(Imf::MultiPartInputFile &file, const std::string &name, Choice &c)
{
    for (int p = 0; p < file.parts(); ++p)
        if (file.header(p).hasName() && file.header(p).name() == name && flat(file.header(p)) &&
            channelsof(file.header(p).channels(), "", c))
            return (c.part = p), true;
    for (int p = 0; p < file.parts(); ++p)
        if (flat(file.header(p)) && channelsof(file.header(p).channels(), name + ".", c))
            return (c.part = p), true;
    for (int p = 0; p < file.parts(); ++p)
        if (flat(file.header(p)) && file.header(p).channels().findChannel(name) != nullptr) {
            c = Choice{p, {name}, 1, false};
            return true;
        }
    return false;
}

// Without -L: R, G, B (or Y) of the first part that has them, else
// Blender's beauty pass: ViewLayer.Combined, else any *.Combined.
bool choosedefault(Imf::MultiPartInputFile &file, Choice &c, std::string &layer)
{
    for (int p = 0; p < file.parts(); ++p) {
        const Imf::ChannelList &list = file.header(p).channels();
        if (flat(file.header(p)) && (list.findChannel("R") != nullptr || list.findChannel("Y") != nullptr) &&
            channelsof(list, "", c) && c.channels[0].find('.') == std::string::npos)
            return (c.part = p), (layer = ""), true;
    }
    if (choosenamed(file, "ViewLayer.Combined", c))
        return (layer = "ViewLayer.Combined"), true;
    for (int p = 0; p < file.parts(); ++p)
        for (auto i = file.header(p).channels().begin(); i != file.header(p).channels().end(); ++i) {
            std::string name = i.name();
            size_t at = name.find(".Combined.");
            if (at != std::string::npos && choosenamed(file, name.substr(0, at + 9), c))
                return (layer = name.substr(0, at + 9)), true;
        }
    return false;
}

// What a whole file that cannot be shown is.
std::string unshowable(Imf::MultiPartInputFile &file)
{
    for (int p = 0; p < file.parts(); ++p)
        if (flat(file.header(p)))
            return "no picture to show (" + contents(file) + "; -L picks one)";
    return "deep pictures are not supported";
}

}  // namespace

bool isexr(const unsigned char *head, size_t size)
{
    static const unsigned char exr[4] = {0x76, 0x2f, 0x31, 0x01};
    return size >= 4 && memcmp(head, exr, 4) == 0;
}

namespace {

// The channels of layer name (its own, not its sublayers') in the first
// part that has any, comma-separated: "" where none has.
std::string layerchannels(Imf::MultiPartInputFile &file, const std::string &name)
{
    for (int p = 0; p < file.parts(); ++p) {
        std::string out;
        for (auto i = file.header(p).channels().begin(); i != file.header(p).channels().end(); ++i) {
            std::string channel = i.name();
            if (channel.rfind(name + ".", 0) == 0 && channel.find('.', name.size() + 1) == std::string::npos)
                out += (out.empty() ? "" : ", ") + channel;
        }
        if (!out.empty())
            return out;
    }
    return "";
}

// The layer that -L names, else the default: what the file shows, and its
// layer's name ("" for R, G, B or Y of no layer).
bool choose(Imf::MultiPartInputFile &file, Choice &c, std::string &layer, std::string &error)
{
    if (exrlayergiven) {
        layer = exrlayer;
        if (choosenamed(file, exrlayer, c))
            return true;
        // A layer that is there, of channels that make no picture together.
        std::string channels = layerchannels(file, exrlayer);
        error = "-L " + exrlayer +
                (channels.empty() ? ": no layer, part or channel of that name (" + contents(file) + ")"
                                  : ": a layer of the channels " + channels + ", not R, G, B, X, Y, Z or Y; -L " +
                                        channels.substr(0, channels.find(',')) + " shows one");
        return false;
    }
    if (choosedefault(file, c, layer))
        return true;
    error = unshowable(file);
    return false;
}

// Where the picture's display window and the part's data window meet.
struct Window {
    int width, height;           // the picture: the display window
    int dx0, dy0, dw;            // the data window's corner and width
    int x0, x1, y0, y1;          // what of it is shown, in its coordinates
    bool empty;
};

Window windowof(const Imf::Header &h)
{
    const Imath::Box2i &d = h.displayWindow(), &data = h.dataWindow();
    Window w;
    w.width = d.max.x - d.min.x + 1, w.height = d.max.y - d.min.y + 1;
    w.dx0 = data.min.x, w.dy0 = data.min.y, w.dw = data.max.x - data.min.x + 1;
    w.x0 = std::max(d.min.x, data.min.x), w.x1 = std::min(d.max.x, data.max.x);
    w.y0 = std::max(d.min.y, data.min.y), w.y1 = std::min(d.max.y, data.max.y);
    w.empty = w.x0 > w.x1 || w.y0 > w.y1;
    // Back to the display window's coordinates from here.
    return w;
}

// The samples of rows from..to (data window coordinates) of the chosen
// channels, read into band: rows of the data window's width.
void frame(Imf::FrameBuffer &fb, const Choice &c, Imf::PixelType type, std::vector<float> &band,
           const Window &w, int from)
{
    size_t xs = size_t(c.count) * (type == Imf::HALF ? 2 : 4), ys = xs * size_t(w.dw);
    char *base = reinterpret_cast<char *>(band.data()) - ptrdiff_t(w.dx0) * ptrdiff_t(xs) -
                 ptrdiff_t(from) * ptrdiff_t(ys);
    for (int k = 0; k < c.count; ++k)
        fb.insert(c.channels[k], Imf::Slice(type, base + xs / size_t(c.count) * size_t(k), xs, ys));
}

// The sRGB code of every half value: half pictures shown through the sRGB
// function (no exposure, no view) are read as they are stored, at half the
// bytes, and each sample is looked up once.
uint8_t halfcodes[65536];
std::once_flag halfbuilt;

void buildhalfcodes()
{
    srgbprepare();
    for (uint32_t bits = 0; bits < 65536; ++bits) {
        half h;
        h.setBits(uint16_t(bits));
        halfcodes[bits] = srgb8(float(h));
    }
}

// Rows from..to of the band, now read, into the picture.
void shownrows(std::vector<float> &band, const Choice &c, Imf::PixelType type, const Window &w,
               const Imath::Box2i &display, int from, int to, Picture &p, std::vector<float> planes[3])
{
    for (int y = std::max(from, w.y0); y <= std::min(to, w.y1); ++y) {
        size_t first = size_t(y - from) * size_t(w.dw) * size_t(c.count) + size_t(w.x0 - w.dx0) * size_t(c.count);
        float *row = band.data() + first;
        long count = w.x1 - w.x0 + 1;
        size_t at = size_t(y - display.min.y) * size_t(p.width) + size_t(w.x0 - display.min.x);
        if (type == Imf::HALF) {
            const uint16_t *h = reinterpret_cast<const uint16_t *>(band.data()) + first;
            for (long i = 0; i < count; ++i)
                for (int k = 0; k < 3; ++k)
                    p.rgb[(at + size_t(i)) * 3 + size_t(k)] = halfcodes[h[i * c.count + (c.count == 1 ? 0 : k)]];
        } else if (type == Imf::UINT) {  // whole numbers up to 2^32 - 1, rounded to 8 bits
            const uint32_t *u = reinterpret_cast<const uint32_t *>(row);
            for (long i = 0; i < count; ++i)
                for (int k = 0; k < 3; ++k)
                    p.rgb[(at + size_t(i)) * 3 + size_t(k)] =
                        uint8_t((uint64_t(u[i * c.count + (c.count == 1 ? 0 : k)]) * 255 + 0x7fffffff) /
                                0xffffffffu);
        } else if (keeplinear) {
            for (int k = 0; k < c.count; ++k)
                for (long i = 0; i < count; ++i)
                    planes[k][at + size_t(i)] = row[i * c.count + k];
        } else {
            encodefloat(row, c.count, count, &p.rgb[at * 3]);
        }
    }
}

// The rows read at a time: a band of up to 64, at most 16 MiB, so that
// memory follows the picture's width, not its whole size.
int bandof(const Window &w, const Choice &c)
{
    return int(std::max<long long>(1, std::min<long long>(64, (16LL << 20) / ((long long)w.dw * c.count * 4))));
}

void readscanlines(Imf::MultiPartInputFile &file, const Choice &c, Imf::PixelType type,
                   const Window &w, Picture &p, std::vector<float> planes[3])
{
    Imf::InputPart part(file, c.part);
    const int rows = bandof(w, c);
    std::vector<float> band(size_t(w.dw) * size_t(c.count) * size_t(rows));
    for (int from = w.y0; from <= w.y1; from += rows) {
        int to = std::min(w.y1, from + rows - 1);
        Imf::FrameBuffer fb;
        frame(fb, c, type, band, w, from);
        part.setFrameBuffer(fb);
        part.readPixels(from, to);
        shownrows(band, c, type, w, part.header().displayWindow(), from, to, p, planes);
    }
}

void readtiles(Imf::MultiPartInputFile &file, const Choice &c, Imf::PixelType type,
               const Window &w, Picture &p, std::vector<float> planes[3])
{
    Imf::TiledInputPart part(file, c.part);
    int tile = int(part.tileYSize());
    std::vector<float> band(size_t(w.dw) * size_t(c.count) * size_t(tile));
    for (int ty = (w.y0 - w.dy0) / tile; w.dy0 + ty * tile <= w.y1; ++ty) {
        int from = w.dy0 + ty * tile, to = std::min(from + tile - 1, part.header().dataWindow().max.y);
        Imf::FrameBuffer fb;
        frame(fb, c, type, band, w, from);
        part.setFrameBuffer(fb);
        part.readTiles(0, part.numXTiles(0) - 1, ty, ty, 0, 0);
        shownrows(band, c, type, w, part.header().displayWindow(), from, to, p, planes);
    }
}

// Luminance and chroma, turned into RGB by the library's RGBA interface.
void readchroma(FileBytes &bytes, const Choice &c, int threads, const Window &w,
                const Imath::Box2i &display, Picture &p, std::vector<float> planes[3])
{
    bytes.seekg(0);
    std::string layer = c.channels[0].substr(0, c.channels[0].size() - 1);
    if (!layer.empty())
        layer.pop_back();  // its dot
    Imf::RgbaInputFile in(bytes, layer, threads);
    Choice rgb{c.part, {"R", "G", "B"}, 3, false};
    const int count = bandof(w, rgb);
    std::vector<Imf::Rgba> rows(size_t(w.dw) * size_t(count));
    std::vector<float> band(size_t(w.dw) * 3 * size_t(count));
    for (int from = w.y0; from <= w.y1; from += count) {
        int to = std::min(w.y1, from + count - 1);
        in.setFrameBuffer(rows.data() - w.dx0 - ptrdiff_t(from) * w.dw, 1, size_t(w.dw));
        in.readPixels(from, to);
        for (size_t i = 0; i < size_t(to - from + 1) * size_t(w.dw); ++i)
            band[3 * i] = rows[i].r, band[3 * i + 1] = rows[i].g, band[3 * i + 2] = rows[i].b;
        shownrows(band, rgb, Imf::FLOAT, w, display, from, to, p, planes);
    }
}

// The pixel type the chosen channels are read as: whole numbers where all
// are; half where all are and are shown through the sRGB function alone;
// else floats (half ones turned into floats exactly).
Imf::PixelType pixeltype(const Imf::Header &h, const Choice &c)
{
    int halves = 0, wholes = 0;
    for (int k = 0; k < c.count; ++k) {
        Imf::PixelType t = h.channels().findChannel(c.channels[k])->type;
        halves += t == Imf::HALF, wholes += t == Imf::UINT;
    }
    if (wholes == c.count)
        return Imf::UINT;
    if (halves == c.count && !keeplinear && !(exposing && exposuregain != 1) && !viewing()) {
        std::call_once(halfbuilt, buildhalfcodes);
        return Imf::HALF;
    }
    return Imf::FLOAT;
}

}  // namespace

namespace {

// The library's message without the file it names: the line names it.
std::string reason(const std::string &said)
{
    size_t named = said.find("image file \""), end = said.find("\". ");
    return named != std::string::npos && end != std::string::npos && end > named ? said.substr(end + 3)
                                                                                 : said;
}

// Reads the chosen layer of an opened file into p, the display window.
bool readchosen(Imf::MultiPartInputFile &file, FileBytes &bytes, const Choice &c, int threads,
                Picture &p, std::string &error)
{
    const Imf::Header &h = file.header(c.part);
    Window w = windowof(h);
    if (!fitsplayer(w.width, w.height, error))
        return false;
    Imf::PixelType type = c.chroma ? Imf::HALF : pixeltype(h, c);
    if (type == Imf::UINT && floatonly != nullptr) {
        error = floatonly;
        return false;
    }
    p.width = w.width, p.height = w.height;
    p.rgb.assign(size_t(w.width) * size_t(w.height) * 3, 0);
    bool linear = keeplinear && type != Imf::UINT;
    p.viewed = !linear && type != Imf::UINT && viewing();
    std::vector<float> planes[3];
    for (int k = 0; linear && k < (c.count == 1 && !c.chroma ? 1 : 3); ++k)
        planes[k].assign(size_t(w.width) * size_t(w.height), 0.0f);
    if (!w.empty && c.chroma)
        readchroma(bytes, c, threads, w, h.displayWindow(), p, planes);
    else if (!w.empty && h.hasTileDescription())
        readtiles(file, c, type, w, p, planes);
    else if (!w.empty)
        readscanlines(file, c, type, w, p, planes);
    return !linear || linearfloat(planes, c.count == 1 && !c.chroma ? 1 : 3, w.width, w.height, p, error);
}

// The library's threads for one file: none where workers decode files
// side by side (threads 1), else its pool, one a core, where a chunk holds
// many lines: for one line a chunk (no compression, RLE, ZIPS), waking
// its threads for each costs more than they give (48 ZIPS pictures of
// 1920x1080: 2.6 s with two threads, 1.9 s without; 12 ZIP of 3840x2160:
// 1.8 s with, 3.4 s without).
int librarythreads(int threads, Imf::Compression compression)
{
    if (threads == 1 || compression == Imf::NO_COMPRESSION || compression == Imf::RLE_COMPRESSION ||
        compression == Imf::ZIPS_COMPRESSION)
        return 0;
    static int cores = [] {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        Imf::setGlobalThreadCount(n > 1 ? int(n) : 0);
        return n > 1 ? int(n) : 0;
    }();
    return cores;
}

}  // namespace

bool readexr(FILE *file, int threads, const PictureSink &sink, std::string &error)
{
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "EXR is read by seeking: it needs a file, not a pipe";
        return false;
    }
    FileBytes bytes(fileno(file), st.st_size);
    Picture picture;
    try {
        Imf::MultiPartInputFile exr(bytes, 0);
        Choice c;
        if (!choose(exr, c, picture.layer, error))
            return false;
        picture.exr = true;
        if (c.chroma && exr.parts() > 1) {
            error = "luminance and chroma in a part of a multipart file are not supported";
            return false;
        }
        int n = librarythreads(threads, exr.header(c.part).compression());
        std::unique_ptr<Imf::MultiPartInputFile> pooled;
        if (n > 0) {  // opened again, with the library's threads
            bytes.seekg(0);
            pooled = std::make_unique<Imf::MultiPartInputFile>(bytes, n);
        }
        if (!readchosen(pooled ? *pooled : exr, bytes, c, n, picture, error)) {
            error = "picture 1: " + error;
            return false;
        }
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        error = bytes.error != 0 ? strerror(bytes.error)
                                 : "picture 1: damaged or cut short (" + reason(e.what()) + ")";
        return false;
    }
    return sink(picture, 1);
}

bool exrlookahead(int fd, long long size, std::string &error)
{
    FileBytes bytes(fd, size);
    try {
        Imf::MultiPartInputFile exr(bytes, 0);
        Choice c;
        std::string layer;
        return choose(exr, c, layer, error);
    } catch (const std::exception &) {
        return true;  // its damage is said at its turn, after the pictures before it
    }
}
