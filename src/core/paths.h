#pragma once
// Where the agent keeps its files. Every location follows the XDG variables so that a test
// can point the whole agent at a temporary home.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/expected.h"

namespace vantorel::core {

inline constexpr const char* kBundleIdentifier = "com.glenmarsh.vantorel";

// $HOME (falls back to the password database).
std::filesystem::path homeFolder();
// $XDG_DATA_HOME, else ~/.local/share (the Application Support folder).
std::filesystem::path applicationSupportFolder();
// applicationSupportFolder()/com.glenmarsh.vantorel
std::filesystem::path dataFolder();
// $XDG_CACHE_HOME, else ~/.cache
std::filesystem::path cachesFolder();
// cachesFolder()/com.glenmarsh.vantorel
std::filesystem::path appCachesFolder();
// $XDG_CONFIG_HOME/com.glenmarsh.vantorel (else ~/.config/...)
std::filesystem::path userDefaultsFolder();

// The same folders for a given environment: `variable` answers a variable's value, none when unset.
// The functions above are these for the process environment.
struct FolderRules {
    std::function<std::optional<std::string>(const char* name)> variable;
    // The home folder of the password database, used when $HOME is unset or empty (else unused).
    std::filesystem::path accountHome;

    // The rules for an environment snapshot (the application's, read once at start).
    static FolderRules fromEnvironment(std::map<std::string, std::string> environment);
    // The rules for the process environment, read at each call.
    static FolderRules fromProcess();

    std::filesystem::path home() const;
    std::filesystem::path applicationSupport() const;
    // applicationSupport()/com.glenmarsh.vantorel
    std::filesystem::path data() const;
    std::filesystem::path caches() const;
    std::filesystem::path userDefaults() const;
};

// This process's executable file; empty when the system does not say.
std::filesystem::path executablePath();

// The folder of the power lock, the lease store and every power journal: the account's home in
// the password database + ".local/share/com.glenmarsh.vantorel/authority", never from the
// environment, so a process started with a scrubbed environment finds the same folder.
// Empty when the password database has no home for the effective user.
std::filesystem::path authorityFolder();
// That folder for an account whose home is `accountHome` (absolute).
std::filesystem::path authorityFolderIn(const std::filesystem::path& accountHome);

// Creates the folder (and missing parents) with mode 0700, refuses a symbolic link or a
// non-folder in its place, and tightens an existing folder of ours to 0700.
Expected<void, std::string> ensurePrivateFolder(const std::filesystem::path& folder);

}  // namespace vantorel::core
