#pragma once
// The lease-bound (protected) viewer's input binding: its reference and the reference's rules, the
// bind request and its acknowledgement, the path's error set, and the per-connection bindings that
// hold the binding in force, remember withdrawn ones and report binds, withdrawals and the
// connection's end.
//
// The path is closed: every bind is refused with `unavailable` before anything changes, so no
// binding is ever in force and an unbind can only answer `stale`, `denied`, `invalid` or
// `unavailable`. Main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.h"
#include "core/record_decl.h"
#include "protocol/input_payloads.h"

namespace vantorel::authority {
class CapabilityLeaseAuthority;
}

namespace vantorel::input {

enum class NativeHumanInputError : std::uint8_t { invalid, unavailable, denied, stale, sequence, capacity };
std::string_view toString(NativeHumanInputError error);
using NativeHumanInputFailure = core::NativeFailure<NativeHumanInputError>;
[[noreturn]] void fail(NativeHumanInputError error);

using protocol::NativeHumanInputReference;
using protocol::NativeHumanPeerContext;

inline constexpr std::int64_t kMaxSafeInteger = 9'007'199'254'740'991;  // 2^53 - 1

// Throws NativeHumanInputFailure(invalid) at the first rule the reference breaks, in the order
// deviceEpoch, controllerId, peerId, claimId, revision, holder, deviceId, channelTokenHash.
void validate(const NativeHumanInputReference& reference);
// "^[A-Za-z0-9_-]{1,128}$"
bool isDeviceIdText(std::string_view text);

// A request to bind a reference under a lease token. The token is a secret: never logged.
struct NativeHumanInputBind {
    NativeHumanInputReference reference;
    std::string leaseToken;
};

// The payload of "HUMAN_INPUT_ACK": `kind` "bind" or "unbind", `status` "withdrawn", "unavailable"
// or "denied", and the reference the request named.
struct NativeHumanInputAck {
    std::string kind;
    std::string status;
    NativeHumanInputReference reference;
    bool operator==(const NativeHumanInputAck&) const = default;
};
VT_RECORD(NativeHumanInputAck);

class NativeHumanInputBindings {
public:
    enum class Lane : std::uint8_t { realtime, reliable };
    using Callback = std::function<void(const NativeHumanInputReference& reference)>;
    using Invalidated = std::function<void()>;

    // Retired references kept at most; an unbind that would retire one more fails with capacity.
    static constexpr std::size_t kMaxRetired = 100'000;

    NativeHumanInputBindings(std::shared_ptr<authority::CapabilityLeaseAuthority> authority, std::string epoch,
                             std::string deviceId, bool enabled, Callback onBind, Callback onWithdraw,
                             Invalidated onInvalidate);
    NativeHumanInputBindings(const NativeHumanInputBindings&) = delete;
    NativeHumanInputBindings& operator=(const NativeHumanInputBindings&) = delete;

    const std::string& epoch() const { return epoch_; }
    const std::string& deviceId() const { return deviceId_; }
    bool enabled() const { return enabled_; }
    bool valid() const { return valid_; }
    // The reference of the binding in force; none is ever made.
    std::optional<NativeHumanInputReference> current() const;
    std::size_t retiredCount() const { return retired_.size(); }
    const std::map<Lane, std::int64_t>& sequences() const { return sequences_; }

    // Always unavailable: no binding is offered. Reads nothing, changes nothing.
    void bind(const NativeHumanInputBind& request);
    // Withdraws the binding in force when it is this reference, or acknowledges the repeated
    // withdrawal of the last one its controller retired; see the error cases in the source.
    void unbind(const NativeHumanInputReference& reference);
    // The connection's authority is withdrawn: nothing more is bound or unbound here. A failing
    // onInvalidate is logged ("[Input] Cleanup remains pending") and dropped.
    void invalidate();

    // Tests only: a binding in force and retired references, as a bind step would leave them.
    void setCurrentForTesting(const NativeHumanInputReference& reference, std::string leaseToken);
    void fillRetiredForTesting(std::size_t count);

private:
    struct Entry {
        NativeHumanInputReference reference;
        std::string leaseToken;
    };

    std::shared_ptr<authority::CapabilityLeaseAuthority> authority_;
    std::string epoch_;
    std::string deviceId_;
    bool enabled_ = false;
    std::optional<Entry> current_;
    std::map<std::string, NativeHumanInputReference> retired_;  // by the controller's UUID, upper case
    std::map<Lane, std::int64_t> sequences_;
    bool valid_ = true;
    Callback onBind_;
    Callback onWithdraw_;
    Invalidated onInvalidate_;
};

}  // namespace vantorel::input
