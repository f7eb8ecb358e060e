#pragma once
// The per-connection receiver of the control plane's five protected messages: lease install and
// revoke, typed-operation query and execute, and power withdrawal. Every envelope is checked here
// before its payload is read (size, header, type, session, protocol version, request id, sender
// role, freshness, replay); what fails is thrown and never answered. Frames carry bearer tokens:
// nothing here logs them.

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authority/capability_lease_records.h"
#include "authority/native_operation_binding.h"
#include "authority/native_operation_execute.h"
#include "authority/native_operation_receipt.h"
#include "core/failure.h"
#include "core/record_decl.h"
#include "protocol/envelope.h"

namespace vantorel::core {
class Clock;
}

namespace vantorel::authority {

class CapabilityLeaseAuthority;

// Ordered: the position is the case number.
enum class TransportError { invalidEnvelope, invalidSource, stale, replay, capacity };
std::string_view toString(TransportError error);
using TransportFailure = core::NativeFailure<TransportError>;

struct CapabilityLeaseAcknowledgment {
    std::string kind;  // "install" or "revoke"
    bool success = false;
    std::string claimId;
    std::string deviceEpoch;
    std::optional<CapabilityLeaseInstall> installed;
    std::optional<std::string> errorCode;

    bool operator==(const CapabilityLeaseAcknowledgment&) const = default;
};

struct OperationReply {
    std::string deviceEpoch;
    NativeOperationBinding binding;
    // Query: "found", "missing", "denied", "unavailable"; execute: "denied", "unavailable".
    std::string status;
    // Written as null when absent.
    std::optional<NativeOperationReceipt> receipt;

    bool operator==(const OperationReply&) const = default;
};

struct PowerWithdrawalAcknowledgment {
    std::string deviceEpoch;
    NativeOperationBinding binding;
    std::string status;  // "withdrawn", "denied", "unavailable"

    bool operator==(const PowerWithdrawalAcknowledgment&) const = default;
};

VT_RECORD(CapabilityLeaseAcknowledgment);
VT_RECORD(OperationReply);
VT_RECORD(PowerWithdrawalAcknowledgment);

class CapabilityLeaseTransport final {
public:
    static constexpr size_t kMaxMessageBytes = 65'536;
    static constexpr size_t kMaxRequestIdBytes = protocol::kMaxRequestIdBytes;
    static constexpr size_t kMaxClaimIdBytes = 128;
    static constexpr size_t kMaxReplayEntries = 1'024;
    static constexpr int64_t kFreshnessMillis = 60'000;

    // Records the withdrawal of the binding's keep-awake operation and stops its running intent;
    // throws on failure.
    using WithdrawPower = std::function<void(const NativeOperationBinding&)>;
    // The dispatcher's execution step; it carries nothing out and throws the failure the reply's
    // status is made from. Empty: NativeDispatchFailure(enforcementNotReady).
    using ExecutionStep = std::function<void(const NativeOperationBinding&)>;

    // Sent as "CAPABILITY_LEASE_ACK" with requestId.
    struct Reply {
        std::string requestId;
        CapabilityLeaseAcknowledgment payload;
    };
    // Sent as "NATIVE_OPERATION_REPLY" with requestId.
    struct OperationResponse {
        std::string requestId;
        OperationReply payload;
    };
    // Sent as "NATIVE_POWER_WITHDRAWAL_ACK" with requestId.
    struct PowerWithdrawalResponse {
        std::string requestId;
        PowerWithdrawalAcknowledgment payload;
    };

    // clock: wall time of the freshness and replay checks; it must outlive the transport.
    // withdrawPower empty: withdrawals are answered "unavailable".
    CapabilityLeaseTransport(std::shared_ptr<CapabilityLeaseAuthority> authority, std::string deviceEpoch,
                             std::string protocolVersion, const core::Clock& clock, WithdrawPower withdrawPower = {});
    CapabilityLeaseTransport(const CapabilityLeaseTransport&) = delete;
    CapabilityLeaseTransport& operator=(const CapabilityLeaseTransport&) = delete;

    // Every entry point throws TransportFailure for the envelope's checks and an unreadable
    // payload, NativeOperationFailure(invalidBinding) for a malformed binding; nothing is answered
    // then.
    // "CAPABILITY_LEASE_INSTALL" and "CAPABILITY_LEASE_REVOKE".
    Reply receive(std::string_view message, const std::string& sessionId);
    // "NATIVE_OPERATION_QUERY".
    OperationResponse receiveOperationQuery(std::string_view message, const std::string& sessionId);
    // "NATIVE_POWER_WITHDRAWAL".
    PowerWithdrawalResponse receivePowerWithdrawal(std::string_view message, const std::string& sessionId);
    // "NATIVE_OPERATION_EXECUTE": the request is checked under the lock; the epoch comparison and
    // the execution step run after it is released. The signalling service runs this in a task of
    // its own and hands in the step of its dispatcher.
    OperationResponse receiveOperationExecute(std::string_view message, const std::string& sessionId,
                                              const ExecutionStep& step = {});

    // "unavailable" for storageUnavailable and outcomeUncertain of the journal and the lease's
    // persistenceFailed; "denied" for anything else.
    static std::string executionFailureStatus(std::exception_ptr failure);

    const std::string& deviceEpoch() const { return deviceEpoch_; }
    size_t replayEntries() const;

    // The six envelope members every protected message carries.
    struct Header {
        std::string type;
        std::string sessionId;
        std::string timestamp;
        std::string protocolVersion;
        std::string sourceRole;
        std::string requestId;
    };

private:

    Header validateEnvelope(std::string_view message, const std::string& sessionId,
                            std::initializer_list<std::string_view> types);
    Reply receiveLease(std::string_view message, const Header& header);
    std::pair<std::string, NativeOperationExecute> decodeOperationExecute(std::string_view message, const std::string& sessionId);

    std::shared_ptr<CapabilityLeaseAuthority> authority_;
    std::string deviceEpoch_;
    std::string protocolVersion_;
    WithdrawPower withdrawPower_;
    const core::Clock& clock_;
    // Request id -> wall milliseconds at which it may be used again.
    std::map<std::string, int64_t> seen_;
    mutable std::mutex lock_;
};

VT_RECORD(CapabilityLeaseTransport::Header);

}  // namespace vantorel::authority
