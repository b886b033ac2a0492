// FFmpeg's messages of error level, kept instead of printed: what failed
// is said in one line of kinoreel-prep's own, from them where they tell
// more than an error code. Several inputs are decoded at once, so each
// keeps its own report: a message belongs to the input whose decoder or
// worker thread said it. A decoder's own threads log too, hence the lock.
// Warnings that a format's room knows to mean damage are kept too.
extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "../formats/jpeg.h"
#include "../formats/mpegts.h"
#include "media.h"

namespace {

// The report of the input this thread decodes.
thread_local Report *threadreport;
// Every report open now: a message that names no input goes to each.
std::mutex activelock;
std::vector<Report *> active;

bool fromdecoder(void *object)
{
    const AVClass *c = object != nullptr ? *static_cast<const AVClass **>(object) : nullptr;
    if (c == nullptr)
        return false;
    return (c->get_category != nullptr ? c->get_category(object) : c->category) ==
           AV_CLASS_CATEGORY_DECODER;
}

// A decoder's contexts, those of its frame threads among them, carry the
// input's report; anything else said on a worker's thread is its input's.
Report *reportof(void *object)
{
    const AVClass *c = object != nullptr ? *static_cast<const AVClass **>(object) : nullptr;
    if (c != nullptr && strcmp(c->class_name, "AVCodecContext") == 0 &&
        static_cast<AVCodecContext *>(object)->opaque != nullptr)
        return static_cast<Report *>(static_cast<AVCodecContext *>(object)->opaque);
    return threadreport;
}

void record(Report &r, void *object, const char *line)
{
    if (r.probing && fromdecoder(object))
        return;
    std::lock_guard<std::mutex> lock(r.lock);
    r.errors += line;
}

void recordlog(void *object, int level, const char *format, va_list args)
{
    // Concealment is reported at information level only, and the flag it
    // sets on the frame can come too late where frames are decoded in
    // threads of their own.
    bool concealed = level <= AV_LOG_INFO && strncmp(format, "concealing ", 11) == 0;
    if (level > AV_LOG_ERROR && !concealed && !(level <= AV_LOG_WARNING && jpegdamagewarning(format)) &&
        !tsdamagemessage(format))
        return;
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    // Said of tags it skips, not of damage.
    if (strncmp(line, "Unknown or unsupported tag", 26) == 0)
        return;
    if (Report *r = reportof(object)) {
        record(*r, object, line);
        return;
    }
    std::lock_guard<std::mutex> lock(activelock);
    for (Report *r : active)
        record(*r, object, line);
}

}  // namespace

std::string averror(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(code, text, sizeof text);
    return text;
}

std::string loggederrors(Report &r)
{
    std::lock_guard<std::mutex> lock(r.lock);
    return r.errors;
}

void startreports()
{
    static std::once_flag logging;
    std::call_once(logging, [] { av_log_set_callback(recordlog); });
}

void openreport(Report &r)
{
    threadreport = &r;
    std::lock_guard<std::mutex> lock(activelock);
    active.push_back(&r);
}

void closereport(Report &r)
{
    threadreport = nullptr;
    std::lock_guard<std::mutex> lock(activelock);
    active.erase(std::find(active.begin(), active.end(), &r));
}
