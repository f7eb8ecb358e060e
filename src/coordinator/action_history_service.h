#pragma once
// ActionHistoryService: the targets the owner's recent requests were resolved to, newest first,
// at most 50, in memory only. Written by target resolution, read by alias learning, the resolver's
// history scope and the scoped-file hints. Insertions are stamped when they run; a read after an
// insertion on the same thread sees it.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/action_history.h"

namespace vantorel::core {
class Clock;
}

namespace vantorel::coordinator {

using protocol::ActionHistoryEntry;
using protocol::ActionOutcome;

class ActionHistoryService {
public:
    static constexpr std::size_t kMaxEntries = 50;

    explicit ActionHistoryService(const core::Clock& clock) : clock_(clock) {}

    void addEntry(const std::string& query, const protocol::ResolvedCandidate& target, const ActionOutcome& outcome);
    // An independent copy, newest first.
    std::vector<ActionHistoryEntry> getHistory() const;

private:
    const core::Clock& clock_;
    mutable std::mutex mutex_;
    std::vector<ActionHistoryEntry> history_;
};

}  // namespace vantorel::coordinator
