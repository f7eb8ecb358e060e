#pragma once
// The per-connection objects of the private human path (input bindings, peer gate, input
// transport), as the connection makes and withdraws them. The private path is closed: no viewer
// peer is ever admitted, no binding is ever made, and every envelope the transport receives is
// refused. The real objects replace these without changing the connection's side.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.h"
#include "media/native_human_capture.h"
#include "protocol/input_payloads.h"

namespace vantorel::authority {
class CapabilityLeaseAuthority;
}

namespace vantorel::signaling {

enum class NativeHumanInputError : std::uint8_t { unavailable, stale, invalidEnvelope };
std::string_view toString(NativeHumanInputError error);
using NativeHumanInputFailure = core::NativeFailure<NativeHumanInputError>;

// Protected capture's errors, and the admitted viewer peer (never made while the path is closed).
using media::NativeHumanCaptureError;
using media::NativeHumanCaptureFailure;
using protocol::NativeHumanPeerContext;

// A decoded signalled input frame; never made while the path is closed.
struct NativeHumanInputPacket {};

struct NativeHumanInputFrameAck {
    std::string reference;
    std::int64_t sequence = 0;
};

class NativeHumanInputBindings {
public:
    NativeHumanInputBindings(std::shared_ptr<authority::CapabilityLeaseAuthority> authority, std::string epoch,
                             std::string deviceId)
        : authority_(std::move(authority)), epoch_(std::move(epoch)), deviceId_(std::move(deviceId)) {}

    const std::string& epoch() const { return epoch_; }
    bool enabled() const { return false; }
    bool valid() const { return valid_; }
    // The reference of the current binding; none is ever made.
    const std::optional<std::string>& current() const { return current_; }
    void invalidate() {
        valid_ = false;
        current_.reset();
    }
    // Nothing to unbind while no binding exists.
    void unbind(const std::string& /*reference*/) { current_.reset(); }

private:
    std::shared_ptr<authority::CapabilityLeaseAuthority> authority_;
    std::string epoch_;
    std::string deviceId_;
    std::optional<std::string> current_;
    bool valid_ = true;
};

class NativeHumanPeerGate {
public:
    NativeHumanPeerGate(std::shared_ptr<NativeHumanInputBindings> bindings, bool relayEnabled)
        : bindings_(std::move(bindings)), relayEnabled_(relayEnabled) {}

    bool enabled() const { return false; }
    bool relayEnabled() const { return relayEnabled_; }
    bool valid() const { return valid_; }
    // No peer is admitted: always throws.
    NativeHumanPeerContext currentContext() const {
        throw NativeHumanInputFailure(valid_ ? NativeHumanInputError::unavailable : NativeHumanInputError::stale);
    }
    void invalidate() { valid_ = false; }

private:
    std::shared_ptr<NativeHumanInputBindings> bindings_;
    bool relayEnabled_ = false;
    bool valid_ = true;
};

class NativeHumanInputTransport {
public:
    struct Reply {
        std::string requestId;
        // The acknowledgement would be a NativeHumanInputAck; none is ever made.
    };

    NativeHumanInputTransport(std::shared_ptr<NativeHumanInputBindings> bindings, std::string epoch,
                              std::string version)
        : bindings_(std::move(bindings)), epoch_(std::move(epoch)), version_(std::move(version)) {}

    const std::shared_ptr<NativeHumanInputBindings>& bindings() const { return bindings_; }
    // "HUMAN_INPUT_BIND" and "HUMAN_INPUT_UNBIND": refused.
    Reply receive(std::string_view /*message*/, const std::string& /*sessionId*/) {
        throw NativeHumanInputFailure(NativeHumanInputError::unavailable);
    }

private:
    std::shared_ptr<NativeHumanInputBindings> bindings_;
    std::string epoch_;
    std::string version_;
};

}  // namespace vantorel::signaling
