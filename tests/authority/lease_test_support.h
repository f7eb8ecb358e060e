#pragma once
// Shared helpers of the lease tests.

#include <optional>
#include <ostream>
#include <string>

#include "authority/authority_errors.h"
#include "authority/native_operation_journal.h"

namespace vantorel::authority {

// Readable failure messages for the error cases.
inline void PrintTo(CapabilityLeaseError error, std::ostream* os) { *os << toString(error); }
inline void PrintTo(NativeOperationError error, std::ostream* os) { *os << toString(error); }

// The lease error a call throws, or none when it returns.
template <typename F>
std::optional<CapabilityLeaseError> leaseError(F&& f) {
    try {
        f();
    } catch (const CapabilityLeaseFailure& e) {
        return e.error();
    }
    return std::nullopt;
}

// A journal that only answers lookups; its writes are refused.
struct LookupOnlyJournal : NativeOperationJournal {
    std::optional<NativeOperationReceipt> finish(const NativeOperationBinding&, const std::string&,
                                                 NativeOperationState, NativeOperationEvidence,
                                                 const std::optional<std::string>&) override {
        throw NativeOperationFailure(NativeOperationError::storageUnavailable);
    }
    void requireAcceptedContinuation(const NativeOperationBinding&, const std::string&) override {
        throw NativeOperationFailure(NativeOperationError::storageUnavailable);
    }
};

namespace fixtures {

inline constexpr const char* kAccount = "acct-1";
inline constexpr const char* kDevice = "dev-1";

// A resource key of this device: ["dev-1","<name>"].
inline std::string res(const std::string& name) { return "[\"" + std::string(kDevice) + "\",\"" + name + "\"]"; }

}  // namespace fixtures

}  // namespace vantorel::authority
