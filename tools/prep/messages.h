// The messages of kinoreel-prep (messages.cpp): one line each on standard
// error, control bytes escaped, and the one status line a terminal shows.
#pragma once

#include <string>

// Whether c is a control byte (below space, or DEL).
bool iscontrol(unsigned char c);
// The text with control bytes shown as \xNN, never sent raw to a terminal.
std::string printable(const std::string &text);
// "kinoreel-prep: MESSAGE" on standard error, then status 1.
[[noreturn]] void fail(const std::string &message);
void warn(const std::string &message);
// What fail undoes before it says its line (the temporary folder of -p).
void atfail(void (*undo)());
// While threads other than this one decode, fail ends the process without
// running the destructors of what they use.
void setthreadsrunning(bool running);
// A word as the shell takes it back: quoted unless plainly safe.
std::string shellword(const std::string &word);
// The one status line of a terminal: text written in place of the last,
// and taken away; messages take it away before they are written.
void showstatus(const std::string &text);
void clearstatus();
// Seconds on the monotonic clock.
double now();
