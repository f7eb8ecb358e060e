#pragma once
// AntigravityPlugin: the plugin package that connects Antigravity to the product's MCP service.
// The package folder travels with the application ("VantorelAntigravityPlugin" in the resources
// beside the executable) and is copied into Antigravity's plugin root as "vantorel"; its hook
// script drops one event file per hook call into the inbox, which AntigravityHookRelay drains.
// An installation record binds an installed copy to one owner and one device.
//
// Every operation looks at the file system afresh, synchronously, on the caller's thread. A copy
// is staged beside the plugin folder and moved into place in one step (renameat2), so Antigravity
// never sees a partial folder; a folder this system did not put there is never written over.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/expected.h"
#include "core/record_decl.h"
#include "integrations/failure_or_platform.h"

namespace vantorel::integrations {

class AntigravityPlugin {
public:
    enum class Failure {
        missingBundle,         // the package resource is absent or not a complete, readable package
        conflictingPlugin,     // the plugin folder holds something this system may not manage
        invalidDirectory,      // a folder that should be a plain folder of the current user is not
        invalidConfiguration,  // Antigravity's configuration is not a readable JSON object of bounded size
    };

    // A failure of this class, or the platform's error passed on unchanged.
    using Error = FailureOrPlatform<Failure>;
    template <typename T>
    using Result = core::Expected<T, Error>;

    // The installation record, "installation.json" in the hooks folder.
    struct Installation {
        std::string setupId;  // canonical upper-case UUID text (read in either case)
        std::string ownerID;
        std::string deviceID;
        bool operator==(const Installation&) const = default;
    };

    // Package path to the SHA-256 of that file (64 lower-case hex digits): one earlier release.
    using PackageDigests = std::map<std::string, std::string>;

    static constexpr std::array<std::string_view, 5> kPackageFiles{
        "plugin.json", "mcp_config.json", "hooks.json", "scripts/report-lifecycle.sh", "assets/vantorel.png"};
    static constexpr const char* kPackageResourceName = "VantorelAntigravityPlugin";
    static constexpr std::uint64_t kMaxPackageFileBytes = 16'384;
    static constexpr std::uint64_t kMaxRecordBytes = 4'096;
    static constexpr std::uint64_t kMaxConfigurationBytes = 16'777'216;

    // Earlier released packages whose untouched copies are upgraded in place; none before the
    // first release.
    static const std::vector<PackageDigests>& previousPackageDigests();
    // The package folder in the resources beside the running executable; none when it is missing.
    static std::optional<std::filesystem::path> bundledPackage();
    // The plugin of a home folder with the bundled package and the released digests.
    static AntigravityPlugin forHome(std::filesystem::path home);

    std::filesystem::path home;
    std::optional<std::filesystem::path> package;
    std::vector<PackageDigests> previousDigests = previousPackageDigests();

    // ~/.gemini/config/plugins, its "vantorel", Antigravity's "config.json" beside the plugin root.
    std::filesystem::path pluginRoot() const;
    std::filesystem::path pluginFolder() const;
    std::filesystem::path configurationFile() const;
    // ~/.local/share/Vantorel/AntigravityHooks (fixed, so the packaged script needs no setting),
    // its "installation.json" and its "inbox".
    std::filesystem::path hooksFolder() const;
    std::filesystem::path installationRecord() const;
    std::filesystem::path inbox() const;

    // The stored record, when it names this owner and device and the plugin folder holds a copy
    // this system manages (the current package, or an untouched earlier one).
    std::optional<Installation> installation(const std::string& ownerID, const std::string& deviceID) const;
    // Whether the owner switched the plugin off: "plugins" → "vantorel" → "enabled" is false.
    Result<bool> isDisabled() const;
    // Replaces an untouched earlier copy by the current package (the record stays).
    Result<void> upgradeIfNeeded(const std::string& ownerID, const std::string& deviceID) const;
    // Installs or adopts the plugin for this owner and device; a new record (and a cleared inbox)
    // whenever the stored record names someone else or the package had to be copied.
    Result<void> install(const std::string& ownerID, const std::string& deviceID) const;
    // Removes a plugin folder this system manages for this owner and device.
    Result<void> uninstall(const std::string& ownerID, const std::string& deviceID) const;

    // ---- the tests the operations are made of ----
    // A package file's bytes: a regular file (no link followed) of 1 to 16384 bytes.
    static std::optional<std::string> packageContents(const std::filesystem::path& file);
    // The folder, its "scripts" and "assets" are folders (no link followed), and the current user
    // may execute its "scripts/report-lifecycle.sh".
    static bool isPackageDirectory(const std::filesystem::path& folder);
    // The plugin folder holds exactly the package's entries, hidden ones counted.
    bool hasOnlyBundledFiles() const;
    // The plugin folder is an untouched copy of an earlier release.
    bool matchesPreviousPackage() const;
    // The plugin folder's five files are the package resource's.
    bool isCurrent() const;
    // The package resource is present and complete.
    bool hasUsablePackage() const;
    // The stored record of at most 4096 bytes, whoever it names.
    std::optional<Installation> localInstallation() const;

private:
    Result<void> ensureDirectory(const std::filesystem::path& folder, bool tighten) const;
    Result<void> installPackage(bool replacingPrevious) const;
    Result<void> clearInbox() const;
    Result<void> writeRecord(const Installation& record) const;
};

VT_RECORD(AntigravityPlugin::Installation);

std::string_view toString(AntigravityPlugin::Failure failure);

}  // namespace vantorel::integrations
