#include "authority/authority_errors.h"

namespace vantorel::authority {

std::string_view toString(CapabilityLeaseError error) {
    switch (error) {
        case CapabilityLeaseError::disconnected: return "CapabilityLeaseError.disconnected";
        case CapabilityLeaseError::invalidAuthority: return "CapabilityLeaseError.invalidAuthority";
        case CapabilityLeaseError::wrongDevice: return "CapabilityLeaseError.wrongDevice";
        case CapabilityLeaseError::staleGeneration: return "CapabilityLeaseError.staleGeneration";
        case CapabilityLeaseError::persistenceFailed: return "CapabilityLeaseError.persistenceFailed";
        case CapabilityLeaseError::expired: return "CapabilityLeaseError.expired";
        case CapabilityLeaseError::forbidden: return "CapabilityLeaseError.forbidden";
        case CapabilityLeaseError::operationMismatch: return "CapabilityLeaseError.operationMismatch";
        case CapabilityLeaseError::effectOutcomeUncertain: return "CapabilityLeaseError.effectOutcomeUncertain";
    }
    return "CapabilityLeaseError";
}

std::string_view toString(NativeOperationError error) {
    switch (error) {
        case NativeOperationError::invalidBinding: return "NativeOperationError.invalidBinding";
        case NativeOperationError::invalidRecord: return "NativeOperationError.invalidRecord";
        case NativeOperationError::identityConflict: return "NativeOperationError.identityConflict";
        case NativeOperationError::staleAttempt: return "NativeOperationError.staleAttempt";
        case NativeOperationError::invalidTransition: return "NativeOperationError.invalidTransition";
        case NativeOperationError::capacity: return "NativeOperationError.capacity";
        case NativeOperationError::storageUnavailable: return "NativeOperationError.storageUnavailable";
        case NativeOperationError::outcomeUncertain: return "NativeOperationError.outcomeUncertain";
    }
    return "NativeOperationError";
}

}  // namespace vantorel::authority
