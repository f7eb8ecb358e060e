#include "files/grants/confined_io.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <mutex>

#include "core/digest.h"

namespace vantorel::files::confined {

namespace {

std::atomic<bool> forceComponentWalk{false};
// Learned once: the kernel has no openat2.
std::atomic<bool> openat2Missing{false};

bool isIn(std::string_view text, std::initializer_list<std::string_view> list) {
    for (const auto member : list) {
        if (member == text) return true;
    }
    return false;
}

std::string join(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& piece : pieces) {
        if (!out.empty()) out += '/';
        out += piece;
    }
    return out;
}

core::Expected<core::UniqueFd, int> walkComponents(int folder, const std::vector<std::string>& relative,
                                                   int lastFlags) {
    core::UniqueFd current;
    int at = folder;
    for (std::size_t i = 0; i < relative.size(); ++i) {
        const bool last = i + 1 == relative.size();
        const int flags = (last ? lastFlags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC;
        core::UniqueFd next(::openat(at, relative[i].c_str(), flags));
        if (!next) return core::unexpected(errno);
        current = std::move(next);
        at = current.get();
    }
    return current;
}

}  // namespace

std::string standardize(std::string_view path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = path.find('/', start);
        const auto piece = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (piece.empty() || piece == ".") {
            // nothing
        } else if (piece == "..") {
            if (!kept.empty() && kept.back() != "..") kept.pop_back();
            else if (!absolute) kept.push_back(piece);
        } else {
            kept.push_back(piece);
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    std::string out;
    for (const auto piece : kept) {
        if (!out.empty() || absolute) out += '/';
        out += piece;
    }
    if (out.empty() && absolute) out = "/";
    return out;
}

std::string resolvingLinks(std::string_view path) {
    std::string standard = standardize(path);
    if (standard.empty() || standard.front() != '/') return standard;
    // The longest prefix that exists is resolved; what follows it is kept as it stands.
    std::string head = standard;
    std::string tail;
    while (true) {
        char resolved[PATH_MAX];
        if (::realpath(head.c_str(), resolved) != nullptr) return standardize(std::string(resolved) + tail);
        if (head == "/") return standard;
        const auto slash = head.rfind('/');
        tail = head.substr(slash) + tail;
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
}

std::string lastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string pathExtension(std::string_view path) {
    const std::string name = lastComponent(path);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size()) return {};
    return name.substr(dot + 1);
}

std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) out.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool isAtOrBelow(std::string_view path, std::string_view root) {
    if (root == "/") return !path.empty() && path.front() == '/';
    if (path == root) return true;
    return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

std::vector<std::string> rootPaths(const std::vector<std::string>& roots) {
    std::vector<std::string> out;
    out.reserve(roots.size());
    for (const auto& root : roots) {
        if (root.empty() || root.front() != '/') continue;
        out.push_back(standardize(root));
    }
    return out;
}

std::optional<std::size_t> chooseRoot(std::string_view path, const std::vector<std::string>& roots, bool allowEqual) {
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        const auto& root = roots[i];
        const bool matches = (allowEqual && path == root) || (path != root && isAtOrBelow(path, root));
        // Candidates are prefixes of one path: the longer in bytes is the longer in characters.
        if (matches && (!chosen || root.size() > roots[*chosen].size())) chosen = i;
    }
    return chosen;
}

std::optional<std::vector<std::string>> relativeComponents(std::string_view path, std::string_view root) {
    if (path == root) return std::vector<std::string>{};
    const std::size_t skip = root == "/" ? 1 : root.size() + 1;
    if (path.size() < skip) return std::vector<std::string>{};
    auto pieces = components(path.substr(skip - 1));
    for (const auto& piece : pieces) {
        if (piece == "." || piece == ".." || piece.find('\0') != std::string::npos) return std::nullopt;
    }
    return pieces;
}

std::optional<std::string> descriptorPath(int fd) {
    if (fd < 0) return std::nullopt;
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buffer[kMaxPathBytes + 1] = {};
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) > kMaxPathBytes || buffer[0] != '/') return std::nullopt;
    std::string path(buffer, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_nlink == 0) return std::nullopt;
    }
    return path;
}

BirthTime birthTime(int fd) {
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0) return {};
    if ((stx.stx_mask & STATX_BTIME) == 0) return {};
    return {static_cast<std::int64_t>(stx.stx_btime.tv_sec), static_cast<std::int64_t>(stx.stx_btime.tv_nsec)};
}

std::string versionDigest(const struct stat& st) {
    std::string text;
    text.reserve(128);
    text += std::to_string(static_cast<std::int64_t>(st.st_dev));
    text += ':';
    text += std::to_string(static_cast<std::uint64_t>(st.st_ino));
    text += ':';
    text += std::to_string(static_cast<std::int64_t>(st.st_size));
    text += ':';
    text += std::to_string(static_cast<std::int64_t>(st.st_mtim.tv_sec));
    text += ':';
    text += std::to_string(static_cast<std::int64_t>(st.st_mtim.tv_nsec));
    text += ':';
    text += std::to_string(static_cast<std::int64_t>(st.st_ctim.tv_sec));
    text += ':';
    text += std::to_string(static_cast<std::int64_t>(st.st_ctim.tv_nsec));
    return core::sha256Hex(text);
}

namespace {

// `relative` below `folder`, no link followed on the way nor at its end, the last component opened
// with `lastFlags`.
core::Expected<core::UniqueFd, int> openWithoutLinks(int folder, const std::vector<std::string>& relative,
                                                     int lastFlags) {
    if (relative.empty()) return core::unexpected(EINVAL);
    if (!forceComponentWalk.load() && !openat2Missing.load()) {
        const std::string joined = join(relative);
        struct open_how how {};
        how.flags = static_cast<std::uint64_t>(lastFlags | O_NOFOLLOW | O_CLOEXEC);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        for (int attempt = 0; attempt < 4; ++attempt) {
            const long fd = ::syscall(SYS_openat2, folder, joined.c_str(), &how, sizeof how);
            if (fd >= 0) return core::UniqueFd(static_cast<int>(fd));
            // A rename elsewhere during the lookup: the kernel asks for another try.
            if (errno == EAGAIN) continue;
            if (errno != ENOSYS) return core::unexpected(errno);
            openat2Missing.store(true);
            break;
        }
        if (!openat2Missing.load()) return core::unexpected(EAGAIN);
    }
    return walkComponents(folder, relative, lastFlags);
}

}  // namespace

core::Expected<core::UniqueFd, int> openBeneath(int folder, const std::vector<std::string>& relative) {
    return openWithoutLinks(folder, relative, O_PATH);
}

core::Expected<core::UniqueFd, int> openFolder(std::string_view path, int flags) {
    if (path.empty() || path.front() != '/' || standardize(path) != path) return core::unexpected(EINVAL);
    const int folderFlags = flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const auto relative = components(path);
    if (relative.empty()) {
        core::UniqueFd top(::open("/", folderFlags));
        if (!top) return core::unexpected(errno);
        return top;
    }
    core::UniqueFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!top) return core::unexpected(errno);
    return openWithoutLinks(top.get(), relative, flags | O_DIRECTORY);
}

void forceComponentWalkForTesting(bool enabled) { forceComponentWalk.store(enabled); }

core::Expected<core::UniqueFd, int> reopenForReading(int pathDescriptor, const struct stat& expected) {
    const std::string link = "/proc/self/fd/" + std::to_string(pathDescriptor);
    core::UniqueFd fd(::open(link.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return core::unexpected(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return core::unexpected(errno);
    if (st.st_dev != expected.st_dev || st.st_ino != expected.st_ino) return core::unexpected(ESTALE);
    return fd;
}

bool isSystemPath(std::string_view path) {
    for (const std::string_view system : {"/proc", "/sys", "/dev", "/run"}) {
        if (isAtOrBelow(path, system)) return true;
    }
    return false;
}

namespace {

// "\040" and the like, as mountinfo escapes spaces, tabs, new lines and backslashes.
std::string unescapedMountText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const auto digits = text.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < line.size()) {
        auto end = line.find(' ', start);
        if (end == std::string_view::npos) end = line.size();
        if (end > start) out.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool isPseudoFileSystem(std::string_view type) {
    return isIn(type, {"proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "securityfs", "debugfs",
                       "tracefs", "mqueue", "bpf", "pstore", "efivarfs", "configfs", "fusectl", "binfmt_misc",
                       "hugetlbfs", "autofs"});
}

// The mount table as last read, re-read when the kernel reports a change on the open mountinfo.
// Looking that up costs a stat of /proc/self/ns/mnt and a poll; the entries of a walk on their own
// folder's mount are not looked up at all (see walkedEntry).
class NeverEnteredMounts {
public:
    static NeverEnteredMounts& shared() {
        static NeverEnteredMounts table;
        return table;
    }

    bool holds(std::uint64_t mountId) {
        std::lock_guard lock(mutex_);
        refresh();
        if (!read_) return true;
        return std::find(mounts_.begin(), mounts_.end(), mountId) != mounts_.end();
    }

private:
    void refresh() {
        // Another mount namespace (after unshare or setns) has a table of its own.
        struct stat ns {};
        const ino_t namespaceInode = ::stat("/proc/self/ns/mnt", &ns) == 0 ? ns.st_ino : 0;
        if (!fd_ || namespaceInode != namespaceInode_) {
            fd_ = core::UniqueFd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
            namespaceInode_ = namespaceInode;
            read_ = false;
        }
        if (!fd_) return;
        if (read_) {
            struct pollfd changed {fd_.get(), POLLPRI, 0};
            if (::poll(&changed, 1, 0) <= 0 || (changed.revents & (POLLPRI | POLLERR)) == 0) return;
        }
        std::string text;
        char buffer[16'384];
        if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return;
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return;
            if (n == 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        mounts_ = neverEnteredMounts(parseMountInfo(text));
        read_ = !text.empty();
    }

    std::mutex mutex_;
    core::UniqueFd fd_;
    ino_t namespaceInode_ = 0;
    bool read_ = false;
    std::vector<std::uint64_t> mounts_;
};

// The mount id statx gave; none where the kernel gives none.
std::optional<std::uint64_t> mountIdOf(const struct statx& stx) {
    if ((stx.stx_mask & STATX_MNT_ID) == 0) return std::nullopt;
    return stx.stx_mnt_id;
}

}  // namespace

std::vector<MountFacts> parseMountInfo(std::string_view text) {
    std::vector<MountFacts> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const auto line = fields(text.substr(start, end - start));
        start = end + 1;
        // id parent major:minor root mount-point options [optional…] - type source super-options
        const auto separator = std::find(line.begin(), line.end(), std::string_view("-"));
        if (line.size() < 7 || separator == line.end() || separator + 1 == line.end()) continue;
        MountFacts facts;
        facts.mountId = std::strtoull(std::string(line[0]).c_str(), nullptr, 10);
        const auto colon = line[2].find(':');
        if (colon == std::string_view::npos) continue;
        const auto major = std::strtoul(std::string(line[2].substr(0, colon)).c_str(), nullptr, 10);
        const auto minor = std::strtoul(std::string(line[2].substr(colon + 1)).c_str(), nullptr, 10);
        facts.device = makedev(major, minor);
        facts.root = unescapedMountText(line[3]);
        facts.mountPoint = unescapedMountText(line[4]);
        facts.type = std::string(*(separator + 1));
        out.push_back(std::move(facts));
    }
    return out;
}

std::vector<std::uint64_t> neverEnteredMounts(const std::vector<MountFacts>& table) {
    // Whole file systems never entered, and the folders of a file system that are the system's own
    // /run and /dev where those are not file systems of their own.
    struct Place {
        std::uint64_t device;
        std::string folder;
    };
    std::vector<Place> places;
    for (const auto& mount : table) {
        const bool runOrDev = isAtOrBelow(mount.mountPoint, "/run") || isAtOrBelow(mount.mountPoint, "/dev");
        if (isPseudoFileSystem(mount.type) || (runOrDev && (mount.type == "tmpfs" || mount.type == "ramfs")))
            places.push_back({mount.device, "/"});
    }
    for (const std::string_view system : {"/run", "/dev"}) {
        // That folder in every mount above it, the ones covered by a later mount there too: a bind
        // made of it earlier still shows it.
        for (const auto& mount : table) {
            if (!isAtOrBelow(system, mount.mountPoint)) continue;
            const std::string below = mount.mountPoint == "/" ? std::string(system)
                                                               : std::string(system.substr(mount.mountPoint.size()));
            places.push_back({mount.device, standardize(mount.root + "/" + below)});
        }
    }
    std::vector<std::uint64_t> out;
    for (const auto& mount : table) {
        const bool never = std::any_of(places.begin(), places.end(), [&](const Place& place) {
            return place.device == mount.device && isAtOrBelow(standardize(mount.root), place.folder);
        });
        if (never) out.push_back(mount.mountId);
    }
    return out;
}

WalkedFolder walkedFolder(int fd) {
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0) return {};
    const auto mountId = mountIdOf(stx);
    if (!mountId) return {};
    return {*mountId, NeverEnteredMounts::shared().holds(*mountId)};
}

bool isOnNeverEnteredMount(int fd) { return walkedFolder(fd).neverEntered; }

std::optional<WalkedEntry> walkedEntry(int at, const WalkedFolder& folder, const char* name) {
    struct statx stx {};
    if (::statx(at, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MODE | STATX_MNT_ID, &stx) != 0)
        return std::nullopt;
    WalkedEntry entry{static_cast<mode_t>(stx.stx_mode), true};
    const auto mountId = mountIdOf(stx);
    if (!mountId) return entry;
    const bool folderMount = folder.mountId != 0 && *mountId == folder.mountId;
    entry.neverEntered = folderMount ? folder.neverEntered : NeverEnteredMounts::shared().holds(*mountId);
    return entry;
}

bool isDeniedName(std::string_view name) {
    return isIn(name, {".env", ".npmrc", ".netrc", "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", "credentials",
                       "credentials.json", "application_default_credentials.json"});
}

bool isDeniedFolder(std::string_view name) {
    // "keyrings": where the desktop keyring keeps its secrets.
    return isIn(name, {".ssh", ".aws", ".gnupg", "keychains", "gcloud", "keyrings"});
}

bool isDeniedExtension(std::string_view extension) {
    return isIn(extension, {"p8", "p12", "pfx", "pem", "key", "keychain", "keychain-db"});
}

bool isExecutableExtension(std::string_view extension) {
    return isIn(extension, {"app",         "command",  "sh",       "bash",     "zsh",      "fish",
                            "py",          "pyw",      "js",       "mjs",      "cjs",      "rb",
                            "pl",          "php",      "scpt",     "applescript", "workflow", "pkg",
                            "mpkg",        "dmg",      "jar",      "exe",      "com",      "bat",
                            "cmd",         "ps1",      "webloc",   "url",      "desktop",  "terminal",
                            "itermcolors", "appimage"});
}

bool hasSensitiveName(std::string_view path) {
    const std::string name = lowered(lastComponent(path));
    if (isDeniedName(name) || name.starts_with(".env.")) return true;
    if (isDeniedExtension(lowered(pathExtension(path)))) return true;
    for (const auto& component : components(path)) {
        if (isDeniedFolder(lowered(component))) return true;
    }
    return false;
}

}  // namespace vantorel::files::confined
