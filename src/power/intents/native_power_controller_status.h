#pragma once
// The rules of the cloud power controller that depend only on a session's state and the readings
// of one moment: the status it shows, the refresh interval and the dimming decision of a cycle.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "authority/native_power_intent.h"
#include "protocol/status_payloads.h"

namespace vantorel::power {

enum class NativePowerSessionPhase { starting, active, stopping, recoveryRequired };

// The raw value, also the status mode of the phases other than active.
std::string_view toString(NativePowerSessionPhase phase);

// What the status reads of the one cloud session.
struct NativePowerSessionState {
    authority::NativePowerIntentRecord record;
    NativePowerSessionPhase phase = NativePowerSessionPhase::starting;
    bool valid = true;
    bool clamshellEffective = false;
    bool dimmed = false;
};

// The seconds left, 0 to 28800, by the nearer of the two deadlines; 0 when a clock reads before
// the intent's creation (neither clock is trusted then).
std::int64_t nativePowerRemainingSeconds(const authority::NativePowerIntentRecord& record, double uptime,
                                         std::int64_t wall);

// The keep-awake status of the session; uptime is read before wall.
protocol::KeepAwakeStatusResult nativePowerStatus(const NativePowerSessionState& session, bool pmsetSupported,
                                                  double uptime, std::int64_t wall);

// Seconds to the next refresh cycle: shorter while dimmed, so brightness comes back quickly.
inline double nativePowerRefreshInterval(bool dimmed) { return dimmed ? 0.2 : 1.0; }

// Assertions are refreshed at most this often, and at once after a wake.
inline constexpr double kNativePowerAssertionRefreshSeconds = 5.0;

struct NativePowerDimDecision {
    bool dim = false;
    // "active", "unavailable", "paused_audio" or "waiting_for_idle".
    std::string status;
};

// One cycle's decision: dim only when no audio plays, the user has been idle for the threshold
// and the session itself is at least that old.
NativePowerDimDecision nativePowerDimDecision(const authority::NativePowerSettings& settings, double createdUptime,
                                              std::optional<bool> audioRunning, std::optional<double> idleSeconds,
                                              double uptime);

}  // namespace vantorel::power
