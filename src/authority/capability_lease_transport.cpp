#include "authority/capability_lease_transport.h"

#include <algorithm>
#include <set>

#include "authority/authority_errors.h"
#include "authority/capability_lease_authority.h"
#include "core/clock.h"
#include "core/iso8601.h"
#include "core/json.h"
#include "core/record.h"
#include "core/strict_json.h"
#include "storage/native_errors.h"

namespace vantorel::authority {

namespace {

using Header = CapabilityLeaseTransport::Header;

[[noreturn]] void refuse(TransportError error) { throw TransportFailure(error); }

// The payload of "CAPABILITY_LEASE_REVOKE".
struct Revoke {
    std::string claimId;
    std::string deviceEpoch;
};

// The payload of "NATIVE_OPERATION_QUERY" and "NATIVE_POWER_WITHDRAWAL".
struct OperationQuery {
    std::string deviceEpoch;
    NativeOperationBinding binding;
};

VT_RECORD(Revoke);
VT_RECORD(OperationQuery);
VT_RECORD_TABLE(Revoke, VT_FIELD(Revoke, claimId), VT_FIELD(Revoke, deviceEpoch))
VT_RECORD_TABLE(OperationQuery, VT_FIELD(OperationQuery, deviceEpoch), VT_FIELD(OperationQuery, binding))

}  // namespace

VT_RECORD_TABLE(CapabilityLeaseTransport::Header, VT_FIELD(Header, type), VT_FIELD(Header, sessionId),
                VT_FIELD(Header, timestamp), VT_FIELD(Header, protocolVersion), VT_FIELD(Header, sourceRole),
                VT_FIELD(Header, requestId))
VT_RECORD_TABLE(CapabilityLeaseAcknowledgment, VT_FIELD(CapabilityLeaseAcknowledgment, kind),
                VT_FIELD(CapabilityLeaseAcknowledgment, success), VT_FIELD(CapabilityLeaseAcknowledgment, claimId),
                VT_FIELD(CapabilityLeaseAcknowledgment, deviceEpoch),
                VT_FIELD(CapabilityLeaseAcknowledgment, installed),
                VT_FIELD(CapabilityLeaseAcknowledgment, errorCode))
VT_RECORD_TABLE(OperationReply, VT_FIELD(OperationReply, deviceEpoch), VT_FIELD(OperationReply, binding),
                VT_FIELD(OperationReply, status), VT_FIELD(OperationReply, receipt).writeNullWhenAbsent())
VT_RECORD_TABLE(PowerWithdrawalAcknowledgment, VT_FIELD(PowerWithdrawalAcknowledgment, deviceEpoch),
                VT_FIELD(PowerWithdrawalAcknowledgment, binding), VT_FIELD(PowerWithdrawalAcknowledgment, status))

namespace {

constexpr std::string_view kInstall = "CAPABILITY_LEASE_INSTALL";
constexpr std::string_view kRevoke = "CAPABILITY_LEASE_REVOKE";
constexpr std::string_view kQuery = "NATIVE_OPERATION_QUERY";
constexpr std::string_view kExecute = "NATIVE_OPERATION_EXECUTE";
constexpr std::string_view kWithdrawal = "NATIVE_POWER_WITHDRAWAL";

const std::set<std::string_view> kEnvelopeKeys = {"type",       "sessionId", "timestamp", "protocolVersion",
                                                  "sourceRole", "requestId", "payload"};
const std::set<std::string_view> kBindingKeys = {"operationId", "accountId", "deviceId",      "actor",
                                                 "holder",      "action",    "parametersHash"};
const std::set<std::string_view> kCommandKeys = {"claimId",     "revision", "token",         "holder",
                                                 "action",      "operationId", "parametersJson"};

core::json::Document parse(std::string_view message) {
    auto document = core::NativeRemoteInput::validatedObject(message);
    if (!document) refuse(TransportError::invalidEnvelope);
    return std::move(*document);
}

// Exactly these member names, no more and no fewer.
bool hasKeys(const core::json::Value& value, const std::set<std::string_view>& keys) {
    if (!value.isObject() || value.size() != keys.size()) return false;
    for (const core::json::Member member : value.members()) {
        if (!keys.count(member.name)) return false;
    }
    return true;
}

// The query, withdrawal and execute messages carry nothing beyond their records.
void checkExactShape(const core::json::Value& root, bool withCommand) {
    if (!hasKeys(root, kEnvelopeKeys)) refuse(TransportError::invalidEnvelope);
    const auto payload = root.find("payload");
    const std::set<std::string_view> payloadKeys =
        withCommand ? std::set<std::string_view>{"deviceEpoch", "binding", "command"}
                    : std::set<std::string_view>{"deviceEpoch", "binding"};
    if (!payload || !hasKeys(*payload, payloadKeys)) refuse(TransportError::invalidEnvelope);
    const auto binding = payload->find("binding");
    if (!binding || !hasKeys(*binding, kBindingKeys)) refuse(TransportError::invalidEnvelope);
    if (withCommand) {
        const auto command = payload->find("command");
        if (!command || !hasKeys(*command, kCommandKeys)) refuse(TransportError::invalidEnvelope);
    }
}

// The payload record of the message; anything unreadable is an invalid envelope.
template <typename T>
T readPayload(const core::json::Value& root) {
    const auto payload = root.find("payload");
    if (!payload) refuse(TransportError::invalidEnvelope);
    auto decoded = core::decodeRecord<T>(*payload);
    if (!decoded) refuse(TransportError::invalidEnvelope);
    return std::move(*decoded);
}

std::string_view acknowledgmentCode(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CapabilityLeaseFailure& e) {
        switch (e.error()) {
            case CapabilityLeaseError::disconnected: return "NOT_CONNECTED";
            case CapabilityLeaseError::staleGeneration:
            case CapabilityLeaseError::expired: return "STALE_AUTHORITY";
            case CapabilityLeaseError::persistenceFailed: return "AUTHORITY_STORAGE_UNAVAILABLE";
            case CapabilityLeaseError::forbidden: return "DENIED";
            case CapabilityLeaseError::invalidAuthority:
            case CapabilityLeaseError::wrongDevice:
            case CapabilityLeaseError::operationMismatch:
            case CapabilityLeaseError::effectOutcomeUncertain: return "INVALID_AUTHORITY";
        }
    } catch (...) {
    }
    return "INVALID_AUTHORITY";
}

}  // namespace

std::string_view toString(TransportError error) {
    switch (error) {
        case TransportError::invalidEnvelope: return "TransportError.invalidEnvelope";
        case TransportError::invalidSource: return "TransportError.invalidSource";
        case TransportError::stale: return "TransportError.stale";
        case TransportError::replay: return "TransportError.replay";
        case TransportError::capacity: return "TransportError.capacity";
    }
    return "TransportError";
}

CapabilityLeaseTransport::CapabilityLeaseTransport(std::shared_ptr<CapabilityLeaseAuthority> authority,
                                                   std::string deviceEpoch, std::string protocolVersion,
                                                   const core::Clock& clock, WithdrawPower withdrawPower)
    : authority_(std::move(authority)),
      deviceEpoch_(std::move(deviceEpoch)),
      protocolVersion_(std::move(protocolVersion)),
      withdrawPower_(std::move(withdrawPower)),
      clock_(clock) {}

size_t CapabilityLeaseTransport::replayEntries() const {
    std::lock_guard guard(lock_);
    return seen_.size();
}

CapabilityLeaseTransport::Header CapabilityLeaseTransport::validateEnvelope(
    std::string_view message, const std::string& sessionId, std::initializer_list<std::string_view> types) {
    if (sessionId.empty()) refuse(TransportError::invalidEnvelope);
    // Nothing is parsed before the size is known to be within the limit.
    if (message.size() > kMaxMessageBytes) refuse(TransportError::invalidEnvelope);
    const core::json::Document document = parse(message);
    auto decoded = core::decodeRecord<Header>(document.root());
    if (!decoded) refuse(TransportError::invalidEnvelope);
    Header header = std::move(*decoded);
    if (std::find(types.begin(), types.end(), header.type) == types.end()) refuse(TransportError::invalidEnvelope);
    if (header.sessionId != sessionId || header.protocolVersion != protocolVersion_) {
        refuse(TransportError::invalidEnvelope);
    }
    if (header.requestId.empty() || header.requestId.size() > kMaxRequestIdBytes) {
        refuse(TransportError::invalidEnvelope);
    }
    if (header.sourceRole != "server") refuse(TransportError::invalidSource);

    const int64_t now = clock_.wallMillis();
    auto sent = core::parseIso8601Millis(header.timestamp);
    if (!sent) sent = core::parseIso8601Seconds(header.timestamp);
    if (!sent) refuse(TransportError::stale);
    const __int128 difference = static_cast<__int128>(*sent) - now;
    if (difference > kFreshnessMillis || difference < -kFreshnessMillis) refuse(TransportError::stale);

    // An entry lives through the last instant its frame is still fresh: a frame stamped exactly
    // the window ago passes the freshness check and must still meet its entry.
    std::erase_if(seen_, [&](const auto& entry) { return entry.second < now; });
    if (seen_.count(header.requestId)) refuse(TransportError::replay);
    if (seen_.size() >= kMaxReplayEntries) refuse(TransportError::capacity);
    // Kept until the later of now and the stamp, plus the window: a frame stamped ahead cannot be
    // accepted twice while its stamp is still fresh.
    seen_[header.requestId] = std::max(now, *sent) + kFreshnessMillis;
    return header;
}

// ---- Lease install and revoke ----

CapabilityLeaseTransport::Reply CapabilityLeaseTransport::receive(std::string_view message,
                                                                  const std::string& sessionId) {
    std::lock_guard guard(lock_);
    const Header header = validateEnvelope(message, sessionId, {kInstall, kRevoke});
    return receiveLease(message, header);
}

CapabilityLeaseTransport::Reply CapabilityLeaseTransport::receiveLease(std::string_view message,
                                                                       const Header& header) {
    const bool install = header.type == kInstall;
    const core::json::Document document = parse(message);
    std::optional<CapabilityLeaseInstall> installRequest;
    std::string claimId;
    std::string epoch;
    if (install) {
        installRequest = readPayload<CapabilityLeaseInstall>(document.root());
        claimId = installRequest->claimId;
        epoch = installRequest->deviceEpoch;
    } else {
        const Revoke revoke = readPayload<Revoke>(document.root());
        claimId = revoke.claimId;
        epoch = revoke.deviceEpoch;
    }
    if (claimId.empty() || claimId.size() > kMaxClaimIdBytes) refuse(TransportError::invalidEnvelope);

    CapabilityLeaseAcknowledgment ack;
    ack.kind = install ? "install" : "revoke";
    ack.claimId = claimId;
    ack.deviceEpoch = deviceEpoch_;
    try {
        if (epoch != deviceEpoch_) throw CapabilityLeaseFailure(CapabilityLeaseError::wrongDevice);
        if (install) {
            ack.installed = authority_->install(*installRequest);
        } else {
            authority_->revoke(claimId);
        }
        ack.success = true;
    } catch (...) {
        ack.success = false;
        ack.installed.reset();
        ack.errorCode = std::string(acknowledgmentCode(std::current_exception()));
    }
    return Reply{header.requestId, std::move(ack)};
}

// ---- Operation query ----

CapabilityLeaseTransport::OperationResponse CapabilityLeaseTransport::receiveOperationQuery(
    std::string_view message, const std::string& sessionId) {
    std::lock_guard guard(lock_);
    const Header header = validateEnvelope(message, sessionId, {kQuery});
    const core::json::Document document = parse(message);
    checkExactShape(document.root(), false);
    const OperationQuery query = readPayload<OperationQuery>(document.root());
    query.binding.validate();

    OperationReply reply{deviceEpoch_, query.binding, "denied", std::nullopt};
    if (query.deviceEpoch == deviceEpoch_) {
        try {
            reply.receipt = authority_->queryOperationReceipt(query.binding, deviceEpoch_);
            reply.status = reply.receipt ? "found" : "missing";
        } catch (const CapabilityLeaseFailure& e) {
            reply.status = e.error() == CapabilityLeaseError::persistenceFailed ? "unavailable" : "denied";
        } catch (const NativeOperationFailure& e) {
            reply.status = e.error() == NativeOperationError::storageUnavailable ? "unavailable" : "denied";
        } catch (...) {
            reply.status = "denied";
        }
    }
    return OperationResponse{header.requestId, std::move(reply)};
}

// ---- Operation execute ----

std::pair<std::string, NativeOperationExecute> CapabilityLeaseTransport::decodeOperationExecute(
    std::string_view message, const std::string& sessionId) {
    std::lock_guard guard(lock_);
    const Header header = validateEnvelope(message, sessionId, {kExecute});
    const core::json::Document document = parse(message);
    checkExactShape(document.root(), true);
    NativeOperationExecute request = readPayload<NativeOperationExecute>(document.root());
    request.binding.validate();
    return {header.requestId, std::move(request)};
}

std::string CapabilityLeaseTransport::executionFailureStatus(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const NativeOperationFailure& e) {
        if (e.error() == NativeOperationError::storageUnavailable || e.error() == NativeOperationError::outcomeUncertain) {
            return "unavailable";
        }
    } catch (const CapabilityLeaseFailure& e) {
        if (e.error() == CapabilityLeaseError::persistenceFailed) return "unavailable";
    } catch (...) {
    }
    return "denied";
}

CapabilityLeaseTransport::OperationResponse CapabilityLeaseTransport::receiveOperationExecute(
    std::string_view message, const std::string& sessionId, const ExecutionStep& step) {
    auto [requestId, request] = decodeOperationExecute(message, sessionId);
    OperationReply reply{deviceEpoch_, request.binding, "denied", std::nullopt};
    if (request.deviceEpoch == deviceEpoch_) {
        // The step carries nothing out: every outcome is a refusal turned into a status.
        try {
            if (step) step(request.binding);
            throw storage::NativeDispatchFailure(storage::NativeDispatchError::enforcementNotReady);
        } catch (...) {
            reply.status = executionFailureStatus(std::current_exception());
        }
    }
    return OperationResponse{std::move(requestId), std::move(reply)};
}

// ---- Power withdrawal ----

CapabilityLeaseTransport::PowerWithdrawalResponse CapabilityLeaseTransport::receivePowerWithdrawal(
    std::string_view message, const std::string& sessionId) {
    std::lock_guard guard(lock_);
    const Header header = validateEnvelope(message, sessionId, {kWithdrawal});
    const core::json::Document document = parse(message);
    checkExactShape(document.root(), false);
    const OperationQuery request = readPayload<OperationQuery>(document.root());
    request.binding.validate();
    if (request.binding.action != "keep-awake:set") refuse(TransportError::invalidEnvelope);

    PowerWithdrawalAcknowledgment ack{deviceEpoch_, request.binding, "denied"};
    if (request.deviceEpoch == deviceEpoch_) {
        if (!withdrawPower_) {
            ack.status = "unavailable";
        } else {
            try {
                withdrawPower_(request.binding);
                ack.status = "withdrawn";
            } catch (const NativeOperationFailure& e) {
                ack.status = e.error() == NativeOperationError::identityConflict ? "denied" : "unavailable";
            } catch (const CapabilityLeaseFailure& e) {
                ack.status = e.error() == CapabilityLeaseError::staleGeneration ? "denied" : "unavailable";
            } catch (...) {
                ack.status = "unavailable";
            }
        }
    }
    return PowerWithdrawalResponse{header.requestId, std::move(ack)};
}

}  // namespace vantorel::authority
