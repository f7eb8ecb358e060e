#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/agent_copies.h"

namespace vantorel::platform {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A small text file, at most `limit` bytes; none when unreadable or longer.
std::optional<std::string> readSmall(const fs::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    text.resize(limit + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > limit) return std::nullopt;
    return text;
}

// The value of a "Key:\tvalue" line of /proc/<pid>/status.
std::optional<std::string> statusField(const std::string& status, std::string_view key) {
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':')
            return line.substr(key.size() + 1);
    }
    return std::nullopt;
}

// Whether the process is one of ours that counts as a copy of the agent.
bool isCopy(const fs::path& folder, std::uint32_t uid) {
    const auto status = readSmall(folder / "status", 64 * 1024);
    if (!status) return false;
    const auto uids = statusField(*status, "Uid");
    if (!uids) return false;
    std::istringstream fields(*uids);
    long long real = -1;
    if (!(fields >> real) || real < 0 || static_cast<unsigned long long>(real) != uid) return false;
    const auto state = statusField(*status, "State");
    if (!state) return false;
    const auto letter = state->find_first_not_of(" \t");
    if (letter == std::string::npos || (*state)[letter] == 'Z' || (*state)[letter] == 'X') return false;

    std::error_code error;
    std::string target = fs::read_symlink(folder / "exe", error).string();
    if (error) return false;
    // An executable replaced while it runs still names the copy.
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.size() > kDeleted.size() && target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        target.resize(target.size() - kDeleted.size());
    if (lower(fs::path(target).filename().string()) != kAgentExecutableName) return false;

    // Guardian runs are the agent's own short-lived helpers, not another copy.
    const auto cmdline = readSmall(folder / "cmdline", 256 * 1024);
    if (!cmdline) return false;
    std::size_t start = 0;
    while (start < cmdline->size()) {
        std::size_t end = cmdline->find('\0', start);
        if (end == std::string::npos) end = cmdline->size();
        if (std::string_view(*cmdline).substr(start, end - start) == kAgentGuardianArgument) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

std::optional<std::vector<std::int32_t>> otherAgentCopies(const fs::path& procRoot, std::int32_t self,
                                                         std::uint32_t uid) {
    std::error_code error;
    fs::directory_iterator entries(procRoot, error);
    if (error) return std::nullopt;
    std::set<std::int32_t> found;
    // Reading on past an entry can fail too; a scan that cannot finish says nothing.
    try {
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.size() > 10 ||
            !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
            continue;
        const long long pid = std::stoll(name);
        if (pid <= 0 || pid > INT32_MAX || pid == self) continue;
        // A process that ends while it is read is simply not a copy.
        if (!isCopy(entry.path(), uid)) continue;
        found.insert(static_cast<std::int32_t>(pid));
        if (found.size() > kMaxAgentCopies) return std::nullopt;
    }
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
    return std::vector<std::int32_t>(found.begin(), found.end());
}

}  // namespace vantorel::platform
