#pragma once
// The durable receipt journal of one control-plane connection, as the lease authority, the human
// power fence and an operation's completion reach it. ReceiptJournal is the one implementation.

#include <optional>
#include <string>

#include "authority/native_operation_receipt.h"

namespace vantorel::authority {

// The journal as an operation's completion writes through it.
class NativeOperationOutcomeJournal {
public:
    virtual ~NativeOperationOutcomeJournal() = default;

    // Stores the operation's next receipt state and returns the stored receipt (none counts as
    // invalidRecord); throws NativeOperationFailure (or the store's own failures). The reference
    // is upper-case UUID text. The journal checks the binding and that it names the journal's
    // account and device.
    virtual std::optional<NativeOperationReceipt> finish(const NativeOperationBinding& binding,
                                                         const std::string& executionId, NativeOperationState state,
                                                         NativeOperationEvidence evidence,
                                                         const std::optional<std::string>& reference) = 0;
};

class NativeOperationJournal : public NativeOperationOutcomeJournal {
public:
    // The receipt stored for the operation identifier, or none; throws when the journal cannot
    // be read.
    virtual std::optional<NativeOperationReceipt> lookup(const std::string& operationId) = 0;

    // Succeeds only inside the running durable fence of this journal's connection, on the
    // fence's thread, while the operation's receipt is "accepted" for this execution and epoch.
    virtual void requireAcceptedContinuation(const NativeOperationBinding& binding,
                                             const std::string& executionId) = 0;
};

}  // namespace vantorel::authority
