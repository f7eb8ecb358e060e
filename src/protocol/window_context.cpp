#include "protocol/window_context.h"

#include "core/record.h"

namespace vantorel::protocol {

VT_RECORD_TABLE(WindowContextInfo,
                VT_FIELD(WindowContextInfo, windowFingerprint),
                VT_FIELD(WindowContextInfo, windowTitle),
                VT_FIELD(WindowContextInfo, normalizedTitle),
                VT_FIELD(WindowContextInfo, monitorKind),
                VT_FIELD(WindowContextInfo, monitorLabel),
                VT_FIELD(WindowContextInfo, workflowDescription),
                VT_FIELD(WindowContextInfo, lastSeenAt),
                VT_FIELD(WindowContextInfo, isActive),
                VT_FIELD(WindowContextInfo, windowId),
                VT_FIELD(WindowContextInfo, configurationVersion))

}  // namespace vantorel::protocol
