#pragma once
// AntigravityHookRelay: forwards the Antigravity plugin's event files to the control plane, one at
// a time and oldest first, each as an HTTPS POST with the owner's identity token. A file is removed
// when the control plane answers 204, 400 or 422, and on the way when it is stale (over an hour
// old, or over a minute in the future) or unreadable; any other answer leaves it for a later poll.
// The request coordinator drives it from its 5-second tick on the main thread; only the waits for
// the token and for the answer are asynchronous. Nothing is logged.

#include <QCoroTask>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "core/async.h"
#include "core/expected.h"
#include "core/record_decl.h"
#include "integrations/antigravity_plugin.h"

namespace vantorel::account {
class AuthService;
class HttpClient;
}  // namespace vantorel::account
namespace vantorel::core {
class Scheduler;
}

namespace vantorel::integrations {

class AntigravityHookRelay {
public:
    // One event file's content.
    struct HookEvent {
        std::string conversationId;
        std::string event;
        std::optional<std::int64_t> executionNum;
        std::optional<std::string> terminationReason;
    };
    enum class StopReason { error, interrupted, unknown };
    // The body posted for one event.
    struct Report {
        std::string setupId;     // the installation's, lower case
        std::string eventId;     // the file name's UUID, lower case
        std::string occurredAt;  // the file's modification time, "2026-12-16T04:18:37.123Z"
        std::string conversationId;
        std::string event;
        std::optional<std::int64_t> executionNum;
        std::optional<std::string> terminationReason;  // "stop" events with a known reason only
    };
    struct Pending {
        std::filesystem::path url;
        Report report;
    };
    enum class SendFailure { badURL, transport, badServerResponse, cancelled };

    static constexpr std::int64_t kMaxEventBytes = 4'096;
    static constexpr std::int64_t kMaxAgeMs = 3'600'000;
    static constexpr std::int64_t kMaxAheadMs = 60'000;

    struct Dependencies {
        AntigravityPlugin plugin;
        config::Config config;
        std::shared_ptr<account::HttpClient> http;
        // The main queue and its clock (event times are measured on its wall clock).
        core::Scheduler& scheduler;
    };

    explicit AntigravityHookRelay(Dependencies dependencies);
    ~AntigravityHookRelay();
    AntigravityHookRelay(const AntigravityHookRelay&) = delete;
    AntigravityHookRelay& operator=(const AntigravityHookRelay&) = delete;

    const AntigravityPlugin& plugin() const { return deps_.plugin; }

    // One poll: at most one send starts, and none while one is in flight. `stillCurrent` answers
    // whether the same owner is still signed in on the same registered device; `auth` must stay
    // alive while it answers true.
    void poll(account::AuthService& auth, const std::string& deviceID, std::function<bool()> stillCurrent);
    // Whether a send is in flight (the spec's `task`).
    bool isSending() const { return task_ != nullptr; }
    // Cancels the send in flight, if any; its event file stays.
    void cancel();

    // The oldest event in time, with stale and broken files ahead of it removed.
    std::optional<Pending> nextEvent(const AntigravityPlugin::Installation& installation) const;
    // Posts one report; the answer's status.
    QCoro::Task<core::Expected<int, SendFailure>> send(Report report, std::string token, std::string deviceID,
                                                      std::shared_ptr<core::Cancellation> cancellation);

private:
    QCoro::Task<> sendTask(account::AuthService& auth, std::string ownerID, std::string deviceID,
                           std::function<bool()> stillCurrent, AntigravityPlugin::Installation installation,
                           Pending pending, std::shared_ptr<core::Cancellation> task);

    Dependencies deps_;
    std::shared_ptr<core::Cancellation> task_;
    core::Liveness liveness_;
};

VT_RECORD(AntigravityHookRelay::HookEvent);
VT_RECORD(AntigravityHookRelay::Report);

}  // namespace vantorel::integrations
