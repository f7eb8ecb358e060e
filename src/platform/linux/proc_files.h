#pragma once
// Reading a /proc tree: the numeric process folders, small files whole, and the fields of
// /proc/<pid>/stat. Shared by every reader of /proc (running copies of the agent, process sampling,
// the running-application check).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"

namespace vantorel::platform::proc {

// The process identifiers under `root`, ascending; the errno when the folder cannot be listed or
// a listing breaks off.
core::Expected<std::vector<std::int32_t>, int> listProcessIds(const std::filesystem::path& root);

// A whole small file, at most `limit` bytes; none when it cannot be read or is longer.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::size_t limit);
// The same from an open descriptor, read from where it stands.
std::optional<std::string> readSmallFile(int fd, std::size_t limit);

// The fields of "pid (comm) state ppid ... utime stime ... starttime ...".
struct StatFields {
    std::int32_t pid = 0;
    std::string comm;
    char state = '?';
    std::int32_t ppid = 0;
    std::uint64_t utimeTicks = 0;
    std::uint64_t stimeTicks = 0;
    std::uint64_t startTicks = 0;
};
// The command name may hold any byte, ')' included: the state follows the last ')'.
std::optional<StatFields> parseStat(std::string_view text);

// The number after "key:" on a line of its own ("rchar: 123"); none when missing or malformed.
std::optional<std::uint64_t> keyedCounter(std::string_view text, std::string_view key);

}  // namespace vantorel::platform::proc
