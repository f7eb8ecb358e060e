#pragma once
// Other running copies of the agent, for the recoveries that must not act while another copy may
// hold what they would undo. On Linux: one scan of /proc for processes of the given user whose
// executable is named "vantorel" (in any letter case, also once replaced on disk), leaving out the
// caller, zombies, and the agent's own short-lived guardian runs. There are no bundle identifiers.
//
// Only a copy that shares the caller's authority folder (its power lock, lease store and journals)
// counts: the folder the copy uses, as the copy sees it, is its account's home in the password
// database of its own root (/proc/<pid>/root/etc/passwd; the caller's folder's path when that names
// no home) followed by ".local/share/com.glenmarsh.vantorel/authority", resolved inside that root;
// it is the caller's when its device and inode are the same. A copy in another mount namespace,
// with another home there, does not count; one whose folder does not exist either. A copy that
// cannot be told counts, as does every copy while the caller's own folder cannot be read.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace vantorel::platform {

inline constexpr const char* kAgentExecutableName = "vantorel";
// The first argument of a guardian run of the agent's executable.
inline constexpr const char* kAgentGuardianArgument = "--vantorel-power-guardian";
inline constexpr std::size_t kMaxAgentCopies = 64;

// The process identifiers of the other copies under `procRoot`, of the user `uid`, other than
// `self`, that share the authority folder `authority` (absolute, as the caller sees it):
// ascending, each once. None when `procRoot` cannot be listed or more than kMaxAgentCopies are
// found.
std::optional<std::vector<std::int32_t>> otherAgentCopies(const std::filesystem::path& procRoot, std::int32_t self,
                                                         std::uint32_t uid, const std::filesystem::path& authority);

}  // namespace vantorel::platform
