#pragma once
// The session, freshness and replay checks that an ordinary inbound command passes before it is
// handled. In order, the first refusal ending the check (each logs one line):
//   - a message sent by an agent is dropped;
//   - while no session is held only the exempt types pass; with one, the message must name it;
//   - a timestamp, when present, must be text in either ISO-8601 form (whole or fractional seconds,
//     "Z" or an offset) within 60 s of the wall clock either way;
//   - a request id, when present, must not be one accepted before and still remembered.
// Each accepted request id is remembered on its own until max(arrival, timestamp) + 60 s, the time
// its command could still pass the freshness check; that deadline is turned into one on the uptime
// clock at arrival, so changing the date neither shortens nor stretches it. Every entry lives at
// most 120 s, and expired ones are dropped one by one, oldest deadline first. Main thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/envelope.h"

namespace vantorel::core {
class Clock;
}

namespace vantorel::signaling {

// The frame's top-level "timestamp" member: absent, text, or present in another JSON type.
struct CommandTimestamp {
    enum class Form : std::uint8_t { absent, text, notText };
    Form form = Form::absent;
    std::string_view text;

    static CommandTimestamp absent() { return {}; }
    static CommandTimestamp of(std::string_view text) { return {Form::text, text}; }
    static CommandTimestamp notText() { return {Form::notText, {}}; }
};

// The top-level members the checks read, viewing into the frame (or the caller's strings).
struct CommandFields {
    std::optional<std::string_view> requestId;  // when a JSON string; otherwise treated as absent
    CommandTimestamp timestamp;
    std::optional<std::string_view> sourceRole;  // when a JSON string

    static CommandFields of(const core::json::Value& frame);
};

class CommandGate {
public:
    static constexpr std::int64_t kReplayWindowMillis = 60'000;

    explicit CommandGate(const core::Clock& clock);

    // SESSION_CREATED, WEBRTC_OFFER, WEBRTC_ICE_CANDIDATE, CONTROLLER_CHANGED and USER_SETTINGS_UPDATED:
    // routed without the session, freshness and replay checks.
    static bool isExempt(protocol::MessageType type);
    static std::span<const protocol::MessageType> exemptMessageTypes();

    // The checks for one command; `activeSessionId` is the session the connection holds (none or
    // empty: none). An accepted request id is remembered before this returns true.
    bool isValidCommand(const protocol::AnyMessage& message, const CommandFields& fields,
                        const std::optional<std::string>& activeSessionId);

    // Routing's form for a whole frame: a frame sent by an agent is dropped, the exempt types pass
    // without further checks (their ids are not remembered), every other type goes through
    // isValidCommand.
    bool admits(const protocol::InboundFrame& frame, const std::optional<std::string>& activeSessionId);

    // Request ids remembered now (after dropping the expired ones).
    std::size_t rememberedCount();
    // Drops the expired ids now, without waiting for the next command; answers how many went.
    // Once none is left, the tables a burst grew are given back too.
    std::size_t forgetExpired();

private:
    struct Expiry {
        std::int64_t deadline;  // uptime milliseconds
        const std::string* id;  // the key inside seen_, stable while it is there
    };
    struct ExpiryLater {
        bool operator()(const Expiry& a, const Expiry& b) const { return a.deadline > b.deadline; }
    };

    std::size_t expire(std::int64_t now);

    const core::Clock& clock_;
    // Request id to its deadline; the standard hash keeps each node's hash code, so a bucket walk
    // compares codes instead of hashing every key it passes.
    std::unordered_map<std::string, std::int64_t> seen_;
    // Deadlines in order: most arrive in order (uptime plus a constant window), so they queue in
    // arrival order; one earlier than the queue's last goes to a min-heap instead.
    std::deque<Expiry> inOrder_;
    std::vector<Expiry> outOfOrder_;
};

}  // namespace vantorel::signaling
