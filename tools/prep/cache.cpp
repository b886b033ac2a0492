// The frames kept for the next look. The cache is a folder of the user's:
//   frames/HASH/       an input's frames f.1.ppm ... f.N.ppm, its key (the
//                      whole text, so that two keys of one hash never
//                      meet) and its info, whose time is its last look
//   frames/.entry-*    an input's frames being written, hidden until whole
//   play-PID-*         a run's frames as the player reads them, ROOT.N.ppm:
//                      hard links to the kept frames, gone when it ends
//   lock               held shared by every run, exclusive by the one that
//                      trims the cache, so that no run loses a frame it
//                      is about to link
// A frame is never seen half-written: entries are put in place whole, by
// renaming their folder, and a signal removes the one being written.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cache.h"
#include "cleanup.h"
#include "writeframe.h"

namespace {

std::string root;  // the cache's folder
long long most;    // its bound in bytes
int lockfd = -1;

// The user's cache folder, as the XDG base directories have it.
bool cachefolder(std::string &folder, std::string &why)
{
    const char *xdg = getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        folder = std::string(xdg) + "/kinoreel";
        struct stat st;
        if (stat(xdg, &st) == 0 && !S_ISDIR(st.st_mode)) {
            why = "$XDG_CACHE_HOME (" + std::string(xdg) + ") is not a folder";
            return false;
        }
        return true;
    }
    const char *home = getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd *user = getpwuid(getuid());
        home = user != nullptr && user->pw_dir != nullptr && user->pw_dir[0] == '/' ? user->pw_dir : nullptr;
    }
    if (home == nullptr) {
        why = "no home folder, and $XDG_CACHE_HOME is not set";
        return false;
    }
    folder = std::string(home) + "/.cache/kinoreel";
    return true;
}

// mkdir -p of a folder; false with errno set.
bool makeall(const std::string &folder)
{
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at < folder.size() && folder[at] != '/')
            continue;
        if (mkdir(folder.substr(0, at).c_str(), 0777) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return stat(folder.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || (errno = ENOTDIR, false));
}

}  // namespace

void removeall(const std::string &folder)
{
    DIR *dir = opendir(folder.c_str());
    if (dir != nullptr) {
        while (dirent *e = readdir(dir))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((folder + "/" + e->d_name).c_str());
        closedir(dir);
    }
    rmdir(folder.c_str());
}

namespace {

// The process a name of the form PREFIX-PID-... belongs to, where it is gone.
bool ownergone(const std::string &name, const std::string &prefix)
{
    if (name.rfind(prefix, 0) != 0)
        return false;
    long pid = strtol(name.c_str() + prefix.size(), nullptr, 10);
    return pid > 0 && kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// What a run killed outright (SIGKILL, a crash) left: its entries being
// written and its play folder.
void removeleftovers()
{
    for (std::string folder : {root, root + "/frames"}) {
        DIR *dir = opendir(folder.c_str());
        if (dir == nullptr)
            continue;
        while (dirent *e = readdir(dir)) {
            std::string name = e->d_name;
            if (ownergone(name, "play-") || ownergone(name, ".entry-"))
                removeall(folder + "/" + name);
        }
        closedir(dir);
    }
}

// The entry folder of a key: the hash of its text (FNV-1a, 64 bits).
std::string entryof(const std::string &key)
{
    uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : key)
        hash = (hash ^ c) * 1099511628211ULL;
    char name[24];
    snprintf(name, sizeof name, "%016" PRIx64, hash);
    return root + "/frames/" + name;
}

bool writetext(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

bool readtext(const std::string &path, std::string &text)
{
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    char buffer[4096];
    text.clear();
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, f)) > 0;)
        text.append(buffer, got);
    fclose(f);
    return true;
}

}  // namespace

bool opencache(long long bound, std::string &play, std::string &why)
{
    if (!cachefolder(root, why))
        return false;
    struct statvfs fs;
    if (!makeall(root + "/frames") || statvfs(root.c_str(), &fs) != 0) {
        why = root + ": " + strerror(errno);
        return false;
    }
    if (fs.f_bavail == 0) {
        why = root + ": " + strerror(ENOSPC);
        return false;
    }
    long long quarter = (long long)fs.f_bavail * (long long)fs.f_frsize / 4;
    most = bound >= 0 ? bound : std::min(quarter, 20LL << 30);
    lockfd = open((root + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lockfd < 0 || flock(lockfd, LOCK_SH) != 0) {
        why = root + "/lock: " + strerror(errno);
        return false;
    }
    removeleftovers();
    std::string pattern = root + "/play-" + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        why = root + ": " + strerror(errno);
        return false;
    }
    play = pattern;
    return true;
}

bool cachekey(const Input &input, const std::string &options, std::string &key)
{
    struct stat st;
    if (input.path.empty() || stat(input.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    char identity[160];
    snprintf(identity, sizeof identity, "%llu %llu %lld %lld.%09ld %lld.%09ld",
             (unsigned long long)st.st_dev, (unsigned long long)st.st_ino, (long long)st.st_size,
             (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec, (long long)st.st_ctim.tv_sec,
             st.st_ctim.tv_nsec);
    // The same file named another way (../a.png, a.png) is the same input.
    char *full = realpath(input.path.c_str(), nullptr);
    key = std::string("kinoreel-prep ") + KINOREEL_VERSION + "\n" + options + "\n" + identity + "\n" +
          (full != nullptr ? full : input.path.c_str());
    free(full);
    return true;
}

bool kept(const std::string &key, Kept &k)
{
    std::string entry = entryof(key), text, info;
    if (!readtext(entry + "/key", text) || text != key || !readtext(entry + "/info", info))
        return false;
    int count = 0, exr = 0, viewed = 0, at = 0;
    if (sscanf(info.c_str(), "%d %d %d %d %d %n", &count, &k.width, &k.height, &exr, &viewed, &at) < 5)
        return false;
    k.exr = exr != 0, k.viewed = viewed != 0;
    k.layer = info.substr(size_t(at));
    k.frames.clear();
    for (int n = 1; n <= count; ++n) {
        k.frames.push_back(entry + "/f." + std::to_string(n) + ".ppm");
        if (access(k.frames.back().c_str(), R_OK) != 0)
            return false;
    }
    utimensat(AT_FDCWD, (entry + "/info").c_str(), nullptr, 0);
    return count > 0;
}

std::string beginentry()
{
    std::string pattern = root + "/frames/.entry-" + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        return "";
    setremovedentry(pattern);
    return pattern;
}

void keepentry(const std::string &folder, const std::string &key, const Kept &info)
{
    std::string text = std::to_string(info.frames.size()) + " " + std::to_string(info.width) + " " +
                       std::to_string(info.height) + " " + std::to_string(int(info.exr)) + " " +
                       std::to_string(int(info.viewed)) + " " + info.layer;
    std::string entry = entryof(key);
    // A key's entry, stale or another run's: this one takes its place.
    if (!writetext(folder + "/key", key) || !writetext(folder + "/info", text) ||
        (rename(folder.c_str(), entry.c_str()) != 0 &&
         (removeall(entry), rename(folder.c_str(), entry.c_str()) != 0)))
        removeall(folder);
    setremovedentry("");
}

void dropentry(const std::string &folder)
{
    removeall(folder);
    setremovedentry("");
}

void trimcache()
{
    if (lockfd < 0 || flock(lockfd, LOCK_EX | LOCK_NB) != 0)
        return;
    struct Entry {
        std::string folder;
        timespec used;
        long long bytes;
    };
    std::vector<Entry> entries;
    long long total = 0;
    DIR *dir = opendir((root + "/frames").c_str());
    while (dirent *e = dir != nullptr ? readdir(dir) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        Entry entry{root + "/frames/" + e->d_name, {0, 0}, 0};
        struct stat st;
        if (stat((entry.folder + "/info").c_str(), &st) == 0)
            entry.used = st.st_mtim;  // looks a moment apart are told apart
        DIR *files = opendir(entry.folder.c_str());
        while (dirent *f = files != nullptr ? readdir(files) : nullptr)
            if (stat((entry.folder + "/" + f->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                entry.bytes += (long long)st.st_blocks * 512;
        if (files != nullptr)
            closedir(files);
        total += entry.bytes;
        entries.push_back(entry);
    }
    if (dir != nullptr)
        closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec : a.used.tv_nsec < b.used.tv_nsec;
    });
    for (size_t i = 0; i < entries.size() && total > most; ++i) {
        removeall(entries[i].folder);
        total -= entries[i].bytes;
    }
    flock(lockfd, LOCK_SH);
}

bool keepframe(const std::string &entry, long position, const Picture &picture,
               const std::string &name, std::string &why)
{
    static const PendingInputs none;
    std::string frame = entry + "/f." + std::to_string(position) + ".ppm";
    why = tryframe(frame, picture, false, none);
    if (why.empty() && link(frame.c_str(), name.c_str()) != 0)
        why = "cannot link " + frame + " as " + name + ": " + strerror(errno);
    return why.empty();
}
