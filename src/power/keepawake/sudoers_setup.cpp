#include "power/keepawake/sudoers_setup.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/private_files.h"
#include "core/unique_fd.h"
#include "platform/child_process.h"

namespace vantorel::power::keepawake {

namespace {

// The prompt waits for a person; past this the run is given up.
constexpr auto kPromptLimit = std::chrono::minutes(10);
constexpr auto kVisudoLimit = std::chrono::seconds(30);
constexpr std::size_t kOutputLimit = 64 * 1024;

const std::vector<std::string>& fixedEnvironment() {
    static const std::vector<std::string> environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C"};
    return environment;
}

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A word a sudoers command line carries as it is: nothing sudoers escapes, quotes or expands.
bool isPlainWord(std::string_view word) {
    if (word.empty()) return false;
    for (char c : word) {
        if (!isAsciiAlnum(c) && c != '.' && c != '_' && c != '-' && c != '/') return false;
    }
    return true;
}

// Upper-case words are alias names in sudoers ("ALL" among them), and these start other entries:
// as a user field they would mean something other than the account.
bool readsAsKeyword(std::string_view name) {
    bool aliasShaped = name.front() >= 'A' && name.front() <= 'Z';
    for (char c : name) aliasShaped = aliasShaped && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    if (aliasShaped) return true;
    for (std::string_view keyword : {"Defaults", "User_Alias", "Runas_Alias", "Host_Alias", "Cmnd_Alias", "Cmd_Alias"}) {
        if (name == keyword) return true;
    }
    return false;
}

// The part of a guardian command line after "sudo -n --", as one sudoers command.
std::optional<std::string> allowedCommand(const std::vector<std::string>& command,
                                          const platform::SleepSettingPaths& paths) {
    if (command.size() < 4 || command[0] != paths.sudo.string() || command[1] != "-n" || command[2] != "--") {
        return std::nullopt;
    }
    if (command[3].empty() || command[3].front() != '/') return std::nullopt;
    std::string text;
    for (std::size_t i = 3; i < command.size(); ++i) {
        if (!isPlainWord(command[i])) return std::nullopt;
        if (i > 3) text += ' ';
        text += command[i];
    }
    return text;
}

std::optional<std::string> accountName(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
    if (found->pw_name == nullptr) return std::nullopt;
    return std::string(found->pw_name);
}

core::Expected<PrivilegedRun, int> runBlocking(const platform::SpawnSpec& spec) {
    if (::access(spec.executable.c_str(), X_OK) != 0) return core::unexpected(errno);
    const auto result = platform::runCommand(spec, kPromptLimit, kOutputLimit);
    // Started, but cut off: it outlived the prompt's limit or wrote more than a helper ever does.
    if (!result) return core::unexpected(ETIME);
    return PrivilegedRun{result->exitCode, result->output};
}

void say(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Writes, checks and moves the rule into place; says why on standard output when it cannot.
int installRule(const SudoersHelper::Setup& setup, const std::string& rule) {
    core::UniqueFd folder(::open(setup.directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        say("cannot open " + setup.directory.string() + ": " + std::strerror(errno));
        return SudoersHelper::kSoftware;
    }
    struct stat folderStat {};
    if (::fstat(folder.get(), &folderStat) != 0 || folderStat.st_uid != setup.owner ||
        (folderStat.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        say(setup.directory.string() + " is not a folder only its owner may change");
        return SudoersHelper::kSoftware;
    }

    // The dot keeps sudo from reading the temporary file while it is incomplete or unchecked.
    const std::string temporary = "." + setup.name + ".tmp-" + std::to_string(::getpid());
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    core::UniqueFd file(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 0600));
    if (!file) {
        say("cannot create the temporary rule: " + std::string(std::strerror(errno)));
        return SudoersHelper::kSoftware;
    }
    const auto discard = [&] { ::unlinkat(folder.get(), temporary.c_str(), 0); };
    if (!core::writeAll(file.get(), rule) || ::fchown(file.get(), setup.owner, setup.group) != 0 ||
        ::fchmod(file.get(), 0440) != 0 || ::fsync(file.get()) != 0) {
        const int error = errno;
        discard();
        say("cannot write the temporary rule: " + std::string(std::strerror(error)));
        return SudoersHelper::kSoftware;
    }
    file = core::UniqueFd();

    platform::SpawnSpec check;
    check.executable = setup.visudo.string();
    check.arguments = {"-c", "-q", "-f", (setup.directory / temporary).string()};
    check.environment = fixedEnvironment();
    const auto checked = platform::runCommand(check, kVisudoLimit, kOutputLimit);
    if (!checked || checked->exitCode != 0) {
        discard();
        say("visudo refused the rule" + (checked && !checked->output.empty() ? ": " + checked->output : std::string()));
        return SudoersHelper::kSoftware;
    }

    if (::renameat(folder.get(), temporary.c_str(), folder.get(), setup.name.c_str()) != 0) {
        const int error = errno;
        discard();
        say("cannot move the rule into place: " + std::string(std::strerror(error)));
        return SudoersHelper::kSoftware;
    }
    ::fsync(folder.get());
    return 0;
}

}  // namespace

bool isAcceptableUserName(std::string_view name) {
    if (name.empty() || name.front() == '-') return false;
    for (char c : name) {
        if (!isAsciiAlnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

std::optional<std::string> currentUserShortName() { return accountName(::geteuid()); }

std::optional<std::string> sudoersRule(std::string_view userName, const platform::SleepSettingPaths& paths) {
    if (!isAcceptableUserName(userName) || readsAsKeyword(userName)) return std::nullopt;
    const auto disable = allowedCommand(platform::sleepSwitchCommand(paths, true), paths);
    const auto enable = allowedCommand(platform::sleepSwitchCommand(paths, false), paths);
    if (!disable || !enable) return std::nullopt;
    // Exactly these two command lines, as root: an argument list in sudoers must match in full.
    return std::string(userName) + " ALL=(root) NOPASSWD: " + *disable + ", " + *enable + "\n";
}

SudoersInstall SudoersInstall::system() { return SudoersInstall{"/usr/bin/pkexec", core::executablePath(), runBlocking}; }

platform::SpawnSpec sudoersInstallCommand(std::string_view userName, const SudoersInstall& install) {
    platform::SpawnSpec spec;
    spec.executable = install.pkexec.string();
    spec.arguments = {install.helper.string(), std::string(kSudoersHelperFlag), std::string(userName)};
    spec.environment = fixedEnvironment();
    return spec;
}

bool installSudoersEntry(std::string_view userName, const SudoersInstall& install) {
    if (!isAcceptableUserName(userName) || readsAsKeyword(userName)) return false;
    if (install.helper.empty() || !install.run) {
        core::log("Caffeine", "⚠️ Failed to run pkexec: the agent's executable is unknown");
        return false;
    }
    const auto result = install.run(sudoersInstallCommand(userName, install));
    if (!result) {
        core::log("Caffeine", "⚠️ Failed to run pkexec: " + std::string(std::strerror(result.error())));
        return false;
    }
    if (result.value().exitCode == 0) {
        core::log("Caffeine", "✅ Sudoers entry installed — future sessions won't need a password");
        return true;
    }
    std::string text = core::json::isUtf8(result.value().output) ? result.value().output : std::string();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // pkexec's own refusals (prompt dismissed, not authorised) leave no text of ours: say how it ended.
    if (text.empty()) text = "pkexec exited with status " + std::to_string(result.value().exitCode);
    core::log("Caffeine", "⚠️ Sudoers install failed: " + text);
    return false;
}

bool installSudoersEntry() {
    const auto name = currentUserShortName();
    if (!name) return false;
    return installSudoersEntry(*name, SudoersInstall::system());
}

namespace SudoersHelper {

Setup Setup::system(const char* pkexecUid) {
    Setup setup;
    if (pkexecUid != nullptr) {
        const std::string_view text(pkexecUid);
        uid_t uid = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
        if (error == std::errc() && end == text.data() + text.size() && !text.empty()) setup.invoker = accountName(uid);
    }
    return setup;
}

std::optional<int> runIfRequested(int argc, const char* const* argv, const char* pkexecUid) {
    if (argc < 2 || std::string_view(argv[1]) != kSudoersHelperFlag) return std::nullopt;
    return runIfRequested(std::vector<std::string>(argv, argv + argc), Setup::system(pkexecUid));
}

std::optional<int> runIfRequested(const std::vector<std::string>& arguments, const Setup& setup) {
    if (arguments.size() < 2 || arguments[1] != kSudoersHelperFlag) return std::nullopt;
    if (arguments.size() != 3) {
        say("usage: " + std::string(kSudoersHelperFlag) + " <user>");
        return kUsage;
    }
    const std::string& name = arguments[2];
    // Only the account that answered the prompt gets the rule, and only under a name sudoers reads
    // as that account.
    if (!setup.invoker || *setup.invoker != name) {
        say("the rule can only be written for the account that asked");
        return kUsage;
    }
    const auto rule = sudoersRule(name, setup.paths);
    if (!rule) {
        say("the account's name cannot be written into a sudoers rule");
        return kUsage;
    }
    return installRule(setup, *rule);
}

}  // namespace SudoersHelper

}  // namespace vantorel::power::keepawake
