#include "playback.h"

#include <GL/glut.h>
#include <X11/Xlib.h>

#include <cstdlib>

#include "load/framestore.h"

// Plays every pass in one go and ends the process: no other event is
// handled until the last pass has been drawn.
static void display()
{
    int32_t i = 0;
    while (store.timesplayed < store.numtimes) {
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawPixels(store.width, store.height, GL_RGB, GL_UNSIGNED_BYTE,
                     store.pixels + size_t(i) * size_t(store.framesize));
        glFlush();
        glutSwapBuffers();
        i = (i + 1) % store.numframes;
        if (i == 0)
            ++store.timesplayed;
    }
    finish(0);
}

static void keyboard(unsigned char key, int, int)
{
    if (key != 'x')
        return;
    freestore(store);
    finish(0);
}

// Whether a window manager runs on the display: it alone may redirect the
// root window's structure requests. False when the display cannot be
// opened (glutInit has then ended the process already).
static bool windowmanagerruns()
{
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    XWindowAttributes root;
    bool runs = XGetWindowAttributes(display, DefaultRootWindow(display), &root) != 0 &&
                (root.all_event_masks & SubstructureRedirectMask) != 0;
    XCloseDisplay(display);
    return runs;
}

void startplayback(char **argv)
{
    glutInitWindowSize(store.width, store.height);
    glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGB);
    // The program name alone: the four arguments are never window-system
    // options, whatever they look like (-display, -geometry, -iconic).
    int argc = 1;
    glutInit(&argc, argv);
    // With no window manager to place it, a window would land at (-1,-1):
    // its top row and left column off the screen, and one a pixel wide or
    // tall never exposed, so never played. A window manager places it.
    if (!windowmanagerruns())
        glutInitWindowPosition(0, 0);
    glutCreateWindow(argv[1]);
    // A frame the GL cannot draw whole would play with wrong pixels.
    GLint most[2] = {0, 0};
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, most);
    if (store.width > most[0] || store.height > most[1]) {
        logline("ERROR: frames of (%d,%d) exceed the largest picture this display can draw (%d,%d)",
                store.width, store.height, most[0], most[1]);
        freestore(store);
        finish(1);
    }
    glutDisplayFunc(display);
    glutKeyboardFunc(keyboard);

    glClearColor(1.0, 1.0, 1.0, 0.0);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, store.width, 0, store.height, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glRasterPos2i(0, 0);
    // Slot rows are packed at width*3 bytes, which the default alignment of
    // 4 would misread for most widths.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);

    glutMainLoop();
    finish(0);  // glutMainLoop does not return; this only satisfies [[noreturn]]
}
