#pragma once
// Failures of the lease side and of typed-operation records. Both travel as
// storage::NativeFailure<E>, the exception the lower areas already use for their cases.

#include <stdexcept>
#include <string_view>

#include "storage/native_errors.h"

namespace vantorel::authority {

// Ordered: the position is the case number.
enum class CapabilityLeaseError {
    disconnected,
    invalidAuthority,
    wrongDevice,
    staleGeneration,
    persistenceFailed,
    expired,
    forbidden,
    operationMismatch,
    effectOutcomeUncertain,
};

enum class NativeOperationError {
    invalidBinding,
    invalidRecord,
    identityConflict,
    staleAttempt,
    invalidTransition,
    capacity,
    storageUnavailable,
    outcomeUncertain,
};

std::string_view toString(CapabilityLeaseError error);
std::string_view toString(NativeOperationError error);

using CapabilityLeaseFailure = storage::NativeFailure<CapabilityLeaseError>;
using NativeOperationFailure = storage::NativeFailure<NativeOperationError>;

// JSON that does not have the shape of the record being read.
class RecordDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace vantorel::authority
