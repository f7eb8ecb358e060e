#pragma once
// The receiver of the control plane's "HUMAN_INPUT_BIND" and "HUMAN_INPUT_UNBIND": checks each
// envelope strictly on its own (exactly seven keys, this session, the server's role, this protocol
// version, a fresh time, an unseen request id), decodes the flat reference of its payload and asks
// the connection's bindings. A refused envelope throws and gets no reply; what the bindings answer
// becomes the acknowledgement's status. One per connection; main thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "input/native_human_input.h"
#include "protocol/envelope.h"

namespace vantorel::input {

class NativeHumanInputTransport {
public:
    struct Reply {
        std::string requestId;
        NativeHumanInputAck payload;
    };

    static constexpr std::int64_t kFreshnessMillis = 60'000;
    static constexpr std::size_t kMaxSeen = 1'024;
    static constexpr std::size_t kMaxRequestIdBytes = protocol::kMaxRequestIdBytes;

    NativeHumanInputTransport(std::shared_ptr<NativeHumanInputBindings> bindings, std::string epoch,
                              std::string version, const core::Clock& now);
    NativeHumanInputTransport(const NativeHumanInputTransport&) = delete;
    NativeHumanInputTransport& operator=(const NativeHumanInputTransport&) = delete;

    const std::shared_ptr<NativeHumanInputBindings>& bindings() const { return bindings_; }
    std::size_t seenCount() const { return seen_.size(); }

    // Throws NativeHumanInputFailure (invalid, stale, capacity, denied) or the strict reader's
    // failure when the envelope is refused.
    Reply receive(std::string_view message, const std::string& sessionId);

private:
    std::shared_ptr<NativeHumanInputBindings> bindings_;
    std::string epoch_;
    std::string version_;
    const core::Clock& now_;
    std::map<std::string, std::int64_t> seen_;  // request id → remembered until (wall milliseconds)
};

}  // namespace vantorel::input
