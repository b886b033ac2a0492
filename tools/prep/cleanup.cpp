// Cleaning up after a run that a signal ends: the temporary file being
// written and the temporary folder of -p go, the player gets the signal
// too, and a signal ignored at the start stays ignored, here and in the
// player.
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "cleanup.h"

char temppath[PATH_MAX + 64];

namespace {

// What the signal handler removes besides; plain buffers, as it may touch
// nothing else.
char folderpath[PATH_MAX];
char entrypath[PATH_MAX];  // frames being kept for the next look
volatile pid_t player;  // the player run by -p, which gets the same signal

// The signals that end the run and clean up after it, and which of them
// were ignored when the program started (nohup, a background job): those
// stay ignored, here and in the player.
const int kCleanedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
bool ignoredatstart[NSIG];
bool xfszignoredatstart;

// Removes every entry of the folder, then the folder, with system calls
// alone: the signal handler uses it too.
void emptyandremove(const char *folder)
{
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        char buffer[8192];
        long got;
        // Each pass lists what is left; removing while listing may skip.
        bool removed = true;
        while (removed) {
            removed = false;
            lseek(fd, 0, SEEK_SET);
            while ((got = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0) {
                for (long at = 0; at < got;) {
                    auto *entry = reinterpret_cast<struct dirent64 *>(buffer + at);
                    at += entry->d_reclen;
                    const char *name = entry->d_name;
                    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
                        continue;
                    if (unlinkat(fd, name, 0) == 0)
                        removed = true;
                }
            }
        }
        close(fd);
    }
    rmdir(folder);
}

void onsignal(int sig)
{
    if (player > 0)
        kill(player, sig);
    if (temppath[0] != '\0')
        unlink(temppath);
    if (folderpath[0] != '\0')
        emptyandremove(folderpath);
    if (entrypath[0] != '\0')
        emptyandremove(entrypath);
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void cleanuponsignal()
{
    struct sigaction action {};
    action.sa_handler = onsignal;
    sigemptyset(&action.sa_mask);
    for (int sig : kCleanedSignals) {
        struct sigaction old;
        ignoredatstart[sig] = sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
        if (!ignoredatstart[sig])
            sigaction(sig, &action, nullptr);
    }
    // A file-size limit is a write error with its message (EFBIG), not a
    // death that leaves a half frame.
    xfszignoredatstart = signal(SIGXFSZ, SIG_IGN) == SIG_IGN;
}

void blockcleanedsignals(sigset_t &old)
{
    sigset_t block;
    sigemptyset(&block);
    for (int sig : kCleanedSignals)
        sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &old);
}

void startdispositions()
{
    for (int sig : kCleanedSignals)
        signal(sig, ignoredatstart[sig] ? SIG_IGN : SIG_DFL);
    signal(SIGXFSZ, xfszignoredatstart ? SIG_IGN : SIG_DFL);
}

bool ignoredfromstart(int sig)
{
    return sig > 0 && sig < NSIG && ignoredatstart[sig];
}

void setplayer(pid_t pid)
{
    player = pid;
}

void setremovedfolder(const std::string &folder)
{
    snprintf(folderpath, sizeof folderpath, "%s", folder.c_str());
}

void setremovedentry(const std::string &folder)
{
    snprintf(entrypath, sizeof entrypath, "%s", folder.c_str());
}

void removefolder()
{
    if (folderpath[0] != '\0')
        emptyandremove(folderpath);
    folderpath[0] = '\0';
    if (entrypath[0] != '\0')
        emptyandremove(entrypath);
    entrypath[0] = '\0';
}
