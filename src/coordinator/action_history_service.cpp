#include "coordinator/action_history_service.h"

#include "core/clock.h"

namespace vantorel::coordinator {

void ActionHistoryService::addEntry(const std::string& query, const protocol::ResolvedCandidate& target,
                                    const ActionOutcome& outcome) {
    ActionHistoryEntry entry{query, target, outcome, clock_.wallMillis()};
    std::lock_guard lock(mutex_);
    history_.insert(history_.begin(), std::move(entry));
    if (history_.size() > kMaxEntries) history_.pop_back();
}

std::vector<ActionHistoryEntry> ActionHistoryService::getHistory() const {
    std::lock_guard lock(mutex_);
    return history_;
}

}  // namespace vantorel::coordinator
