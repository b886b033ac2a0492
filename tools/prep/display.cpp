// What kinoreel-prep asks of the X display the frames play on: the size
// of its screen and its refresh rate, as XRandR reports them. A file of
// its own: X's headers take the names Picture and Screen, which the rest
// of the program uses for its own.
#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <cstring>
#include <numeric>

#include "display.h"

namespace {

// The monitor the player's window opens on, as XRandR reports it: the
// primary output, else the one showing the screen's top left corner. Its
// size, else the screen's; its mode's rate, where the server reports one
// (Xvfb does not).
void lookat(Display *display, Monitor &screen)
{
    screen.width = DisplayWidth(display, DefaultScreen(display));
    screen.height = DisplayHeight(display, DefaultScreen(display));
    int event, error, major, minor;
    if (!XRRQueryExtension(display, &event, &error) || !XRRQueryVersion(display, &major, &minor) ||
        (major == 1 && minor < 3))
        return;
    Window root = DefaultRootWindow(display);
    XRRScreenResources *res = XRRGetScreenResourcesCurrent(display, root);
    if (res == nullptr)
        return;
    RRCrtc wanted = 0;
    RROutput primary = XRRGetOutputPrimary(display, root);
    if (primary != 0) {
        if (XRROutputInfo *output = XRRGetOutputInfo(display, res, primary)) {
            wanted = output->crtc;
            XRRFreeOutputInfo(output);
        }
    }
    for (int i = 0; i < res->ncrtc; ++i) {
        XRRCrtcInfo *crtc = XRRGetCrtcInfo(display, res, res->crtcs[i]);
        if (crtc == nullptr)
            continue;
        bool chosen = crtc->mode != 0 && (wanted != 0 ? res->crtcs[i] == wanted
                                                      : crtc->x == 0 && crtc->y == 0);
        for (int m = 0; chosen && m < res->nmode; ++m) {
            const XRRModeInfo &mode = res->modes[m];
            if (mode.id != crtc->mode)
                continue;
            screen.width = int(crtc->width);
            screen.height = int(crtc->height);
            // As xrandr counts it: a double-scanned line twice, an
            // interlaced picture as two fields.
            long long lines = mode.vTotal;
            if (mode.modeFlags & RR_DoubleScan)
                lines *= 2;
            long long num = (long long)mode.dotClock * (mode.modeFlags & RR_Interlace ? 2 : 1);
            long long den = (long long)mode.hTotal * lines;
            if (num > 0 && den > 0) {
                long long g = std::gcd(num, den);
                screen.ratenum = num / g, screen.rateden = den / g;
            }
        }
        XRRFreeCrtcInfo(crtc);
        if (chosen)
            break;
    }
    XRRFreeScreenResources(res);
}

void drawsize(Display *display, Monitor &screen);

// The largest picture the display's GL draws, as the player's window will
// have it: a double-buffered RGB context, made current on a window that is
// never shown.
void lookatgl(Display *display, Monitor &screen)
{
    // This context draws nothing: no shader cache of the driver's is written
    // for it (in $XDG_CACHE_HOME, Mesa's). The player keeps its own.
    bool ours = getenv("MESA_SHADER_CACHE_DISABLE") == nullptr &&
                setenv("MESA_SHADER_CACHE_DISABLE", "true", 1) == 0;
    drawsize(display, screen);
    if (ours)
        unsetenv("MESA_SHADER_CACHE_DISABLE");
}

// GL_MAX_VIEWPORT_DIMS, from a context of the display.
void drawsize(Display *display, Monitor &screen)
{
    int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, None};
    XVisualInfo *visual = glXChooseVisual(display, DefaultScreen(display), attributes);
    if (visual == nullptr)
        return;
    Window root = RootWindow(display, visual->screen);
    XSetWindowAttributes set{};
    set.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
    Window window = XCreateWindow(display, root, 0, 0, 1, 1, 0, visual->depth, InputOutput,
                                  visual->visual, CWColormap, &set);
    GLXContext context = glXCreateContext(display, visual, nullptr, True);
    if (context != nullptr && glXMakeCurrent(display, window, context)) {
        GLint most[2] = {0, 0};
        glGetIntegerv(GL_MAX_VIEWPORT_DIMS, most);
        screen.drawwidth = most[0], screen.drawheight = most[1];
        glXMakeCurrent(display, None, nullptr);
    }
    if (context != nullptr)
        glXDestroyContext(display, context);
    XDestroyWindow(display, window);
    XFreeColormap(display, set.colormap);
    XFree(visual);
}

}  // namespace

bool lookatdisplay(Monitor &monitor)
{
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    lookat(display, monitor);
    lookatgl(display, monitor);
    XCloseDisplay(display);
    return true;
}
