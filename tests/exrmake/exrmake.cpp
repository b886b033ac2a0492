// Writes the EXR files the tests need that no tool on the machine writes,
// and reads one back through the library's RGBA interface:
//   exrmake yc OUT       luminance and chroma (Y, RY, BY) of a 48x32 picture
//   exrmake deep OUT     a deep scan-line picture of 8x8, one sample a pixel
//   exrmake halves OUT   every half value once: 256x256 RGB half, pixel k
//                        (row by row) R = k, G = k + 1, B = k + 2 as bits
//   exrmake rgba IN      the picture as the RGBA interface reads it: its
//                        display window, R, G, B as 32-bit floats, raw
#include <ImfChannelList.h>
#include <ImfDeepFrameBuffer.h>
#include <ImfDeepScanLineOutputFile.h>
#include <ImfHeader.h>
#include <ImfPartType.h>
#include <ImfRgbaFile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

void writeyc(const char *out)
{
    const int w = 48, h = 32;
    std::vector<Imf::Rgba> pixels(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            pixels[size_t(y) * w + x] =
                Imf::Rgba(float(x) / w * 1.5f, float(y) / h,
                          0.25f + 0.5f * std::sin(x * 0.3f) * std::sin(y * 0.2f), 1.0f);
    Imf::RgbaOutputFile file(out, w, h, Imf::WRITE_YC);
    file.setFrameBuffer(pixels.data(), 1, w);
    file.writePixels(h);
}

void writedeep(const char *out)
{
    const int w = 8, h = 8;
    Imf::Header header(w, h);
    header.channels().insert("R", Imf::Channel(Imf::FLOAT));
    header.setType(Imf::DEEPSCANLINE);
    header.compression() = Imf::NO_COMPRESSION;
    Imf::DeepScanLineOutputFile file(out, header);
    std::vector<unsigned int> counts(size_t(w) * h, 1);
    std::vector<float> samples(size_t(w) * h, 0.5f);
    std::vector<float *> pointers(size_t(w) * h);
    for (size_t i = 0; i < pointers.size(); ++i)
        pointers[i] = &samples[i];
    Imf::DeepFrameBuffer fb;
    fb.insertSampleCountSlice(Imf::Slice(Imf::UINT, reinterpret_cast<char *>(counts.data()),
                                         sizeof(unsigned int), sizeof(unsigned int) * w));
    fb.insert("R", Imf::DeepSlice(Imf::FLOAT, reinterpret_cast<char *>(pointers.data()),
                                  sizeof(float *), sizeof(float *) * w, sizeof(float)));
    file.setFrameBuffer(fb);
    file.writePixels(h);
}

void readrgba(const char *in)
{
    Imf::RgbaInputFile file(in);
    Imath::Box2i d = file.displayWindow(), data = file.dataWindow();
    int w = d.max.x - d.min.x + 1, h = d.max.y - d.min.y + 1;
    int dw = data.max.x - data.min.x + 1, dh = data.max.y - data.min.y + 1;
    std::vector<Imf::Rgba> pixels(size_t(dw) * dh);
    file.setFrameBuffer(pixels.data() - data.min.x - ptrdiff_t(data.min.y) * dw, 1, size_t(dw));
    file.readPixels(data.min.y, data.max.y);
    std::vector<float> out(size_t(w) * h * 3, 0.0f);
    for (int y = std::max(d.min.y, data.min.y); y <= std::min(d.max.y, data.max.y); ++y)
        for (int x = std::max(d.min.x, data.min.x); x <= std::min(d.max.x, data.max.x); ++x) {
            const Imf::Rgba &p = pixels[size_t(y - data.min.y) * dw + size_t(x - data.min.x)];
            float *o = &out[(size_t(y - d.min.y) * w + size_t(x - d.min.x)) * 3];
            o[0] = p.r, o[1] = p.g, o[2] = p.b;
        }
    fwrite(out.data(), sizeof(float), out.size(), stdout);
}

void writehalves(const char *out)
{
    const int w = 256, h = 256;
    std::vector<Imf::Rgba> pixels(size_t(w) * h);
    for (uint32_t k = 0; k < uint32_t(w) * h; ++k) {
        Imf::Rgba &p = pixels[k];
        p.r.setBits(uint16_t(k)), p.g.setBits(uint16_t(k + 1)), p.b.setBits(uint16_t(k + 2));
        p.a = 1.0f;
    }
    Imf::RgbaOutputFile file(out, w, h, Imf::WRITE_RGB);
    file.setFrameBuffer(pixels.data(), 1, w);
    file.writePixels(h);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: exrmake yc|deep|halves OUT | exrmake rgba IN\n");
        return 2;
    }
    if (strcmp(argv[1], "yc") == 0)
        writeyc(argv[2]);
    else if (strcmp(argv[1], "deep") == 0)
        writedeep(argv[2]);
    else if (strcmp(argv[1], "halves") == 0)
        writehalves(argv[2]);
    else
        readrgba(argv[2]);
    return 0;
}
