// Cleaning up after a run that a signal or a failure ends (cleanup.cpp).
#pragma once

#include <limits.h>
#include <signal.h>
#include <sys/types.h>

#include <string>

// The temporary file being written, which a signal removes: set before the
// file exists, emptied once it is moved into place or removed.
extern char temppath[PATH_MAX + 64];

// Removes, on SIGINT, SIGTERM, SIGHUP, SIGQUIT or SIGPIPE, the temporary
// file being written and, when a folder is given, that folder with every
// frame written in it; a signal ignored at the start stays ignored. SIGXFSZ
// is ignored, so that a file-size limit is a write error.
void cleanuponsignal();
// Blocks those signals, the old mask kept in old.
void blockcleanedsignals(sigset_t &old);
// Puts every signal above back as it was at the start (for the player).
void startdispositions();
// Whether sig was ignored when the program started.
bool ignoredfromstart(int sig);
void setremovedfolder(const std::string &folder);
// A folder of frames being kept for the next look, removed too ("": none).
void setremovedentry(const std::string &folder);
// The player's process, which a signal is passed on to.
void setplayer(pid_t pid);
void removefolder();
