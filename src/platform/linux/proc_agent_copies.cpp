#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/agent_copies.h"
#include "platform/linux/proc_files.h"

namespace vantorel::platform {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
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
    const auto status = proc::readSmallFile(folder / "status", 64 * 1024);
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
    const auto cmdline = proc::readSmallFile(folder / "cmdline", 256 * 1024);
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
    // A scan that cannot finish says nothing.
    const auto pids = proc::listProcessIds(procRoot);
    if (!pids) return std::nullopt;
    std::vector<std::int32_t> found;
    for (const std::int32_t pid : *pids) {
        if (pid == self) continue;
        // A process that ends while it is read is simply not a copy.
        if (!isCopy(procRoot / std::to_string(pid), uid)) continue;
        found.push_back(pid);
        if (found.size() > kMaxAgentCopies) return std::nullopt;
    }
    return found;
}

}  // namespace vantorel::platform
