// Preloaded into the player by the playback tests: records the window's
// size and title, reads back every picture just before it is shown, and can
// deliver key presses to the player's keyboard handler just before its
// first display, as if they had been typed before playback began. After
// every swap it also grabs the screen itself, where a user would see the
// picture: the frame-sized rectangle at the screen's top-left corner.
//
// KINOREEL_CAPTURE  folder for window.txt, frames.rgb (one picture after
//                   another, RGB, bottom row first, as glReadPixels gives)
//                   and screen.rgb (the same from the screen, top row first)
// KINOREEL_KEYS     keys to deliver before the first display
// KINOREEL_REFRESH  a display's refresh rate in Hz: each swap then waits for
//                   the next refresh, as a display synced to it would make
//                   it; the first swap sets the refreshes' phase
#include <GL/glut.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

int width, height;
void (*playerdisplay)();
void (*playerkeyboard)(unsigned char, int, int);
bool displayed;

template <typename F> F realfunction(const char *name)
{
    void *f = dlsym(RTLD_NEXT, name);
    if (f == nullptr) {
        fprintf(stderr, "capture: no %s\n", name);
        abort();
    }
    return reinterpret_cast<F>(f);
}

std::string capturepath(const char *file)
{
    const char *dir = getenv("KINOREEL_CAPTURE");
    return std::string(dir ? dir : ".") + "/" + file;
}

void appendfile(const char *file, const void *data, size_t size)
{
    FILE *f = fopen(capturepath(file).c_str(), "ab");
    if (f == nullptr || fwrite(data, 1, size, f) != size) {
        fprintf(stderr, "capture: cannot write %s\n", file);
        abort();
    }
    fclose(f);
}

void capturedisplay()
{
    if (!displayed) {
        displayed = true;
        const char *keys = getenv("KINOREEL_KEYS");
        for (; keys && *keys && playerkeyboard; ++keys)
            playerkeyboard(static_cast<unsigned char>(*keys), 0, 0);
    }
    playerdisplay();
}

// Appends the screen's top-left w x h rectangle to screen.rgb. The GL's own
// connection asks, so the server has taken the swapped picture first.
void grabscreen()
{
    Display *display = glXGetCurrentDisplay();
    if (display == nullptr) {
        fprintf(stderr, "capture: no GL display\n");
        abort();
    }
    // A window larger than the screen cannot be seen whole: nothing to grab.
    Screen *screen = DefaultScreenOfDisplay(display);
    if (width > WidthOfScreen(screen) || height > HeightOfScreen(screen))
        return;
    XImage *image = XGetImage(display, DefaultRootWindow(display), 0, 0, unsigned(width),
                              unsigned(height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        fprintf(stderr, "capture: cannot grab the screen\n");
        abort();
    }
    std::vector<unsigned char> picture;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned long p = XGetPixel(image, x, y);
            picture.push_back(static_cast<unsigned char>((p & image->red_mask) >> 16));
            picture.push_back(static_cast<unsigned char>((p & image->green_mask) >> 8));
            picture.push_back(static_cast<unsigned char>(p & image->blue_mask));
        }
    XDestroyImage(image);
    appendfile("screen.rgb", picture.data(), picture.size());
}

// With KINOREEL_REFRESH: sleeps until the next refresh of a display at
// that rate, counted from the first swap.
void waitforrefresh()
{
    static const char *hz = getenv("KINOREEL_REFRESH");
    static timespec start;
    static long long swaps;
    if (hz == nullptr || atof(hz) <= 0)
        return;
    if (swaps++ == 0)
        clock_gettime(CLOCK_MONOTONIC, &start);
    long long ns = (long long)(double(swaps) * 1e9 / atof(hz));
    timespec at = {start.tv_sec + time_t((start.tv_nsec + ns) / 1000000000),
                   long((start.tv_nsec + ns) % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

}  // namespace

extern "C" {

void glutInitWindowSize(int w, int h)
{
    width = w;
    height = h;
    std::string line = "size " + std::to_string(w) + " " + std::to_string(h) + "\n";
    appendfile("window.txt", line.data(), line.size());
    realfunction<void (*)(int, int)>("glutInitWindowSize")(w, h);
}

int glutCreateWindow(const char *title)
{
    std::string line = std::string("title ") + title + "\n";
    appendfile("window.txt", line.data(), line.size());
    return realfunction<int (*)(const char *)>("glutCreateWindow")(title);
}

void glutDisplayFunc(void (*f)())
{
    playerdisplay = f;
    realfunction<void (*)(void (*)())>("glutDisplayFunc")(capturedisplay);
}

void glutKeyboardFunc(void (*f)(unsigned char, int, int))
{
    playerkeyboard = f;
    realfunction<void (*)(void (*)(unsigned char, int, int))>("glutKeyboardFunc")(f);
}

void glutSwapBuffers()
{
    std::vector<unsigned char> picture(size_t(width) * height * 3);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, picture.data());
    appendfile("frames.rgb", picture.data(), picture.size());
    realfunction<void (*)()>("glutSwapBuffers")();
    grabscreen();
    waitforrefresh();
}

}  // extern "C"
