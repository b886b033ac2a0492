// Preloaded into the converter by tests: appends the name of every decoder
// or encoder FFmpeg opens, one a line, to the file KINOREEL_CODECS, so that
// a test can tell which pictures its own readers read and which went to
// FFmpeg.
extern "C" {
#include <libavcodec/avcodec.h>
}
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

extern "C" int avcodec_open2(AVCodecContext *context, const AVCodec *codec, AVDictionary **options)
{
    using Real = int (*)(AVCodecContext *, const AVCodec *, AVDictionary **);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "avcodec_open2"));
    const char *file = getenv("KINOREEL_CODECS");
    const AVCodec *which = codec != nullptr ? codec : context->codec;
    if (file != nullptr && which != nullptr) {
        if (FILE *f = fopen(file, "a")) {
            fprintf(f, "%s\n", which->name);
            fclose(f);
        }
    }
    return real(context, codec, options);
}
