#pragma once
// Failures of the lease side and of typed-operation records. Both travel as
// core::NativeFailure<E> inside the authority's bodies (see the rule in core/expected.h).

#include <string_view>

#include "core/failure.h"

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

using CapabilityLeaseFailure = core::NativeFailure<CapabilityLeaseError>;
using NativeOperationFailure = core::NativeFailure<NativeOperationError>;

}  // namespace vantorel::authority
