// Floating-point pictures shown through a view of an OpenColorIO config:
// from the config's scene-linear role to a display and view, as review
// tools show them (oiiotool --ociodisplay), by the library's processor,
// optimized for float in and 8 bits out. The config is the one $OCIO
// names, as in every OpenColorIO application.
#include <OpenColorIO/OpenColorIO.h>

#include <cstdlib>
#include <exception>

#include "view.h"

namespace OCIO = OCIO_NAMESPACE;

namespace {

OCIO::ConstCPUProcessorRcPtr processor;
std::string said;
bool bydefault;
std::string identity;  // of the view, for the frames kept for the next look

// The names a config has of one kind, for a message.
std::string listed(const OCIO::ConstConfigRcPtr &config, const char *display)
{
    std::string names;
    int count = display != nullptr ? config->getNumViews(display) : config->getNumDisplays();
    for (int i = 0; i < count; ++i)
        names += std::string(i ? ", " : "") +
                 (display != nullptr ? config->getView(display, i) : config->getDisplay(i));
    return names;
}

// Whether name is one of the config's displays, or of display's views.
bool has(const OCIO::ConstConfigRcPtr &config, const char *display, const std::string &name)
{
    int count = display != nullptr ? config->getNumViews(display) : config->getNumDisplays();
    for (int i = 0; i < count; ++i)
        if (name == (display != nullptr ? config->getView(display, i) : config->getDisplay(i)))
            return true;
    return false;
}

bool makeprocessor(const OCIO::ConstConfigRcPtr &config, const std::string &display,
                   const std::string &view, std::string &error)
{
    try {
        OCIO::DisplayViewTransformRcPtr transform = OCIO::DisplayViewTransform::Create();
        transform->setSrc(OCIO::ROLE_SCENE_LINEAR);
        transform->setDisplay(display.c_str());
        transform->setView(view.c_str());
        OCIO::ConstProcessorRcPtr whole = config->getProcessor(transform);
        processor = whole->getOptimizedCPUProcessor(OCIO::BIT_DEPTH_F32, OCIO::BIT_DEPTH_UINT8,
                                                    OCIO::OPTIMIZATION_DEFAULT);
        // The processor's own identity follows its operations and the
        // files they read, as the config's file does its text.
        identity = display + "/" + view + "/" + whole->getCacheID() + "/" + config->getCacheID();
    } catch (const std::exception &e) {
        error = std::string("$OCIO: ") + e.what();
        return false;
    }
    said = "the view " + view + " of the display " + display;
    return true;
}

}  // namespace

bool setupview(const char *display, const char *view, std::string &error)
{
    const char *path = getenv("OCIO");
    if (path == nullptr || *path == '\0') {
        if (display == nullptr && view == nullptr)
            return true;
        error = std::string(view != nullptr ? "-V" : "-D") +
                " needs an OpenColorIO config, and $OCIO names none";
        return false;
    }
    OCIO::ConstConfigRcPtr config;
    try {
        config = OCIO::Config::CreateFromFile(path);
    } catch (const std::exception &e) {
        error = std::string("$OCIO: ") + e.what();
        return false;
    }
    std::string d = display != nullptr ? display : config->getDefaultDisplay();
    if (!has(config, nullptr, d)) {
        error = "-D " + d + ": no such display in $OCIO's config (its displays: " +
                listed(config, nullptr) + ")";
        return false;
    }
    std::string v = view != nullptr ? view : config->getDefaultView(d.c_str());
    if (!has(config, d.c_str(), v)) {
        error = "-V " + v + ": no such view of the display " + d + " in $OCIO's config (its views: " +
                listed(config, d.c_str()) + ")";
        return false;
    }
    bydefault = display == nullptr && view == nullptr;
    return makeprocessor(config, d, v, error);
}

bool viewing()
{
    return processor != nullptr;
}

std::string viewname()
{
    return said;
}

bool viewbydefault()
{
    return bydefault;
}

std::string viewkey()
{
    return identity;
}

void applyview(const float *rgb, long count, unsigned char *out)
{
    OCIO::PackedImageDesc in(const_cast<float *>(rgb), count, 1, 3);
    OCIO::PackedImageDesc to(out, count, 1, OCIO::CHANNEL_ORDERING_RGB, OCIO::BIT_DEPTH_UINT8, 1, 3,
                             3 * ptrdiff_t(count));
    processor->apply(in, to);
}
