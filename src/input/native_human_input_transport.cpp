#include "input/native_human_input_transport.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/iso8601.h"
#include "core/json.h"
#include "core/main_thread.h"
#include "core/record.h"
#include "core/strict_json.h"

namespace vantorel::input {

namespace {

constexpr std::string_view kBind = "HUMAN_INPUT_BIND";
constexpr std::string_view kUnbind = "HUMAN_INPUT_UNBIND";
constexpr std::array<std::string_view, 7> kEnvelopeKeys = {"type",       "sessionId", "timestamp", "protocolVersion",
                                                           "sourceRole", "requestId", "payload"};
constexpr std::array<std::string_view, 8> kReferenceKeys = {"deviceEpoch", "controllerId", "peerId",   "claimId",
                                                            "revision",    "holder",       "deviceId", "channelTokenHash"};

// Exactly the given member names (the strict reader already refused duplicates).
template <std::size_t N>
bool hasExactly(const core::json::Value& object, const std::array<std::string_view, N>& keys,
                std::optional<std::string_view> extra = std::nullopt) {
    if (!object.isObject() || object.size() != N + (extra ? 1 : 0)) return false;
    for (const core::json::Member member : object.members()) {
        const bool known = std::find(keys.begin(), keys.end(), member.name) != keys.end() ||
                           (extra && member.name == *extra);
        if (!known) return false;
    }
    return true;
}

std::optional<std::string_view> stringAt(const core::json::Value& object, std::string_view key) {
    const auto value = object.find(key);
    if (!value || !value->isString()) return std::nullopt;
    return value->string();
}

}  // namespace

NativeHumanInputTransport::NativeHumanInputTransport(std::shared_ptr<NativeHumanInputBindings> bindings,
                                                     std::string epoch, std::string version, const core::Clock& now)
    : bindings_(std::move(bindings)), epoch_(std::move(epoch)), version_(std::move(version)), now_(now) {}

NativeHumanInputTransport::Reply NativeHumanInputTransport::receive(std::string_view message,
                                                                    const std::string& sessionId) {
    using E = NativeHumanInputError;
    if (!core::isMainThread() || sessionId.empty()) fail(E::invalid);
    auto document = core::NativeRemoteInput::validatedObject(message);
    if (!document) throw core::NativeFailure<core::json::ParseFailure>(document.error());
    const core::json::Value root = document->root();
    if (!hasExactly(root, kEnvelopeKeys)) fail(E::invalid);

    const auto type = stringAt(root, "type");
    if (!type || (*type != kBind && *type != kUnbind)) fail(E::invalid);
    const bool isBind = *type == kBind;
    if (stringAt(root, "sessionId") != std::optional<std::string_view>(sessionId)) fail(E::invalid);
    if (stringAt(root, "sourceRole") != std::optional<std::string_view>("server")) fail(E::invalid);
    if (stringAt(root, "protocolVersion") != std::optional<std::string_view>(version_)) fail(E::invalid);
    const auto requestId = stringAt(root, "requestId");
    if (!requestId || requestId->empty() || requestId->size() > kMaxRequestIdBytes) fail(E::invalid);
    const auto timestamp = stringAt(root, "timestamp");
    if (!timestamp) fail(E::invalid);
    const auto payload = root.find("payload");
    if (!payload || !payload->isObject()) fail(E::invalid);

    auto sent = core::parseIso8601Millis(*timestamp);
    if (!sent) sent = core::parseIso8601Seconds(*timestamp);
    if (!sent) fail(E::stale);
    const std::int64_t now = now_.wallMillis();
    const __int128 difference = static_cast<__int128>(*sent) - now;
    if (difference > kFreshnessMillis || difference < -kFreshnessMillis) fail(E::stale);

    std::erase_if(seen_, [&](const auto& entry) { return entry.second <= now; });
    const std::string id(*requestId);
    if (seen_.count(id)) fail(E::stale);
    if (seen_.size() > kMaxSeen - 1) fail(E::capacity);
    // Remembered until the later of now and the stamp, plus the window: a request stamped ahead
    // is still fresh after a minute by the local clock and must still meet its entry.
    seen_[id] = std::max(now, *sent) + kFreshnessMillis;

    // From here on the request id is consumed, whatever happens.
    if (!hasExactly(*payload, kReferenceKeys, isBind ? std::optional<std::string_view>("leaseToken") : std::nullopt))
        fail(E::invalid);
    // The reference's fields stand flat in the payload; the lease token is left out of it.
    core::json::Writer writer;
    writer.beginObject();
    for (const core::json::Member member : payload->members()) {
        if (member.name == "leaseToken") continue;
        writer.key(member.name);
        writer.value(member.value);
    }
    writer.endObject();
    auto text = std::move(writer).result();
    if (!text) fail(E::invalid);
    auto reference = core::decodeRecordText<NativeHumanInputReference>(*text, core::NativeRemoteInput::kLimits);
    if (!reference) fail(E::invalid);
    validate(*reference);
    if (reference->deviceEpoch != epoch_) fail(E::denied);

    std::optional<E> error;
    try {
        if (isBind) {
            const auto token = stringAt(*payload, "leaseToken");
            if (!token) fail(E::invalid);
            bindings_->bind(NativeHumanInputBind{*reference, std::string(*token)});
        } else {
            bindings_->unbind(*reference);
        }
    } catch (const NativeHumanInputFailure& failure) {
        error = failure.error();
    } catch (const std::exception&) {
        error = E::denied;
    }
    std::string status = !error ? "withdrawn" : *error == E::unavailable ? "unavailable" : "denied";
    return Reply{id, NativeHumanInputAck{isBind ? "bind" : "unbind", std::move(status), std::move(*reference)}};
}

}  // namespace vantorel::input
