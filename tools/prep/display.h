// The display the frames play on, as kinoreel-prep sees it (display.cpp).
#pragma once

struct Monitor {
    int width = 0, height = 0;           // 0: unknown
    long long ratenum = 0, rateden = 1;  // refreshes a second; 0: unknown
    // The largest picture the display's GL draws (GL_MAX_VIEWPORT_DIMS),
    // which the player refuses frames beyond; 0: unknown.
    int drawwidth = 0, drawheight = 0;
};

// Opens the display DISPLAY names and looks at the monitor the player's
// window opens on, and at the largest picture its GL draws; false when the
// display cannot be opened.
bool lookatdisplay(Monitor &monitor);
