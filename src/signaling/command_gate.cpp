#include "signaling/command_gate.h"

#include <algorithm>
#include <array>

#include "core/clock.h"
#include "core/iso8601.h"
#include "core/log.h"

namespace vantorel::signaling {

using protocol::MessageType;

namespace {

constexpr std::array kExempt{MessageType::sessionCreated, MessageType::webrtcOffer, MessageType::webrtcIceCandidate,
                             MessageType::controllerChanged, MessageType::userSettingsUpdated};

void reject(std::string_view why) { core::log("Signaling", std::string("🚫 Command rejected: ") + std::string(why)); }

std::optional<std::string_view> stringMember(const core::json::Value& frame, std::string_view name) {
    const auto value = frame.find(name);
    if (!value || !value->isString()) return std::nullopt;
    return value->string();
}

}  // namespace

CommandFields CommandFields::of(const core::json::Value& frame) {
    CommandFields fields;
    fields.requestId = stringMember(frame, "requestId");
    fields.sourceRole = stringMember(frame, "sourceRole");
    if (const auto timestamp = frame.find("timestamp")) {
        fields.timestamp =
            timestamp->isString() ? CommandTimestamp::of(timestamp->string()) : CommandTimestamp::notText();
    }
    return fields;
}

CommandGate::CommandGate(const core::Clock& clock) : clock_(clock) {}

bool CommandGate::isExempt(MessageType type) {
    return std::find(kExempt.begin(), kExempt.end(), type) != kExempt.end();
}

std::span<const MessageType> CommandGate::exemptMessageTypes() { return kExempt; }

bool CommandGate::isValidCommand(const protocol::AnyMessage& message, const CommandFields& fields,
                                 const std::optional<std::string>& activeSessionId) {
    // Our own messages echoed back are never commands.
    if (fields.sourceRole == protocol::wireName(protocol::SourceRole::agent)) {
        reject("sent by an agent");
        return false;
    }

    if (!activeSessionId || activeSessionId->empty()) {
        reject("no active session");
        return false;
    }
    if (message.sessionId != *activeSessionId) {
        reject("session mismatch (got " + std::string(message.sessionId) + ", active " + *activeSessionId + ")");
        return false;
    }

    const std::int64_t nowWall = clock_.wallMillis();
    std::int64_t aheadMillis = 0;
    if (fields.timestamp.form == CommandTimestamp::Form::notText) {
        reject("unparsable timestamp");
        return false;
    }
    if (fields.timestamp.form == CommandTimestamp::Form::text) {
        const auto sent = core::parseIso8601(fields.timestamp.text);
        if (!sent) {
            reject("unparsable timestamp");
            return false;
        }
        // Both lie within years 0000-9999, so the difference cannot overflow.
        const std::int64_t age = *sent - nowWall;
        const std::int64_t distance = age < 0 ? -age : age;
        if (distance > kReplayWindowMillis) {
            reject("stale timestamp (age " + std::to_string(distance / 1000) + "s > " +
                   std::to_string(kReplayWindowMillis / 1000) + "s)");
            return false;
        }
        aheadMillis = std::max<std::int64_t>(age, 0);
    }

    if (!fields.requestId) return true;
    const std::int64_t nowUptime = clock_.uptimeMillis();
    expire(nowUptime);
    // Remembered while a copy could still pass the freshness check: until max(arrival, timestamp) + 60 s.
    const std::int64_t deadline = nowUptime + aheadMillis + kReplayWindowMillis;
    const auto [entry, inserted] = seen_.try_emplace(std::string(*fields.requestId), deadline);
    if (!inserted) {
        reject("duplicate requestId " + entry->first);
        return false;
    }
    const Expiry expiry{deadline, &entry->first};
    if (inOrder_.empty() || inOrder_.back().deadline <= deadline) {
        inOrder_.push_back(expiry);
    } else {
        outOfOrder_.push_back(expiry);
        std::push_heap(outOfOrder_.begin(), outOfOrder_.end(), ExpiryLater{});
    }
    return true;
}

bool CommandGate::admits(const protocol::InboundFrame& frame, const std::optional<std::string>& activeSessionId) {
    const CommandFields fields = CommandFields::of(frame.root());
    if (isExempt(frame.message().type)) {
        if (fields.sourceRole == protocol::wireName(protocol::SourceRole::agent)) {
            reject("sent by an agent");
            return false;
        }
        return true;
    }
    return isValidCommand(frame.message(), fields, activeSessionId);
}

std::size_t CommandGate::rememberedCount() {
    expire(clock_.uptimeMillis());
    return seen_.size();
}

std::size_t CommandGate::forgetExpired() {
    const std::size_t forgotten = expire(clock_.uptimeMillis());
    if (seen_.empty() && forgotten > 0) {
        // The bucket array and the queues keep the size of the largest burst until they are remade.
        std::unordered_map<std::string, std::int64_t>().swap(seen_);
        std::deque<Expiry>().swap(inOrder_);
        std::vector<Expiry>().swap(outOfOrder_);
    }
    return forgotten;
}

std::size_t CommandGate::expire(std::int64_t now) {
    const std::size_t before = seen_.size();
    // Kept through its deadline itself: a copy exactly 60 s old still passes the freshness check.
    const auto forget = [this](const Expiry& expiry) {
        const auto it = seen_.find(*expiry.id);
        if (it != seen_.end()) seen_.erase(it);
    };
    while (!inOrder_.empty() && inOrder_.front().deadline < now) {
        forget(inOrder_.front());
        inOrder_.pop_front();
    }
    while (!outOfOrder_.empty() && outOfOrder_.front().deadline < now) {
        std::pop_heap(outOfOrder_.begin(), outOfOrder_.end(), ExpiryLater{});
        forget(outOfOrder_.back());
        outOfOrder_.pop_back();
    }
    return before - seen_.size();
}

}  // namespace vantorel::signaling
