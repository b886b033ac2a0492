// Writing frame files: a frame is written whole under a temporary name
// beside it, then moved into place, so that no reader ever sees half a
// frame and an error or a signal leaves none.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cleanup.h"
#include "messages.h"
#include "writeframe.h"

namespace {

std::string folderof(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool writeall(int fd, const unsigned char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, std::min(size, size_t(1) << 30));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

// A new file beside name whose own name is short whatever name's length:
// a temporary name never makes a legal output name too long. With from,
// a hard link to that file (0 when made), else a file open for writing.
int createtemp(const std::string &name, const char *from)
{
    static unsigned counter;
    std::string folder = folderof(name);
    for (;;) {
        std::string temp = folder + "/.kinoreel-prep-" + std::to_string(getpid()) + "-" +
                           std::to_string(counter++);
        if (temp.size() >= sizeof temppath) {
            errno = ENAMETOOLONG;
            return -1;
        }
        // Set before the file exists, so that a signal never misses it.
        memcpy(temppath, temp.c_str(), temp.size() + 1);
        int fd = from != nullptr ? link(from, temppath)
                                 : open(temppath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            if (fd < 0)
                temppath[0] = '\0';
            return fd;
        }
    }
}

void dropsignalblock(const sigset_t &old)
{
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Moves the temporary file to name, never over an existing file. Where the
// file system has no renameat2 flags, a hard link does the same; where it
// has no hard links either (vfat, some network and FUSE file systems), the
// name is first taken by an exclusive create.
int movenoreplace(const char *temp, const char *name)
{
    if (renameat2(AT_FDCWD, temp, AT_FDCWD, name, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return -1;
    if (link(temp, name) == 0) {
        unlink(temp);
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK)
        return -1;
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    close(fd);
    if (rename(temp, name) == 0)
        return 0;
    // The empty file that held the name is ours: it goes too.
    int saved = errno;
    unlink(name);
    errno = saved;
    return -1;
}

}  // namespace

void makefolder(const std::string &root)
{
    if (root.find('/') == std::string::npos)
        return;
    std::string folder = folderof(root);
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at < folder.size() && folder[at] != '/')
            continue;
        std::string part = folder.substr(0, at);
        struct stat st;
        if (stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
            fail("cannot create folder " + part + ": " + strerror(errno));
    }
}

PendingInputs pendinginputs(const std::vector<Input> &inputs)
{
    PendingInputs pending;
    for (const Input &in : inputs)
        if (in.known)
            pending[{in.dev, in.ino}].push_back(in.name);
    return pending;
}

void takeinput(PendingInputs &pending, const Input &input)
{
    if (!input.known)
        return;
    auto it = pending.find({input.dev, input.ino});
    if (it == pending.end())
        return;
    it->second.pop_front();
    if (it->second.empty())
        pending.erase(it);
}

namespace {

// Makes sure nothing plays at a gap's frame name: a file left there by an
// earlier run is removed with force, else the run stops; a folder there,
// or an input still to be read, always stops it.
void cleargap(const std::string &name, bool force, const PendingInputs &pending)
{
    struct stat st;
    if (lstat(name.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode))
        fail(name + " is a folder, where a gap must play black");
    if (!force)
        fail(name + " exists where a gap must play black (-f removes it)");
    if (stat(name.c_str(), &st) == 0) {
        auto it = pending.find({st.st_dev, st.st_ino});
        if (it != pending.end())
            fail(name + " is the input " + it->second.front() + ", still to be read: not removed");
    }
    if (unlink(name.c_str()) != 0 && errno != ENOENT)
        fail("cannot remove " + name + ": " + strerror(errno));
}

}  // namespace

FramesThere framesthere(const std::string &outroot)
{
    FramesThere there;
    size_t slash = outroot.rfind('/');
    std::string folder = slash == std::string::npos ? "." : outroot.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? outroot : outroot.substr(slash + 1);
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return there;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() <= base.size() + 5 || name.compare(0, base.size() + 1, base + ".") != 0 ||
            name.compare(name.size() - 4, 4, ".ppm") != 0)
            continue;
        std::string digits = name.substr(base.size() + 1, name.size() - base.size() - 5);
        char *end;
        errno = 0;
        long long n = strtoll(digits.c_str(), &end, 10);
        if (*end == '\0' && errno == 0 && !digits.empty() && std::to_string(n) == digits)
            there[n] = outroot + "." + digits + ".ppm";
    }
    closedir(dir);
    return there;
}

void cleargaps(const FramesThere &there, long long from, long long count, bool force,
               const PendingInputs &pending)
{
    for (auto it = there.lower_bound(from); it != there.end() && it->first - from < count; ++it)
        if (it->first <= INT_MAX)
            cleargap(it->second, force, pending);
}

namespace {

// Moves the temporary file just made into place as name, or, when failure
// says why it was not made whole, removes it; gives why it is not in
// place, or "".
std::string placetemp(const std::string &name, bool force, const PendingInputs &pending,
                      const std::string &failure)
{
    // From here to the end the temporary name must not change under the
    // signal handler's feet.
    sigset_t old;
    blockcleanedsignals(old);
    auto giveup = [&](const std::string &message) {
        unlink(temppath);
        temppath[0] = '\0';
        dropsignalblock(old);
        return message;
    };
    if (!failure.empty())
        return giveup(failure);

    // -f never replaces an input still to be read.
    struct stat st;
    if (stat(name.c_str(), &st) == 0) {
        auto it = pending.find({st.st_dev, st.st_ino});
        if (it != pending.end())
            return giveup(name + " is the input " + it->second.front() +
                          ", still to be read: not overwritten");
    }
    int moved = force ? rename(temppath, name.c_str()) : movenoreplace(temppath, name.c_str());
    int saved = errno;
    if (moved != 0) {
        if (saved == EEXIST)
            return giveup(name + " exists (-f overwrites)");
        return giveup("cannot write " + name + ": " + strerror(saved));
    }
    temppath[0] = '\0';
    dropsignalblock(old);
    return "";
}

// Never a temporary file beside a folder that the frame could not replace.
std::string refusefolder(const std::string &name)
{
    struct stat folder;
    return lstat(name.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) ? name + " is a folder" : "";
}

}  // namespace

std::string tryframe(const std::string &name, const Picture &p, bool force,
                     const PendingInputs &pending)
{
    std::string folder = refusefolder(name);
    if (!folder.empty())
        return folder;
    int fd = createtemp(name, nullptr);
    if (fd < 0)
        return "cannot write " + name + ": " + strerror(errno);
    std::string header = "P6 " + std::to_string(p.width) + " " + std::to_string(p.height) + " 255 ";
    bool ok = writeall(fd, reinterpret_cast<const unsigned char *>(header.data()), header.size()) &&
              writeall(fd, p.rgb.data(), p.rgb.size());
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    return placetemp(name, force, pending, ok ? "" : "cannot write " + name + ": " + strerror(saved));
}

void writeframe(const std::string &name, const Picture &p, bool force,
                const PendingInputs &pending)
{
    std::string failure = tryframe(name, p, force, pending);
    if (!failure.empty())
        fail(failure);
}

std::string tryrepeat(const std::string &from, const std::string &name, const Picture &picture,
                      bool force, const PendingInputs &pending)
{
    std::string folder = refusefolder(name);
    if (!folder.empty())
        return folder;
    if (createtemp(name, from.c_str()) == 0)
        return placetemp(name, force, pending, "");
    // No hard links here (vfat, some network file systems), or no more to
    // this file (EMLINK): a copy plays the same.
    if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS || errno == EMLINK ||
        errno == ENOENT)
        return picture.rgb.empty() ? trycopy(from, name, force, pending)
                                   : tryframe(name, picture, force, pending);
    return "cannot write " + name + ": " + strerror(errno);
}

std::string trycopy(const std::string &from, const std::string &name, bool force,
                    const PendingInputs &pending)
{
    FILE *in = fopen(from.c_str(), "rb");
    if (in == nullptr)
        return "cannot read " + from + ": " + strerror(errno);
    int fd = createtemp(name, nullptr);
    if (fd < 0) {
        int saved = errno;
        fclose(in);
        return "cannot write " + name + ": " + strerror(saved);
    }
    unsigned char buffer[1 << 16];
    bool ok = true;
    for (size_t got; ok && (got = fread(buffer, 1, sizeof buffer, in)) > 0;)
        ok = writeall(fd, buffer, got);
    int saved = errno;
    std::string failure = ferror(in) ? "cannot read " + from + ": " + strerror(errno) : "";
    fclose(in);
    if (close(fd) != 0 && ok)
        ok = false, saved = errno;
    if (failure.empty() && !ok)
        failure = "cannot write " + name + ": " + strerror(saved);
    return placetemp(name, force, pending, failure);
}

std::string maketempfolder()
{
    const char *tmp = getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::string pattern = base + "/kinoreel-prep-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        fail("cannot create a folder in " + base + ": " + strerror(errno));
    setremovedfolder(pattern);
    return pattern;
}

void repeatframe(const std::string &from, const std::string &name, const Picture &picture,
                 bool force, const PendingInputs &pending)
{
    std::string failure = tryrepeat(from, name, picture, force, pending);
    if (!failure.empty())
        fail(failure);
}
