#include "protocol/action_history.h"

#include "core/record.h"

namespace vantorel::protocol {

VT_RECORD_TABLE(ActionOutcome, VT_FIELD(ActionOutcome, success), VT_FIELD(ActionOutcome, action));
VT_RECORD_TABLE(ActionHistoryEntry, VT_FIELD(ActionHistoryEntry, query), VT_FIELD(ActionHistoryEntry, resolvedTarget),
                VT_FIELD(ActionHistoryEntry, outcome), VT_FIELD(ActionHistoryEntry, timestamp));

}  // namespace vantorel::protocol
