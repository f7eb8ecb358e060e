#pragma once
// The action history's entries: a query, the target it was resolved to and what became of it.
// Kept by the coordinator's history, read by target resolution and alias learning.

#include <cstdint>
#include <string>

#include "core/record_decl.h"
#include "protocol/resolve_payloads.h"

namespace vantorel::protocol {

struct ActionOutcome {
    bool success = false;
    std::string action;
    bool operator==(const ActionOutcome&) const = default;
};
VT_RECORD(ActionOutcome);

struct ActionHistoryEntry {
    std::string query;
    ResolvedCandidate resolvedTarget;
    ActionOutcome outcome;
    std::int64_t timestamp = 0;  // wall milliseconds since 1970 when the insertion ran
};
VT_RECORD(ActionHistoryEntry);

}  // namespace vantorel::protocol
