// Preloaded into the player by a test: every preadv returns at most
// KINOREEL_SHORTREAD bytes, as network and FUSE file systems may, and as
// Linux does for any single read above 2,147,479,552 bytes.
#include <dlfcn.h>
#include <sys/uio.h>

#include <cstdlib>
#include <vector>

extern "C" ssize_t preadv(int fd, const struct iovec *iov, int count, off_t offset)
{
    using Real = ssize_t (*)(int, const struct iovec *, int, off_t);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "preadv"));
    const char *limit = getenv("KINOREEL_SHORTREAD");
    size_t left = limit ? size_t(atol(limit)) : 0;
    if (left == 0)
        return real(fd, iov, count, offset);
    std::vector<struct iovec> cut;
    for (int i = 0; i < count && left > 0; ++i) {
        size_t take = iov[i].iov_len < left ? iov[i].iov_len : left;
        cut.push_back({iov[i].iov_base, take});
        left -= take;
    }
    return real(fd, cut.data(), int(cut.size()), offset);
}
