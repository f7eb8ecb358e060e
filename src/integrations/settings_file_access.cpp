// The file access the hook configuration, the Codex reader and the Claude Code registration share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "core/private_files.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "core/uuid.h"
#include "integrations/agent_hook_configuration.h"

namespace vantorel::integrations {

namespace fs = std::filesystem;
using core::json::Node;
using Error = AgentHookConfiguration::Error;
using Failure = AgentHookConfiguration::Failure;

namespace {

constexpr std::string_view kTemporaryPrefix = ".vantorel-";

// Symbolic links resolved as far as the path exists; the rest kept as written.
fs::path resolvedLinks(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(path, error);
    return error ? path : resolved;
}

bool isMissing(int code) { return code == ENOENT || code == ENOTDIR; }

// Reads to the end into `out`, stopping one byte past `limit`; 0 or the error number.
int readWhole(int fd, std::size_t limit, std::string& out) {
    char buffer[262'144];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        // One byte over the limit is enough to know the file grew past it.
        const std::size_t room = limit + 1 - out.size();
        out.append(buffer, std::min(std::size_t(n), room));
        if (out.size() > limit) return 0;
    }
}

void syncFolder(const fs::path& folder) {
    core::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

Error lastError() { return Error::system(errno); }

// A new file beside the target holding the bytes, synced; its descriptor stays open for the caller.
core::Expected<core::UniqueFd, Error> temporaryBeside(const fs::path& folder, fs::path& name, std::string_view bytes) {
    name = folder / (std::string(kTemporaryPrefix) + core::uuidUpper());
    core::UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return core::unexpected(lastError());
    if (::fchmod(fd.get(), 0600) != 0 || !core::writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
        const Error error = lastError();
        ::unlink(name.c_str());
        return core::unexpected(error);
    }
    return fd;
}

// Replaces the file in one step, keeping its permission bits and its owner.
core::Expected<void, Error> replaceKeepingModeAndOwner(const fs::path& target, std::string_view bytes) {
    struct stat existing {};
    if (::stat(target.c_str(), &existing) != 0) return core::unexpected(lastError());
    fs::path temporary;
    auto fd = temporaryBeside(target.parent_path(), temporary, bytes);
    if (!fd) return core::unexpected(fd.error());
    // The owner first: changing it may clear set-id bits, which the mode then restores.
    if (::fchown(fd->get(), existing.st_uid, existing.st_gid) != 0 ||
        ::fchmod(fd->get(), existing.st_mode & 07777) != 0 || !fd->close()) {
        const Error error = lastError();
        ::unlink(temporary.c_str());
        return core::unexpected(error);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const Error error = lastError();
        ::unlink(temporary.c_str());
        return core::unexpected(error);
    }
    syncFolder(target.parent_path());
    return {};
}

// Publishes a new 0600 file under the target's name only while no file holds that name.
core::Expected<void, Error> publishNew(const fs::path& target, std::string_view bytes) {
    fs::path temporary;
    auto fd = temporaryBeside(target.parent_path(), temporary, bytes);
    if (!fd) return core::unexpected(fd.error());
    if (!fd->close()) {
        const Error error = lastError();
        ::unlink(temporary.c_str());
        return core::unexpected(error);
    }
    const int linked = ::linkat(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), 0);
    const Error error = lastError();
    ::unlink(temporary.c_str());
    if (linked != 0) return core::unexpected(error);
    syncFolder(target.parent_path());
    return {};
}

// Integers beyond 64 bits, which the strict reader refuses, are another program's to keep: in the
// decoded root each stands as the text U+FDD0 and its index, and the written file gets it back
// exactly as it was. U+FDD0 is a noncharacter; a file that holds it anyhow is read as written
// (and so refused when it also holds such an integer).
constexpr std::string_view kBigIntegerMark = "\xEF\xB7\x90";

bool beyond64Bits(std::string_view digits, bool negative) {
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    if (digits.size() != limit.size()) return digits.size() > limit.size();
    return digits > limit;
}

bool holdsMark(std::string_view bytes) {
    if (bytes.find(kBigIntegerMark) != std::string_view::npos) return true;
    for (auto at = bytes.find("\\u"); at != std::string_view::npos; at = bytes.find("\\u", at + 1)) {
        if (core::asciiLowered(bytes.substr(at + 2, 4)) == "fdd0") return true;
    }
    return false;
}

// The bytes with every integer beyond 64 bits that stands where a value may (not a member name,
// which JSON allows only as a string) made a marked text, and those integers as written, in order;
// the bytes unchanged when there is none.
std::string markBigIntegers(std::string_view bytes, std::vector<std::string>& integers) {
    if (holdsMark(bytes)) return std::string(bytes);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::string out;
    out.reserve(bytes.size());
    // The open objects and arrays, innermost last; in an object, whether a member name comes next.
    std::vector<char> open;
    bool nameNext = false;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const char c = bytes[i];
        if (c == '"') {
            std::size_t end = i + 1;
            while (end < bytes.size() && bytes[end] != '"') end += bytes[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, bytes.size());
            out.append(bytes.substr(i, end - i));
            i = end;
            nameNext = false;
            continue;
        }
        if (c != '-' && !digit(c)) {
            if (c == '{' || c == '[') open.push_back(c);
            if ((c == '}' || c == ']') && !open.empty()) open.pop_back();
            if (c == '{') nameNext = true;
            else if (c == ',') nameNext = !open.empty() && open.back() == '{';
            else if (c == ':' || c == '[' || c == '}' || c == ']') nameNext = false;
            out += c;
            ++i;
            continue;
        }
        // A number: JSON's integer form is -?(0|[1-9][0-9]*); fraction and exponent follow.
        std::size_t end = i + (c == '-' ? 1 : 0);
        const std::size_t first = end;
        while (end < bytes.size() && digit(bytes[end])) ++end;
        const std::string_view digits = bytes.substr(first, end - first);
        const bool fractionOrExponent =
            end < bytes.size() && (bytes[end] == '.' || bytes[end] == 'e' || bytes[end] == 'E');
        while (end < bytes.size() && (digit(bytes[end]) || bytes[end] == '.' || bytes[end] == 'e' ||
                                      bytes[end] == 'E' || bytes[end] == '+' || bytes[end] == '-'))
            ++end;
        const std::string_view token = bytes.substr(i, end - i);
        const bool integer = !fractionOrExponent && !digits.empty() && digits.front() != '0' &&
                             token.size() == digits.size() + (c == '-' ? 1 : 0);
        // Where a member name stands the number stays as written, and the reader refuses the file.
        if (integer && !nameNext && beyond64Bits(digits, c == '-')) {
            out += '"';
            out += kBigIntegerMark;
            out += std::to_string(integers.size());
            out += '"';
            integers.emplace_back(token);
        } else {
            out.append(token);
        }
        i = end;
    }
    return integers.empty() ? std::string(bytes) : out;
}

// The written text with each marked text put back as the integer it stood for, in one pass. None
// when a marked text names no kept integer (nothing else writes the marker's character).
std::optional<std::string> restoreBigIntegers(std::string_view text, const std::vector<std::string>& integers) {
    if (integers.empty()) return std::string(text);
    const std::string opening = "\"" + std::string(kBigIntegerMark);
    std::string out;
    out.reserve(text.size());
    std::size_t kept = 0;
    for (auto at = text.find(opening); at != std::string_view::npos; at = text.find(opening, kept)) {
        std::size_t end = at + opening.size();
        std::size_t index = 0;
        const std::size_t digits = end;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9' && end - digits < 19)
            index = index * 10 + static_cast<std::size_t>(text[end++] - '0');
        if (end == digits || end >= text.size() || text[end] != '"' || index >= integers.size()) return std::nullopt;
        out.append(text.substr(kept, at - kept));
        out.append(integers[index]);
        kept = end + 1;
    }
    out.append(text.substr(kept));
    return out;
}

AgentHookConfiguration::Result<Node> decodedRoot(const std::string& bytes,
                                                 std::vector<std::string>* integers = nullptr) {
    std::vector<std::string> kept;
    const std::string marked = markBigIntegers(bytes, kept);
    auto root = Node::parse(marked, core::json::Limits{AgentHookConfiguration::kMaxSettingsBytes, 512});
    if (!root) return core::unexpected(Error::of(Failure::invalidSettings));
    if (integers) *integers = std::move(kept);
    return std::move(*root);
}

}  // namespace

std::string_view toString(Failure failure) {
    switch (failure) {
        case Failure::invalidSettings: return "invalidSettings";
        case Failure::configChanged: return "configChanged";
        case Failure::hooksDisabled: return "hooksDisabled";
        case Failure::inlineHooks: return "inlineHooks";
        case Failure::serverConflict: return "serverConflict";
        case Failure::invalidServer: return "invalidServer";
    }
    return "invalidSettings";
}

AgentHookConfiguration::Result<std::optional<std::string>> AgentHookConfiguration::fileData(const fs::path& file) {
    const fs::path target = resolvedLinks(file);
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0) {
        if (isMissing(errno)) return std::optional<std::string>();
        return core::unexpected(lastError());
    }
    if (!S_ISREG(info.st_mode) || std::uint64_t(info.st_size) > kMaxSettingsBytes)
        return core::unexpected(Error::of(Failure::invalidSettings));
    // Never blocks: a FIFO swapped in after the check is refused by the check below.
    core::UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        if (isMissing(errno)) return std::optional<std::string>();
        return core::unexpected(lastError());
    }
    if (::fstat(fd.get(), &info) != 0) return core::unexpected(lastError());
    if (!S_ISREG(info.st_mode) || std::uint64_t(info.st_size) > kMaxSettingsBytes)
        return core::unexpected(Error::of(Failure::invalidSettings));
    std::optional<std::string> bytes(std::in_place);
    bytes->reserve(std::size_t(info.st_size) + 1);
    if (const int error = readWhole(fd.get(), kMaxSettingsBytes, *bytes); error != 0)
        return core::unexpected(Error::system(error));
    if (bytes->size() > kMaxSettingsBytes) return core::unexpected(Error::of(Failure::invalidSettings));
    return bytes;
}

AgentHookConfiguration::Result<Node> AgentHookConfiguration::settingsRoot(const fs::path& file) {
    auto bytes = fileData(file);
    if (!bytes) return core::unexpected(bytes.error());
    if (!*bytes) return Node::emptyObject();
    return decodedRoot(**bytes);
}

AgentHookConfiguration::Result<AgentHookConfiguration::HookGroups> AgentHookConfiguration::hookGroups(
    const Node& root) {
    HookGroups groups;
    const Node* hooks = root.find("hooks");
    if (!hooks) return groups;
    if (!hooks->isObject()) return core::unexpected(Error::of(Failure::invalidSettings));
    for (const auto& [event, value] : hooks->object()) {
        if (!value.isArray()) return core::unexpected(Error::of(Failure::invalidSettings));
        for (const Node& group : value.array()) {
            if (!group.isObject()) return core::unexpected(Error::of(Failure::invalidSettings));
        }
        groups.emplace(event, value.array());
    }
    return groups;
}

AgentHookConfiguration::Result<Node::Object> AgentHookConfiguration::mcpServers(const Node& root) {
    const Node* servers = root.find("mcpServers");
    if (!servers) return Node::Object{};
    if (!servers->isObject()) return core::unexpected(Error::of(Failure::invalidSettings));
    return servers->object();
}

AgentHookConfiguration::Result<void> AgentHookConfiguration::update(const fs::path& file, const Change& change) {
    // A linked settings file is changed where it lies; the link stays a link.
    const fs::path target = resolvedLinks(file);
    auto first = fileData(target);
    if (!first) return core::unexpected(first.error());
    Node root = Node::emptyObject();
    std::vector<std::string> bigIntegers;
    if (*first) {
        auto decoded = decodedRoot(**first, &bigIntegers);
        if (!decoded) return core::unexpected(decoded.error());
        root = std::move(*decoded);
    }
    Node changed = root;
    if (auto applied = change(changed); !applied) return applied;
    if (changed == root) return {};
    const auto written = core::json::prettyText(changed);
    if (!written) return core::unexpected(Error::system(EILSEQ));
    // What replaces the file is read back as JSON first: a file that would not be JSON is never written.
    const auto text = restoreBigIntegers(*written, bigIntegers);
    if (!text || !decodedRoot(*text)) return core::unexpected(Error::of(Failure::invalidSettings));

    auto second = fileData(target);
    if (!second) return core::unexpected(second.error());
    if (*second) {
        if (auto decoded = decodedRoot(**second); !decoded) return core::unexpected(decoded.error());
        if (!*first || **second != **first) return core::unexpected(Error::of(Failure::configChanged));
    } else if (*first) {
        return core::unexpected(Error::of(Failure::configChanged));
    }

    try {
        core::createMissingFolders(target.parent_path());
    } catch (const fs::filesystem_error& error) {
        return core::unexpected(Error{std::nullopt, error.code()});
    }
    if (*first) return replaceKeepingModeAndOwner(target, *text);
    return publishNew(target, *text);
}

}  // namespace vantorel::integrations
