#include "input/native_human_peer_gate.h"

#include "core/main_thread.h"

namespace vantorel::input {

NativeHumanPeerGate::NativeHumanPeerGate(std::shared_ptr<NativeHumanInputBindings> bindings, bool enabled,
                                         bool relayEnabled, const core::Clock& now)
    : bindings_(std::move(bindings)), enabled_(enabled), relayEnabled_(relayEnabled), now_(now) {}

NativeHumanPeerContext NativeHumanPeerGate::currentContext() const {
    // With a connection recorded the thread is checked first; the answer is the same.
    if (connection_ && !core::isMainThread()) fail(NativeHumanInputError::stale);
    fail(NativeHumanInputError::stale);
}

void NativeHumanPeerGate::invalidate() {
    valid_ = false;
    connection_.reset();
    active_.reset();
}

void NativeHumanPeerGate::connectionClosed(const void* connection) {
    if (!connection_ || connection_.get() != connection) return;
    connection_.reset();
    active_.reset();
}

}  // namespace vantorel::input
