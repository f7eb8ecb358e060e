#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "core/expected.h"
#include "core/paths.h"
#include "core/private_files.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "platform/agent_copies.h"
#include "platform/linux/proc_files.h"

namespace vantorel::platform {

namespace fs = std::filesystem;

namespace {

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

constexpr std::size_t kMaxPasswdBytes = 4 * 1024 * 1024;

// Opens `path` (absolute, as the process of `root` sees it) beneath that process's root folder,
// every link resolved inside that root; the errno when it cannot.
core::Expected<core::UniqueFd, int> openInRoot(int root, const fs::path& path, int flags) {
    const std::string relative = path.relative_path().string();
    if (relative.empty()) return core::unexpected(ENOENT);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    // A kernel without openat2: absolute links then resolve as the caller sees them.
    if (fd < 0 && errno == ENOSYS) fd = ::openat(root, relative.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return core::unexpected(errno);
    return core::UniqueFd(static_cast<int>(fd));
}

// The home of `uid` in a password database's text; none when no line names it with an absolute home.
std::optional<fs::path> homeOf(std::string_view passwd, std::uint32_t uid) {
    const std::string wanted = std::to_string(uid);
    std::size_t at = 0;
    while (at < passwd.size()) {
        std::size_t end = passwd.find('\n', at);
        if (end == std::string_view::npos) end = passwd.size();
        std::string_view line = passwd.substr(at, end - at);
        at = end + 1;
        // name:password:uid:gid:gecos:home:shell
        std::string_view fields[7];
        std::size_t count = 0;
        while (count < 7) {
            const std::size_t colon = line.find(':');
            fields[count++] = line.substr(0, colon);
            if (colon == std::string_view::npos) break;
            line.remove_prefix(colon + 1);
        }
        if (count < 6 || fields[2] != wanted) continue;
        if (fields[5].empty() || fields[5].front() != '/') return std::nullopt;
        return fs::path(std::string(fields[5]));
    }
    return std::nullopt;
}

// Whether the process in `folder`, running as `effectiveUid`, uses the authority folder of
// identity `ours` (whose path, as the caller sees it, is `authority`).
bool sharesAuthority(const fs::path& folder, std::uint32_t effectiveUid, const fs::path& authority,
                     const core::FileIdentity& ours) {
    const core::UniqueFd root(::open((folder / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        // Ended meanwhile, or cannot be told (and then counted).
        std::error_code error;
        return errno != ENOENT || fs::exists(folder, error);
    }
    fs::path theirs = authority;
    if (auto passwd = openInRoot(root.get(), "/etc/passwd", O_RDONLY | O_NOCTTY)) {
        if (const auto text = proc::readSmallFile(passwd->get(), kMaxPasswdBytes))
            if (const auto home = homeOf(*text, effectiveUid)) theirs = core::authorityFolderIn(*home);
    }
    const auto opened = openInRoot(root.get(), theirs, O_PATH | O_DIRECTORY);
    if (!opened) return opened.error() != ENOENT && opened.error() != ENOTDIR;
    const auto identity = core::identityOf(opened->get());
    return identity == core::FileIdentity{} || identity == ours;
}

// Whether the process is one of ours that counts as a copy of the agent sharing `authority`
// (`ours` its identity; none when it cannot be read, and then every copy counts).
bool isCopy(const fs::path& folder, std::uint32_t uid, const fs::path& authority,
            const std::optional<core::FileIdentity>& ours) {
    const auto status = proc::readSmallFile(folder / "status", 64 * 1024);
    if (!status) return false;
    const auto uids = statusField(*status, "Uid");
    if (!uids) return false;
    std::istringstream fields(*uids);
    long long real = -1, effective = -1;
    if (!(fields >> real >> effective) || real < 0 || effective < 0 || static_cast<unsigned long long>(real) != uid)
        return false;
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
    if (core::asciiLowered(fs::path(target).filename().string()) != kAgentExecutableName) return false;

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
    return !ours || sharesAuthority(folder, static_cast<std::uint32_t>(effective), authority, *ours);
}

}  // namespace

std::optional<std::vector<std::int32_t>> otherAgentCopies(const fs::path& procRoot, std::int32_t self,
                                                         std::uint32_t uid, const fs::path& authority) {
    // A scan that cannot finish says nothing.
    const auto pids = proc::listProcessIds(procRoot);
    if (!pids) return std::nullopt;
    std::optional<core::FileIdentity> ours;
    struct stat st {};
    if (authority.is_absolute() && ::stat(authority.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        ours = core::FileIdentity{st.st_dev, st.st_ino};
    std::vector<std::int32_t> found;
    for (const std::int32_t pid : *pids) {
        if (pid == self) continue;
        // A process that ends while it is read is simply not a copy.
        if (!isCopy(procRoot / std::to_string(pid), uid, authority, ours)) continue;
        found.push_back(pid);
        if (found.size() > kMaxAgentCopies) return std::nullopt;
    }
    return found;
}

}  // namespace vantorel::platform
