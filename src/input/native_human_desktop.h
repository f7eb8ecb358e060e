#pragma once
// The bookkeeping side of the lease-bound viewer's desktop commands (focus a window, focus an
// application, open an application): one entry per command in flight, each with its desktop
// ticket of the input ownership journal, and the reconciliation that settles entries once input
// recovery finished. The result record "HUMAN_DESKTOP_RESULT" carries each outcome.
//
// Nothing submits a command while the protected path is closed, so the entry map stays empty and
// reconciliation finds nothing. Main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/record_decl.h"
#include "input/native_human_input.h"
#include "input/native_input_ownership_journal.h"
#include "input/native_remote_input.h"

namespace vantorel::operations {
class NativeEffectFence;
}

namespace vantorel::input {

enum class NativeHumanDesktopOutcome : std::uint8_t { started, completed, failed, uncertain };
std::string_view wireName(NativeHumanDesktopOutcome outcome);
std::optional<NativeHumanDesktopOutcome> desktopOutcomeFromWire(std::string_view text);

// The payload of "HUMAN_DESKTOP_RESULT"; all five keys are required when one is decoded.
struct NativeHumanDesktopResult {
    NativeHumanInputReference reference;
    std::string attemptId;
    std::string requestId;
    std::string command;
    NativeHumanDesktopOutcome outcome = NativeHumanDesktopOutcome::started;
    bool operator==(const NativeHumanDesktopResult&) const = default;
};
VT_RECORD(NativeHumanDesktopResult);

class NativeHumanDesktopController {
public:
    enum class Start : std::uint8_t { completed, pending };
    // A command checked against the live desktop: `start` runs its effect inside the command's
    // fence; `pending` reports later through the completion (true for success).
    struct Prepared {
        std::function<Start(operations::NativeEffectFence& fence, std::function<void(bool)> completion)> start;
    };
    using Cancel = std::function<void()>;
    struct IO {
        // Checks a command against the live desktop; throws NativeHumanInputFailure.
        std::function<Prepared(const NativeRemoteInput& command)> prepare;
        // Whether the context still is the admitted viewer peer.
        std::function<bool(const NativeHumanPeerContext& context)> current;
        // Reports one outcome: (context, request id, command, outcome).
        std::function<void(const NativeHumanPeerContext& context, const std::string& requestId,
                           const std::string& command, NativeHumanDesktopOutcome outcome)>
            publish;
        // Runs the work later on the main thread.
        std::function<void(std::function<void()> work)> enqueue;
        // Runs the work after the command time-out; the answer cancels it.
        std::function<Cancel(std::function<void()> work)> timeout;
    };

    explicit NativeHumanDesktopController(IO io) : io_(std::move(io)) {}
    NativeHumanDesktopController(const NativeHumanDesktopController&) = delete;
    NativeHumanDesktopController& operator=(const NativeHumanDesktopController&) = delete;

    const IO& io() const { return io_; }
    std::size_t entryCount() const { return entries_.size(); }

    // Settles every entry whose journal no longer lists its desktop ticket for the same owner.
    // A busy, unverifiable or unreadable journal leaves its entries for a later run. Never throws.
    void reconcileAfterRecovery();

    // Tests only: an entry as the command driver would leave it; answers its id.
    std::string addEntryForTesting(const NativeHumanPeerContext& context, std::string command, std::string requestId,
                                   std::function<void()> onSettled,
                                   std::optional<NativeInputOwnershipJournal::DesktopTicket> ticket, Cancel cancel);

private:
    struct Entry {
        std::string id;
        NativeHumanPeerContext context;
        std::pair<std::string, std::string> request;  // command, request id
        std::function<void()> onSettled;
        std::optional<NativeInputOwnershipJournal::DesktopTicket> ticket;
        bool starting = false;
        std::optional<bool> early;
        Cancel cancel;
        std::optional<NativeHumanDesktopOutcome> known;
        bool scheduled = false;
        bool uncertainReported = false;
    };

    IO io_;
    std::map<std::string, std::shared_ptr<Entry>> entries_;
};

}  // namespace vantorel::input
