#pragma once
// Every payload record of the control-plane protocol.

#include "protocol/activity_records.h"
#include "protocol/app_payloads.h"
#include "protocol/capture_payloads.h"
#include "protocol/clipboard_payloads.h"
#include "protocol/envelope.h"
#include "protocol/file_payloads.h"
#include "protocol/input_payloads.h"
#include "protocol/resolve_payloads.h"
#include "protocol/session_payloads.h"
#include "protocol/status_payloads.h"
#include "protocol/task_payloads.h"
#include "protocol/telemetry_payloads.h"
#include "protocol/window_context.h"
