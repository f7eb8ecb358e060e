#pragma once
// The one road by which the late outcome of an executed operation reaches the receipt journal:
// the first outcome wins, a callback that arrives before the start was recorded is kept, and a
// callback whose reference contradicts the start's is refused and seals the operation.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "authority/native_operation_binding.h"
#include "authority/native_operation_receipt.h"
#include "authority/native_operation_effect_result.h"
#include "authority/native_operation_journal.h"

namespace vantorel::core {
class Scheduler;
}

namespace vantorel::operations {

using authority::NativeOperationEffectResult;

using authority::NativeOperationOutcomeJournal;

class NativeOperationCompletion final {
public:
    // The last reference may be dropped on any thread; the teardown finishes on the main thread.
    static std::shared_ptr<NativeOperationCompletion> create(core::Scheduler& mainQueue,
                                                             std::shared_ptr<NativeOperationOutcomeJournal> journal,
                                                             authority::NativeOperationBinding binding,
                                                             std::string executionId);

    NativeOperationCompletion(const NativeOperationCompletion&) = delete;
    NativeOperationCompletion& operator=(const NativeOperationCompletion&) = delete;

    // Any thread. True when the success was accepted: remembered until opening, written, or
    // already the stored outcome. A reference that is not UUID text is refused.
    bool completed(const std::optional<std::string>& reference);
    // Any thread. True when the failure was remembered until opening or written.
    bool failed();

    // The opening step, once, after the effect's start returned: records the start's result
    // (accepted or succeeded, evidence synchronousReturn) and then writes an outcome that arrived
    // earlier. False when the start's result could not be recorded (the completion stays closed)
    // or the completion was already opened. An earlier outcome whose write fails stays remembered
    // and the next call writes it.
    bool open(const NativeOperationEffectResult& result);

    // Observers.
    std::optional<authority::NativeOperationReceipt> latest() const;
    bool isSealed() const;

private:
    NativeOperationCompletion(std::shared_ptr<NativeOperationOutcomeJournal> journal,
                              authority::NativeOperationBinding binding, std::string executionId);

    std::optional<std::string> latestReferenceLocked() const;
    bool latestSucceededLocked() const;
    bool writeLocked(authority::NativeOperationState state, authority::NativeOperationEvidence evidence,
                     const std::optional<std::string>& reference);
    bool writeSuccessLocked(const std::optional<std::string>& reference);
    bool writeFailureLocked();

    mutable std::mutex lock_;
    std::shared_ptr<NativeOperationOutcomeJournal> journal_;
    authority::NativeOperationBinding binding_;
    std::string executionId_;
    bool open_ = false;
    bool hasCallback_ = false;
    bool outcomeFailed_ = false;
    // Upper-case UUID texts.
    std::optional<std::string> callbackReference_;
    std::optional<std::string> initialReference_;
    bool sealed_ = false;
    std::optional<authority::NativeOperationReceipt> latest_;
};

}  // namespace vantorel::operations
