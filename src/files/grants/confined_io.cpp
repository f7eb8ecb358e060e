#include "files/grants/confined_io.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <initializer_list>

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

core::Expected<core::UniqueFd, int> walkComponents(int folder, const std::vector<std::string>& relative) {
    core::UniqueFd current;
    int at = folder;
    for (std::size_t i = 0; i < relative.size(); ++i) {
        const bool last = i + 1 == relative.size();
        const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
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

std::string lowered(std::string_view text) {
    bool ascii = true;
    for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::vector<std::string> rootPaths(const std::vector<std::string>& roots, bool standardizedOnly) {
    std::vector<std::string> out;
    out.reserve(roots.size());
    for (const auto& root : roots) {
        if (root.empty() || root.front() != '/') continue;
        out.push_back(standardizedOnly ? standardize(root) : resolvingLinks(root));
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
    char buffer[1024] = {};
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer || buffer[0] != '/') return std::nullopt;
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

core::Expected<core::UniqueFd, int> openBeneath(int folder, const std::vector<std::string>& relative) {
    if (relative.empty()) return core::unexpected(EINVAL);
    if (!forceComponentWalk.load() && !openat2Missing.load()) {
        const std::string joined = join(relative);
        struct open_how how {};
        how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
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
    return walkComponents(folder, relative);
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

bool isOnSystemFileSystem(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return true;
    return fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC;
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
