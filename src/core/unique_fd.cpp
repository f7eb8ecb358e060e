#include "core/unique_fd.h"

#include <unistd.h>

namespace vantorel::core {

void UniqueFd::reset(int fd) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd) ::close(old);
}

bool UniqueFd::close() noexcept {
    const int old = std::exchange(fd_, -1);
    return old < 0 || ::close(old) == 0;
}

}  // namespace vantorel::core
