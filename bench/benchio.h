#pragma once
// What the benchmark programs share: writing to a pty whole, and the median of a run.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <unistd.h>
#include <vector>

// Writes all n bytes, past short writes and a full pty (EAGAIN); false on any other error.
inline bool writeAll(int fd, const char *buf, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, buf, n);
        if (w > 0) {
            buf += w;
            n -= size_t(w);
        } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
            return false;
        }
    }
    return true;
}

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
