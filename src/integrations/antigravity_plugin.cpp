#include "integrations/antigravity_plugin.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "core/digest.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/private_files.h"
#include "core/record.h"
#include "core/unique_fd.h"
#include "core/uuid.h"

namespace vantorel::integrations {

namespace fs = std::filesystem;
using Error = AntigravityPlugin::Error;
using Failure = AntigravityPlugin::Failure;
using Installation = AntigravityPlugin::Installation;

VT_RECORD_TABLE(Installation, VT_FIELD(Installation, setupId), VT_FIELD(Installation, ownerID),
                VT_FIELD(Installation, deviceID))

namespace {

constexpr std::string_view kScript = "scripts/report-lifecycle.sh";
constexpr std::string_view kStagePrefix = ".vantorel-stage-";

Error lastError() { return Error::system(errno); }

bool isMissing(int code) { return code == ENOENT || code == ENOTDIR; }

std::optional<struct stat> attributes(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

bool isFolder(const fs::path& path) {
    const auto st = attributes(path);
    return st && S_ISDIR(st->st_mode);
}

// Every name in a folder, hidden ones included; none when it cannot be listed.
std::optional<std::set<std::string>> listing(const fs::path& folder) {
    core::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return std::nullopt;
    fd.release();  // the stream owns it now
    std::set<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace(name);
    }
    ::closedir(dir);
    return names;
}

// Reads at most `limit` + 1 bytes of a regular file that is not a link.
std::optional<std::string> boundedFile(const fs::path& path, std::uint64_t limit) {
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) > limit) return std::nullopt;
    auto bytes = core::readAll(fd.get(), limit);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

Error fromFileError(core::FileError error) {
    switch (error) {
        case core::FileError::busy: return Error::system(EBUSY);
        case core::FileError::unsafe: return Error::system(EPERM);
        case core::FileError::missing: return Error::system(ENOENT);
        case core::FileError::io: break;
    }
    return Error::system(EIO);
}

core::Expected<void, Error> writeFile(const fs::path& path, std::string_view bytes, mode_t mode) {
    core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return core::unexpected(lastError());
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return core::unexpected(lastError());
        }
        bytes.remove_prefix(std::size_t(n));
    }
    if (!fd.close()) return core::unexpected(lastError());
    return {};
}

// Removes a path and everything under it, ignoring what fails.
void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

}  // namespace

std::string_view toString(Failure failure) {
    switch (failure) {
        case Failure::missingBundle: return "missingBundle";
        case Failure::conflictingPlugin: return "conflictingPlugin";
        case Failure::invalidDirectory: return "invalidDirectory";
        case Failure::invalidConfiguration: return "invalidConfiguration";
    }
    return "missingBundle";
}

const std::vector<AntigravityPlugin::PackageDigests>& AntigravityPlugin::previousPackageDigests() {
    static const std::vector<PackageDigests> none;
    return none;
}

std::optional<fs::path> AntigravityPlugin::bundledPackage() {
    const fs::path executable = core::executablePath();
    if (executable.empty()) return std::nullopt;
    const fs::path folder = executable.parent_path() / kPackageResourceName;
    if (!isFolder(folder)) return std::nullopt;
    return folder;
}

AntigravityPlugin AntigravityPlugin::forHome(fs::path home) {
    AntigravityPlugin plugin;
    plugin.home = std::move(home);
    plugin.package = bundledPackage();
    return plugin;
}

fs::path AntigravityPlugin::pluginRoot() const { return home / ".gemini" / "config" / "plugins"; }
fs::path AntigravityPlugin::pluginFolder() const { return pluginRoot() / "vantorel"; }
fs::path AntigravityPlugin::configurationFile() const { return pluginRoot().parent_path() / "config.json"; }
fs::path AntigravityPlugin::hooksFolder() const { return home / ".local" / "share" / "Vantorel" / "AntigravityHooks"; }
fs::path AntigravityPlugin::installationRecord() const { return hooksFolder() / "installation.json"; }
fs::path AntigravityPlugin::inbox() const { return hooksFolder() / "inbox"; }

std::optional<std::string> AntigravityPlugin::packageContents(const fs::path& file) {
    const auto st = attributes(file);
    if (!st || !S_ISREG(st->st_mode) || st->st_size < 1 || std::uint64_t(st->st_size) > kMaxPackageFileBytes)
        return std::nullopt;
    auto bytes = boundedFile(file, kMaxPackageFileBytes);
    if (!bytes || bytes->empty()) return std::nullopt;
    return bytes;
}

bool AntigravityPlugin::isPackageDirectory(const fs::path& folder) {
    if (!isFolder(folder) || !isFolder(folder / "scripts") || !isFolder(folder / "assets")) return false;
    return ::faccessat(AT_FDCWD, (folder / kScript).c_str(), X_OK, 0) == 0;
}

bool AntigravityPlugin::hasOnlyBundledFiles() const {
    const auto top = listing(pluginFolder());
    const auto scripts = listing(pluginFolder() / "scripts");
    const auto assets = listing(pluginFolder() / "assets");
    return top && scripts && assets &&
           *top == std::set<std::string>{"plugin.json", "mcp_config.json", "hooks.json", "scripts", "assets"} &&
           *scripts == std::set<std::string>{"report-lifecycle.sh"} && *assets == std::set<std::string>{"vantorel.png"};
}

bool AntigravityPlugin::matchesPreviousPackage() const {
    if (!isPackageDirectory(pluginFolder())) return false;
    PackageDigests digests;
    for (const std::string_view file : kPackageFiles) {
        const auto bytes = packageContents(pluginFolder() / file);
        if (!bytes) return false;
        digests.emplace(std::string(file), core::sha256Hex(*bytes));
    }
    for (const PackageDigests& earlier : previousDigests) {
        if (earlier == digests) return true;
    }
    return false;
}

bool AntigravityPlugin::isCurrent() const {
    if (!package || !isPackageDirectory(pluginFolder())) return false;
    for (const std::string_view file : kPackageFiles) {
        const auto bundled = packageContents(*package / file);
        const auto installed = packageContents(pluginFolder() / file);
        if (!bundled || !installed || *bundled != *installed) return false;
    }
    return true;
}

bool AntigravityPlugin::hasUsablePackage() const {
    if (!package || !isPackageDirectory(*package)) return false;
    for (const std::string_view file : kPackageFiles) {
        if (!packageContents(*package / file)) return false;
    }
    return true;
}

std::optional<Installation> AntigravityPlugin::localInstallation() const {
    const auto st = attributes(installationRecord());
    if (!st || !S_ISREG(st->st_mode) || std::uint64_t(st->st_size) > kMaxRecordBytes) return std::nullopt;
    const auto bytes = boundedFile(installationRecord(), kMaxRecordBytes);
    if (!bytes) return std::nullopt;
    auto record = core::decodeRecordText<Installation>(*bytes, core::json::Limits{kMaxRecordBytes, 8});
    if (!record || !core::canonicalizeUuid(record->setupId)) return std::nullopt;
    return std::move(*record);
}

std::optional<Installation> AntigravityPlugin::installation(const std::string& ownerID,
                                                           const std::string& deviceID) const {
    auto record = localInstallation();
    if (!record || record->ownerID != ownerID || record->deviceID != deviceID || !package) return std::nullopt;
    if (isCurrent() || matchesPreviousPackage()) return record;
    return std::nullopt;
}

AntigravityPlugin::Result<bool> AntigravityPlugin::isDisabled() const {
    struct stat st {};
    if (::lstat(configurationFile().c_str(), &st) != 0) {
        if (isMissing(errno)) return false;
        return core::unexpected(lastError());
    }
    if (!S_ISREG(st.st_mode) || std::uint64_t(st.st_size) > kMaxConfigurationBytes)
        return core::unexpected(Error::of(Failure::invalidConfiguration));
    core::UniqueFd fd(::open(configurationFile().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return core::unexpected(lastError());
    auto bytes = core::readAll(fd.get(), kMaxConfigurationBytes);
    if (!bytes) return core::unexpected(Error::of(Failure::invalidConfiguration));
    auto document = core::json::parseObject(*bytes, core::json::Limits{kMaxConfigurationBytes, 512});
    if (!document) return core::unexpected(Error::of(Failure::invalidConfiguration));
    const auto plugins = document->root().find("plugins");
    const auto ours = plugins ? plugins->find("vantorel") : std::nullopt;
    const auto enabled = ours ? ours->find("enabled") : std::nullopt;
    // Only an explicit false switches the plugin off.
    if (!enabled || !enabled->isBool()) return false;
    return !enabled->boolean();
}

AntigravityPlugin::Result<void> AntigravityPlugin::ensureDirectory(const fs::path& folder, bool tighten) const {
    try {
        core::createMissingFolders(folder);
    } catch (const fs::filesystem_error& error) {
        return core::unexpected(Error{std::nullopt, error.code()});
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return core::unexpected(lastError());
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return core::unexpected(Error::of(Failure::invalidDirectory));
    if (tighten && ::chmod(folder.c_str(), 0700) != 0) return core::unexpected(lastError());
    return {};
}

AntigravityPlugin::Result<void> AntigravityPlugin::installPackage(bool replacingPrevious) const {
    const fs::path staging = pluginRoot() / (std::string(kStagePrefix) + core::uuidUpper());
    const auto copy = [&]() -> Result<void> {
        for (const std::string_view file : kPackageFiles) {
            const fs::path target = staging / file;
            std::error_code error;
            fs::create_directories(target.parent_path(), error);
            if (error) return core::unexpected(Error{std::nullopt, error});
            const auto bytes = packageContents(*package / file);
            if (!bytes) return core::unexpected(Error::of(Failure::missingBundle));
            if (auto written = writeFile(target, *bytes, 0644); !written) return written;
        }
        if (::chmod((staging / kScript).c_str(), 0755) != 0) return core::unexpected(lastError());
        if (replacingPrevious) {
            // Tested again just before the swap: the owner may have touched the copy meanwhile.
            if (!matchesPreviousPackage() || !hasOnlyBundledFiles())
                return core::unexpected(Error::of(Failure::conflictingPlugin));
            if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, pluginFolder().c_str(), RENAME_EXCHANGE) != 0)
                return core::unexpected(lastError());
        } else if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, pluginFolder().c_str(), RENAME_NOREPLACE) != 0) {
            return core::unexpected(lastError());
        }
        return {};
    };
    auto result = copy();
    // After a swap the earlier copy sits at the staging path; after a move nothing is there.
    removeQuietly(staging);
    return result;
}

AntigravityPlugin::Result<void> AntigravityPlugin::clearInbox() const {
    const auto names = listing(inbox());
    if (!names) return core::unexpected(lastError());
    for (const std::string& name : *names) {
        const fs::path path(name);
        if (path.extension() != ".json" || !core::isUuid(path.stem().string())) continue;
        std::error_code error;
        fs::remove_all(inbox() / name, error);
        if (error) return core::unexpected(Error{std::nullopt, error});
    }
    return {};
}

AntigravityPlugin::Result<void> AntigravityPlugin::writeRecord(const Installation& record) const {
    const auto text = core::encodeRecord(record);
    if (!text) return core::unexpected(Error::system(EILSEQ));
    auto folder = core::openPrivateFolder(hooksFolder());
    if (!folder) return core::unexpected(fromFileError(folder.error()));
    if (auto written = core::replacePrivateFile(folder->get(), "installation.json", *text); !written)
        return core::unexpected(fromFileError(written.error()));
    return {};
}

AntigravityPlugin::Result<void> AntigravityPlugin::upgradeIfNeeded(const std::string& ownerID,
                                                                   const std::string& deviceID) const {
    const auto record = localInstallation();
    if (!record || record->ownerID != ownerID || record->deviceID != deviceID) return {};
    if (!package || isCurrent()) return {};
    if (!matchesPreviousPackage() || !hasOnlyBundledFiles()) return {};
    if (!hasUsablePackage()) return core::unexpected(Error::of(Failure::missingBundle));
    if (auto root = ensureDirectory(pluginRoot(), false); !root) return root;
    return installPackage(true);
}

AntigravityPlugin::Result<void> AntigravityPlugin::install(const std::string& ownerID,
                                                           const std::string& deviceID) const {
    if (!hasUsablePackage()) return core::unexpected(Error::of(Failure::missingBundle));
    if (auto upgraded = upgradeIfNeeded(ownerID, deviceID); !upgraded) return upgraded;
    const auto record = localInstallation();
    const bool current = isCurrent();
    // Anything at all in the plugin folder's place that is not the current package: a folder,
    // a file or a link.
    if (!current && attributes(pluginFolder())) return core::unexpected(Error::of(Failure::conflictingPlugin));
    for (const auto& [folder, tighten] :
         {std::pair{pluginRoot(), false}, std::pair{hooksFolder(), true}, std::pair{inbox(), true}}) {
        if (auto ready = ensureDirectory(folder, tighten); !ready) return ready;
    }
    const bool ours = record && record->ownerID == ownerID && record->deviceID == deviceID;
    if (ours && current) return {};
    if (!current) {
        if (auto copied = installPackage(false); !copied) return copied;
    }
    // Events left from an earlier installation are never sent under the new one.
    if (auto cleared = clearInbox(); !cleared) return cleared;
    return writeRecord(Installation{core::uuidUpper(), ownerID, deviceID});
}

AntigravityPlugin::Result<void> AntigravityPlugin::uninstall(const std::string& ownerID,
                                                             const std::string& deviceID) const {
    if (!attributes(pluginFolder())) return {};
    if (!installation(ownerID, deviceID) || !hasOnlyBundledFiles())
        return core::unexpected(Error::of(Failure::conflictingPlugin));
    std::error_code error;
    fs::remove_all(pluginFolder(), error);
    if (error) return core::unexpected(Error{std::nullopt, error});
    return {};
}

}  // namespace vantorel::integrations
