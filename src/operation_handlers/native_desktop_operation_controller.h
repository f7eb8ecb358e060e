#pragma once
// Runs each desktop effect ("focus", "apps:open", "files:open", "files:reveal", "screen:lock" and
// the scoped open and reveal) under a reservation in the input ownership journal, so that a
// recovery after an unclean stop knows the operation was under way and no effect starts while a
// recovery or a human input owner holds the journal. It gathers each operation's outcome, known
// when start returns or later from a platform callback, hands it to the operation's completion,
// releases the reservation and forgets the operation; until all of that succeeded the operation
// stays pending and is retried. Main thread; deferred work goes through the IO's enqueue only.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "authority/native_operation_effect_result.h"
#include "input/native_input_ownership_journal.h"
#include "operations/native_desktop_operation_signal.h"
#include "operations/native_effect_fence.h"
#include "operations/native_operation_completion.h"
#include "protocol/native_typed_operation.h"

namespace vantorel::operations {

class NativeDesktopOperationController final : public std::enable_shared_from_this<NativeDesktopOperationController> {
public:
    static constexpr std::size_t kCapacity = 16;

    struct IO {
        // The journal the reservation goes into; may throw.
        std::function<std::shared_ptr<input::NativeInputOwnershipJournal>()> journal;
        // Runs the work later, on the main thread, after the current work.
        std::function<void(std::function<void()>)> enqueue;
    };

    // The desktop effect: given the fence and the signal callback that reports a late outcome.
    using Start = std::function<authority::NativeOperationEffectResult(NativeEffectFence& fence,
                                                                       const NativeDesktopOperationSignalCallback& signal)>;

    // One operation not yet forgotten; registered while the controller maps its id to it.
    struct Entry {
        std::string id;
        std::shared_ptr<input::NativeInputOwnershipJournal> journal;
        std::shared_ptr<input::NativeInputOwnershipJournal::OperationTicket> ticket;
        std::shared_ptr<NativeOperationCompletion> completion;
        bool starting = true;
        bool known = false;
        bool scheduled = false;
        bool physicalSettled = false;
        std::optional<bool> callbackResult;
        std::optional<NativeDesktopOperationSignal> early;
    };

    // Bound to the calling thread, which is the main thread.
    static std::shared_ptr<NativeDesktopOperationController> make(IO io);

    NativeDesktopOperationController(const NativeDesktopOperationController&) = delete;
    NativeDesktopOperationController& operator=(const NativeDesktopOperationController&) = delete;

    // Reserves the journal for the operation and runs start under the held reservation; returns
    // start's result. NativeInputFailure(unavailable) off the main thread or with kCapacity
    // operations pending; the binding's, the journal's and start's errors pass through unchanged.
    authority::NativeOperationEffectResult perform(const protocol::NativeTypedOperation& operation,
                                                   NativeEffectFence& fence,
                                                   std::shared_ptr<NativeOperationCompletion> completion,
                                                   const Start& start);
    // Queues the settlement of every pending operation whose outcome is known or reported.
    void retrySettlements();
    // After human-input recovery: every operation whose reservation the journal no longer holds
    // pending is settled (as a failure unless a success was reported). A busy or unreadable
    // journal skips the operation until the next call.
    void reconcileAfterRecovery();

    // The identifier that marks this process's reservations (upper-case UUID).
    const std::string& runtime() const { return runtime_; }
    std::size_t pendingCount() const { return entries_.size(); }
    // The registered entry of that id, or null.
    std::shared_ptr<const Entry> entry(const std::string& id) const;

private:
    explicit NativeDesktopOperationController(IO io);

    bool onMainThread() const { return std::this_thread::get_id() == thread_; }
    bool registered(const std::shared_ptr<Entry>& entry) const;
    void receive(NativeDesktopOperationSignal signal, const std::shared_ptr<Entry>& entry);
    void settle(const std::shared_ptr<Entry>& entry);
    void deliverEarly(const std::shared_ptr<Entry>& entry);
    void runSettlement(const std::shared_ptr<Entry>& entry);

    IO io_;
    std::string runtime_;
    std::thread::id thread_;
    std::map<std::string, std::shared_ptr<Entry>> entries_;
};

}  // namespace vantorel::operations
