#pragma once
// AliasService: learned aliases. Once the owner has resolved the same query to the same target
// (same name and type) three times, the target is remembered for the query and offered directly
// from then on. The aliases live in "aliases.json" in the ".vantorel" folder of the home folder
// (folder 0700, file 0600, replaced whole and atomically); a file that cannot be read as an object
// of alias entries loads nothing and is replaced by the next save.
//
// Main thread: lookups run inline, learning is queued on the main thread behind what is queued
// already.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.h"
#include "core/record_decl.h"
#include "protocol/action_history.h"
#include "protocol/resolve_payloads.h"

namespace vantorel::core {
class Clock;
class Scheduler;
}  // namespace vantorel::core

namespace vantorel::desktop {

struct AliasEntry {
    std::string query;  // the normalised query, the same text as its key in the file
    protocol::ResolvedCandidate target;  // confidence 1.0, scope "knownAliases"
    double createdAt = 0.0;  // seconds since 2001-01-01 00:00:00 UTC
    std::int64_t useCount = 1;
};
VT_RECORD(AliasEntry);

class AliasService {
public:
    static constexpr const char* kFolderName = ".vantorel";
    static constexpr const char* kFileName = "aliases.json";
    static constexpr int kLearnAfter = 3;
    // Seconds from 1970-01-01 to 2001-01-01, the epoch of `createdAt`.
    static constexpr double kReferenceEpochSeconds = 978'307'200.0;

    // `fileURL`: the alias file; none: "aliases.json" in ".vantorel" of `home` (the folder is made
    // at once). Loads the file.
    AliasService(core::Scheduler& scheduler, const core::Clock& clock, const std::filesystem::path& home,
                 std::optional<std::filesystem::path> fileURL = std::nullopt);

    // Lower-cased, trimmed of white space and line breaks: the key every operation uses.
    static std::string normalizeQuery(std::string_view query);

    // The learned target; nothing changes.
    std::optional<protocol::ResolvedCandidate> peekAlias(std::string_view query) const;
    // The learned target, counting a use (saved at once).
    std::optional<protocol::ResolvedCandidate> getAlias(std::string_view query);
    // Queued: learns the target for the query, replacing any alias there.
    void addAlias(std::string query, protocol::ResolvedCandidate target);
    // Queued: learns the target once the history holds it three times for the query.
    void evaluateForAutoLearning(std::string query, protocol::ResolvedCandidate target,
                                 std::vector<protocol::ActionHistoryEntry> history);
    // Forgets the alias of the query (a target that no longer exists), saved at once; it can be
    // learned again.
    void removeAlias(std::string_view query);

    const std::filesystem::path& aliasesFileURL() const { return aliasesFileURL_; }
    const std::map<std::string, AliasEntry>& aliases() const { return aliases_; }

private:
    void loadAliases();
    void saveAliases();
    void learn(const std::string& query, const protocol::ResolvedCandidate& target);
    void evaluate(const std::string& query, const protocol::ResolvedCandidate& target,
                  const std::vector<protocol::ActionHistoryEntry>& history);

    core::Scheduler& scheduler_;
    const core::Clock& clock_;
    std::map<std::string, AliasEntry> aliases_;
    std::filesystem::path aliasesFileURL_;
    core::Liveness liveness_;
};

}  // namespace vantorel::desktop
