// Preloaded into the player by tests: every preadv returns at most
// KINOREEL_SHORTREAD bytes, as network and FUSE file systems may, and as
// Linux does for any single read above 2,147,479,552 bytes; with
// KINOREEL_EIO_AFTER, a call fails with EIO once that many bytes have come.
#include <dlfcn.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

extern "C" ssize_t preadv(int fd, const struct iovec *iov, int count, off_t offset)
{
    using Real = ssize_t (*)(int, const struct iovec *, int, off_t);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "preadv"));
    static size_t delivered;
    const char *limit = getenv("KINOREEL_SHORTREAD");
    const char *eio = getenv("KINOREEL_EIO_AFTER");
    if (eio != nullptr && delivered >= size_t(atol(eio))) {
        errno = EIO;
        return -1;
    }
    size_t left = limit ? size_t(atol(limit)) : 0;
    ssize_t got;
    if (left == 0) {
        got = real(fd, iov, count, offset);
    } else {
        std::vector<struct iovec> cut;
        for (int i = 0; i < count && left > 0; ++i) {
            size_t take = iov[i].iov_len < left ? iov[i].iov_len : left;
            cut.push_back({iov[i].iov_base, take});
            left -= take;
        }
        got = real(fd, cut.data(), int(cut.size()), offset);
    }
    if (got > 0)
        delivered += size_t(got);
    return got;
}
