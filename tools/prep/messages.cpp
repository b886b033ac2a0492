// The messages of kinoreel-prep: one line each on standard error, control
// bytes escaped, and the one status line a terminal shows in place.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "messages.h"

namespace {

bool statusshown;  // a status line stands on standard error
void (*undoonfail)();
std::atomic<bool> threadsrunning{false};

}  // namespace

void clearstatus()
{
    if (statusshown)
        fputs("\r\033[K", stderr);
    statusshown = false;
}

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void showstatus(const std::string &text)
{
    fprintf(stderr, "\r%s\033[K", printable(text).c_str());
    statusshown = true;
}

bool iscontrol(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

std::string printable(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (iscontrol(c)) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out;
}

void fail(const std::string &message)
{
    clearstatus();
    if (undoonfail != nullptr)
        undoonfail();
    fprintf(stderr, "kinoreel-prep: %s\n", printable(message).c_str());
    // Workers still decode, with the libraries' state and ours in use:
    // nothing is torn down under them. Standard output holds nothing yet.
    if (threadsrunning) {
        fflush(stderr);
        _exit(1);
    }
    exit(1);
}

void atfail(void (*undo)())
{
    undoonfail = undo;
}

void setthreadsrunning(bool running)
{
    threadsrunning = running;
}

void warn(const std::string &message)
{
    clearstatus();
    fprintf(stderr, "kinoreel-prep: %s\n", printable(message).c_str());
}

std::string shellword(const std::string &word)
{
    if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                "0123456789-_./+,:@%") == std::string::npos)
        return word;
    if (std::any_of(word.begin(), word.end(), [](char c) { return iscontrol((unsigned char)c); })) {
        // Control bytes go in the shell's $'...' form, escaped.
        std::string quoted = "$'";
        for (unsigned char c : word) {
            if (c == '\'' || c == '\\')
                quoted += std::string("\\") + char(c);
            else
                quoted += printable(std::string(1, char(c)));
        }
        return quoted + "'";
    }
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

