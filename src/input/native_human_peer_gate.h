#pragma once
// The per-connection holder of the admitted lease-bound viewer peer. Nobody is admitted: the
// signalling service refuses every peer offer and candidate, so `active`, `connection` and `seen`
// stay empty and currentContext() always fails with stale. The protected capture and desktop
// command paths ask it (through signalling) and are refused in turn. Main thread.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/clock.h"
#include "input/native_human_input.h"

namespace vantorel::input {

class NativeHumanPeerGate {
public:
    NativeHumanPeerGate(std::shared_ptr<NativeHumanInputBindings> bindings, bool enabled, bool relayEnabled,
                        const core::Clock& now);
    NativeHumanPeerGate(const NativeHumanPeerGate&) = delete;
    NativeHumanPeerGate& operator=(const NativeHumanPeerGate&) = delete;

    const std::shared_ptr<NativeHumanInputBindings>& bindings() const { return bindings_; }
    bool enabled() const { return enabled_; }
    bool relayEnabled() const { return relayEnabled_; }
    bool valid() const { return valid_; }
    const std::optional<NativeHumanPeerContext>& active() const { return active_; }
    bool hasConnection() const { return connection_ != nullptr; }

    // The admitted peer's context; throws NativeHumanInputFailure(stale): none is ever admitted.
    NativeHumanPeerContext currentContext() const;

    // The connection's authority is withdrawn: no longer valid, nothing active.
    void invalidate();
    // The media session closed a peer connection: forgets it when it is the gate's.
    void connectionClosed(const void* connection);

private:
    std::shared_ptr<NativeHumanInputBindings> bindings_;
    bool enabled_ = false;
    bool relayEnabled_ = false;
    const core::Clock& now_;
    std::optional<NativeHumanPeerContext> active_;
    std::shared_ptr<void> connection_;
    std::set<std::string> seen_;
    bool valid_ = true;
};

}  // namespace vantorel::input
