#include "core/first_use_marker.h"

#include <unistd.h>

#include <cerrno>

namespace vantorel::core {

namespace {
constexpr unsigned char kMarker = 1;
}

FirstUse firstUseOf(int lockFile, bool journalExists) {
    // Two bytes: a second one means the file is not a bare marker.
    unsigned char bytes[2] = {};
    ssize_t n = 0;
    do {
        n = ::pread(lockFile, bytes, sizeof bytes, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return journalExists ? FirstUse::adopt : FirstUse::fresh;
    if (n == 1 && bytes[0] == kMarker) return journalExists ? FirstUse::established : FirstUse::broken;
    return FirstUse::broken;
}

bool markFirstUse(int lockFile) {
    ssize_t n = 0;
    do {
        n = ::pwrite(lockFile, &kMarker, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 1 && ::fsync(lockFile) == 0;
}

}  // namespace vantorel::core
