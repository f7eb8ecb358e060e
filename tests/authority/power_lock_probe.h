#pragma once
// Exit codes of power_lock_probe, the second process of the power lock tests.

namespace vantorel::authority::probe {

enum Exit : int {
    held = 0,        // the reservation was made (and, for "hold", released again)
    invalid = 10,    // one per NativePowerIntentError case, in case order
    busy = 11,
    storage = 12,
    stale = 13,
    capacity = 14,
    notLocked = 20,  // "keep": standard input is not a locked regular file
    failed = 30,     // any other exception
    usage = 64,
};

}  // namespace vantorel::authority::probe
