#pragma once
// The receipt journal of one control-plane connection: finishes an operation's receipt along the
// allowed transitions, looks receipts up, and confirms inside a durable fence that a human
// keep-awake change is still accepted. Receipts live in the authority store, one row per
// (scope, operation); a receipt an earlier connection left unfinished reads back interrupted.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "authority/connection_epoch.h"
#include "authority/native_operation_journal.h"

namespace vantorel::core {
class Clock;
}

namespace vantorel::authority {

class CapabilityLeasePersistence;

class ReceiptJournal final : public NativeOperationJournal {
public:
    // The signalling side builds it with this bound.
    static constexpr int64_t kDefaultMaximumReceipts = 100'000;

    // clock: the wall clock of updatedAt; it must outlive the journal.
    ReceiptJournal(std::shared_ptr<CapabilityLeasePersistence> storage, ConnectionEpoch connection,
                   std::string accountId, std::string deviceId, const core::Clock& clock,
                   int64_t maximumReceipts = kDefaultMaximumReceipts);

    std::optional<NativeOperationReceipt> finish(const NativeOperationBinding& binding, const std::string& executionId,
                                                 NativeOperationState state, NativeOperationEvidence evidence,
                                                 const std::optional<std::string>& reference) override;
    std::optional<NativeOperationReceipt> lookup(const std::string& operationId) override;
    void requireAcceptedContinuation(const NativeOperationBinding& binding, const std::string& executionId) override;

    // Whether finish may move a receipt from `from` to `to` with this evidence and reference
    // (the version limit aside).
    static bool allowedTransition(NativeOperationState from, NativeOperationState to,
                                  NativeOperationEvidence evidence, const std::optional<std::string>& reference);

    const ConnectionEpoch& connection() const { return connection_; }
    int64_t maximumReceipts() const { return maximumReceipts_; }

private:
    void requireOwnBinding(const NativeOperationBinding& binding) const;

    std::shared_ptr<CapabilityLeasePersistence> storage_;
    ConnectionEpoch connection_;
    std::string accountId_;
    std::string deviceId_;
    const core::Clock& clock_;
    int64_t maximumReceipts_;
};

}  // namespace vantorel::authority
