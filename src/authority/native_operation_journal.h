#pragma once
// The durable receipt journal of one control-plane connection, as the lease authority and an
// operation's completion reach it.

#include <optional>
#include <string>

#include "authority/native_operation_receipt.h"

namespace vantorel::authority {

class NativeOperationJournal {
public:
    virtual ~NativeOperationJournal() = default;

    // The receipt stored for the operation identifier, or none; throws when the journal cannot
    // be read.
    virtual std::optional<NativeOperationReceipt> lookup(const std::string& operationId) = 0;
};

}  // namespace vantorel::authority
