#include "input/vm_human_session.h"

#include <cmath>

#include "core/digest.h"
#include "core/uuid.h"

namespace vantorel::input {
namespace {

constexpr std::int64_t kMaxRelayLifetimeMs = 300'000;
constexpr double kIssueSkewMs = 1'000.0;
constexpr double kMaxSessionAheadMs = 61'000.0;
constexpr std::size_t kUserTokenLength = 32;
constexpr std::size_t kCredentialLength = 28;
constexpr std::size_t kCredentialBytes = 20;

const core::Unexpected<NativeHumanInputError> kInvalid{NativeHumanInputError::invalid};

bool isBase64UrlChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// "<expiry seconds>:<32 base64url characters>", the seconds written without a leading zero.
bool usernameMatches(std::string_view username, std::int64_t expiresAt) {
    const std::string prefix = std::to_string(expiresAt / 1000) + ":";
    if (prefix.front() == '0' || username.substr(0, prefix.size()) != prefix) return false;
    const std::string_view token = username.substr(prefix.size());
    if (token.size() != kUserTokenLength) return false;
    for (char c : token) {
        if (!isBase64UrlChar(c)) return false;
    }
    return true;
}

// Standard base64 of exactly 20 bytes, in its one canonical spelling.
bool credentialMatches(std::string_view credential) {
    if (credential.size() != kCredentialLength) return false;
    const auto bytes = core::base64Decode(credential);
    return bytes && bytes->size() == kCredentialBytes && core::base64Encode(*bytes) == credential;
}

}  // namespace

std::vector<std::string> relayAddresses(std::string_view relayHost) {
    const std::string host(relayHost);
    return {"turn:" + host + ":3478?transport=udp", "turn:" + host + ":3478?transport=tcp",
            "turns:" + host + ":443?transport=tcp"};
}

core::Expected<void, NativeHumanInputError> validate(const protocol::NativeHumanRelayConfiguration& relay,
                                                     double nowMs, std::string_view relayHost) {
    if (!std::isfinite(nowMs)) return kInvalid;
    if (!core::isUuid(relay.attemptId)) return kInvalid;
    if (relay.issuedAt < 1 || relay.issuedAt > kMaxSafeInteger || relay.expiresAt > kMaxSafeInteger ||
        relay.issuedAt >= relay.expiresAt) {
        return kInvalid;
    }
    if (relay.expiresAt - relay.issuedAt > kMaxRelayLifetimeMs) return kInvalid;
    if (relay.expiresAt % 1000 != 0) return kInvalid;
    if (static_cast<double>(relay.issuedAt) > nowMs + kIssueSkewMs) return kInvalid;
    if (!(static_cast<double>(relay.expiresAt) > nowMs + kIssueSkewMs)) return kInvalid;
    if (relay.iceServers.size() != 1) return kInvalid;
    const auto& server = relay.iceServers.front();
    if (relayHost.empty() || server.urls != relayAddresses(relayHost)) return kInvalid;
    if (!usernameMatches(server.username, relay.expiresAt)) return kInvalid;
    if (!credentialMatches(server.credential)) return kInvalid;
    return {};
}

core::Expected<void, NativeHumanInputError> validate(const protocol::VmHumanSession& session, double nowMs,
                                                     std::string_view relayHost) {
    if (auto relay = validate(session.relay, nowMs, relayHost); !relay) return relay;
    const auto validUntil = static_cast<double>(session.validUntil);
    if (!core::isUuid(session.controllerId)) return kInvalid;
    if (!(validUntil > nowMs)) return kInvalid;
    if (session.validUntil > session.relay.expiresAt) return kInvalid;
    if (session.restartFrom && !core::isUuid(*session.restartFrom)) return kInvalid;
    if (validUntil > nowMs + kMaxSessionAheadMs) return kInvalid;
    return {};
}

bool continues(const protocol::VmHumanSession& offered, const protocol::VmHumanSession& current, bool restart,
               double nowMs, std::string_view relayHost) {
    if (!(static_cast<double>(current.validUntil) > nowMs)) return false;
    if (offered.controllerId != current.controllerId) return false;
    if (!validate(offered, nowMs, relayHost)) return false;
    if (restart) {
        return offered.restartFrom && *offered.restartFrom == current.relay.attemptId &&
               offered.relay.attemptId != current.relay.attemptId;
    }
    return !offered.restartFrom && offered.relay.attemptId == current.relay.attemptId;
}

}  // namespace vantorel::input
