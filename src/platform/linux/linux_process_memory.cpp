#include "platform/linux/linux_process_memory.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <string>

namespace vantorel::platform {

std::optional<uint64_t> LinuxProcessMemory::residentBytes() {
    std::ifstream in(statm_);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    // "size resident shared text lib data dt", in pages.
    const size_t space = line.find(' ');
    if (space == std::string::npos) return std::nullopt;
    const char* begin = line.data() + space + 1;
    const char* end = line.data() + line.size();
    uint64_t pages = 0;
    const auto [next, error] = std::from_chars(begin, end, pages);
    if (error != std::errc() || next == begin || (next != end && *next != ' ')) return std::nullopt;
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0 || pages > std::numeric_limits<uint64_t>::max() / uint64_t(pageSize)) return std::nullopt;
    return pages * uint64_t(pageSize);
}

}  // namespace vantorel::platform
