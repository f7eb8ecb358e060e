#include "platform/linux/proc_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>

#include "core/unique_fd.h"

namespace vantorel::platform::proc {

namespace {

std::optional<std::int32_t> pidOf(std::string_view name) {
    // Process folders are named in canonical decimal: no sign, no leading zero.
    if (name.empty() || name.size() > 10 || name.front() == '0') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
    if (error != std::errc() || end != name.data() + name.size() || value <= 0 || value > INT32_MAX) return std::nullopt;
    if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

template <typename T>
bool readNumber(std::string_view token, T& out) {
    if (token.empty()) return false;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), out);
    return error == std::errc() && end == token.data() + token.size();
}

}  // namespace

core::Expected<std::vector<std::int32_t>, int> listProcessIds(const std::filesystem::path& root) {
    DIR* folder = ::opendir(root.c_str());
    if (!folder) return core::unexpected(errno != 0 ? errno : ENOENT);
    std::vector<std::int32_t> pids;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(folder);
        if (!entry) break;
        if (const auto pid = pidOf(entry->d_name)) pids.push_back(*pid);
    }
    const int failure = errno;
    ::closedir(folder);
    // A listing that breaks off says nothing about the processes it did not reach.
    if (failure != 0) return core::unexpected(failure);
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return pids;
}

std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::size_t limit) {
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    return readSmallFile(fd.get(), limit);
}

std::optional<std::string> readSmallFile(int fd, std::size_t limit) {
    std::string text;
    text.resize(limit + 1);
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > limit) return std::nullopt;
    text.resize(filled);
    return text;
}

std::optional<StatFields> parseStat(std::string_view text) {
    const auto open = text.find(" (");
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return std::nullopt;
    StatFields fields;
    if (!readNumber(text.substr(0, open), fields.pid)) return std::nullopt;
    fields.comm = std::string(text.substr(open + 2, close - open - 2));
    // Fields after the name, counted from 3 (the state) as proc(5) numbers them.
    std::vector<std::string_view> rest;
    std::size_t at = close + 1;
    while (at < text.size() && rest.size() < 20) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\n')) ++at;
        if (at >= text.size()) break;
        std::size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
        rest.push_back(text.substr(at, end - at));
        at = end;
    }
    // state(3) ppid(4) ... utime(14) stime(15) ... starttime(22)
    if (rest.size() < 20 || rest[0].size() != 1) return std::nullopt;
    fields.state = rest[0][0];
    if (!readNumber(rest[1], fields.ppid) || !readNumber(rest[11], fields.utimeTicks) ||
        !readNumber(rest[12], fields.stimeTicks) || !readNumber(rest[19], fields.startTicks))
        return std::nullopt;
    return fields;
}

std::optional<std::uint64_t> keyedCounter(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
            std::string_view value = line.substr(key.size() + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
                value.remove_suffix(1);
            std::uint64_t number = 0;
            if (!readNumber(value, number)) return std::nullopt;
            return number;
        }
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace vantorel::platform::proc
