// The display the frames play on, as kinoreel-prep sees it (display.cpp).
#pragma once

struct Monitor {
    int width = 0, height = 0;           // 0: unknown
    long long ratenum = 0, rateden = 1;  // refreshes a second; 0: unknown
};

// Opens the display DISPLAY names and looks at the monitor the player's
// window opens on; false when the display cannot be opened.
bool lookatdisplay(Monitor &monitor);
