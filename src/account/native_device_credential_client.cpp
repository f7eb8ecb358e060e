#include "account/native_device_credential_client.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "account/device_credential_protocol.h"
#include "account/device_credential_transport.h"
#include "account/native_device_signing_key.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/digest.h"
#include "core/strict_json.h"

namespace vantorel::account {

using json = nlohmann::json;
namespace dc = device_credentials;

namespace {

using E = NativeDeviceCredentialError;
using Origin = DeviceCredentialFailure::Origin;

DeviceCredentialFailure failed(E error) { return DeviceCredentialFailure::of(error); }

bool hasExactKeys(const json& object, const std::set<std::string>& keys) {
    if (!object.is_object() || object.size() != keys.size()) return false;
    for (const auto& key : keys)
        if (!object.contains(key)) return false;
    return true;
}

// A JSON number (never a Boolean) in (now, now + window].
bool isExpiryWithin(const json& value, int64_t now, int64_t window) {
    if (!value.is_number()) return false;
    if (value.is_number_unsigned()) {
        const uint64_t v = value.get<uint64_t>();
        return v <= uint64_t(INT64_MAX) && int64_t(v) > now && int64_t(v) <= now + window;
    }
    if (value.is_number_integer()) {
        const int64_t v = value.get<int64_t>();
        return v > now && v <= now + window;
    }
    const double v = value.get<double>();
    return std::isfinite(v) && v > double(now) && v <= double(now + window);
}

bool isStringEqual(const json& object, const char* key, const std::string& expected) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

bool hasControlCharacters(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

const std::set<std::string> kChallengeKeys = {"nonce",   "expiresAt", "projectId",    "ownerId",
                                              "deviceId", "purpose",   "credentialId", "generation"};
const std::set<std::string> kEnrollKeys = {"projectId", "ownerId", "deviceId", "credentialId", "generation"};
const std::set<std::string> kConnectKeys = {"projectId",  "ownerId",    "deviceId", "credentialId",
                                            "generation", "deviceProof", "expiresAt"};

}  // namespace

// The private steps of one proof, in the order they build on each other.
struct NativeDeviceCredentialClient::Exchange {
    const NativeDeviceCredentialClient& client;
    std::shared_ptr<Cancellation> cancellation;

    bool cancelled() const { return cancellation && cancellation->isCancelled(); }

    QCoro::Task<DeviceCredentialResult<json>> post(std::string_view operation, const std::string& token,
                                                   const json& body) {
        if (cancelled()) co_return core::unexpected(DeviceCredentialFailure::from(Origin::cancelled, 0, {}));
        std::string bytes;
        try {
            bytes = body.dump();
        } catch (const json::exception& e) {
            co_return core::unexpected(DeviceCredentialFailure::from(Origin::parser, e.id, "request not serialisable"));
        }
        QUrl url = client.baseURL_;
        url.setPath(QStringLiteral("/") + QString::fromUtf8(dc::kPathPrefix.data(), qsizetype(dc::kPathPrefix.size())) +
                    QString::fromUtf8(operation.data(), qsizetype(operation.size())));
        auto answer = co_await client.transport_->post(url, token, std::move(bytes), cancellation);
        if (!answer) co_return core::unexpected(answer.error());
        if (cancelled()) co_return core::unexpected(DeviceCredentialFailure::from(Origin::cancelled, 0, {}));

        // Text that is not JSON, or a bare value, is the parser's error; a list (or a name given
        // twice) is well-formed but not an answer of ours.
        if (answer.value().empty())
            co_return core::unexpected(DeviceCredentialFailure::from(Origin::parser, 0, "empty answer"));
        auto parsed = core::NativeRemoteInput::validatedObject(answer.value());
        if (!parsed) {
            if (parsed.error() == core::NativeRemoteInput::Failure::malformed)
                co_return core::unexpected(DeviceCredentialFailure::from(Origin::parser, 0, "answer is not JSON"));
            co_return core::unexpected(failed(E::invalidResponse));
        }
        co_return std::move(parsed.value());
    }

    static std::optional<int64_t> generation(const json& object) {
        auto it = object.find("generation");
        if (it == object.end() || !it->is_number()) return std::nullopt;
        int64_t value;
        if (it->is_number_unsigned()) {
            const uint64_t v = it->get<uint64_t>();
            if (v > uint64_t(dc::kMaxGeneration)) return std::nullopt;
            value = int64_t(v);
        } else if (it->is_number_integer()) {
            value = it->get<int64_t>();
        } else {
            const double v = it->get<double>();
            if (!std::isfinite(v) || v != std::floor(v) || v < 1 || v > double(dc::kMaxGeneration)) return std::nullopt;
            value = int64_t(v);
        }
        if (value < 1 || value > dc::kMaxGeneration) return std::nullopt;
        return value;
    }

    bool identity(const json& object, const std::string& ownerId, const std::string& deviceId,
                  const std::string& credentialId) const {
        return isStringEqual(object, "projectId", client.projectId_) && isStringEqual(object, "ownerId", ownerId) &&
               isStringEqual(object, "deviceId", deviceId) && isStringEqual(object, "credentialId", credentialId) &&
               generation(object).has_value();
    }

    QCoro::Task<DeviceCredentialResult<json>> signedPass(std::string purpose, const std::string& ownerId,
                                                         const std::string& deviceId, const std::string& token,
                                                         const NativeDeviceSigningKey& key) {
        const std::string credentialId = key.credentialId();
        json challengeRequest = {
            {"deviceId", deviceId}, {"purpose", purpose}, {"publicKey", core::base64UrlEncode(key.publicKey())}};
        auto answer = co_await post(dc::kChallengeOperation, token, challengeRequest);
        if (!answer) co_return core::unexpected(answer.error());

        const json& top = answer.value();
        if (!hasExactKeys(top, {"challenge"})) co_return core::unexpected(failed(E::invalidResponse));
        const json& challenge = top["challenge"];
        if (!challenge.is_object() || !hasExactKeys(challenge, kChallengeKeys) ||
            !identity(challenge, ownerId, deviceId, credentialId) || !isStringEqual(challenge, "purpose", purpose) ||
            !challenge["nonce"].is_string() ||
            !isExpiryWithin(challenge["expiresAt"], client.clock_->wallMillis(), dc::kMaxNonceLifetimeMillis))
            co_return core::unexpected(failed(E::invalidResponse));
        const auto challengeGeneration = generation(challenge);
        const std::string nonce = challenge["nonce"].get<std::string>();

        auto signature = key.sign(nonce);
        if (!signature) co_return core::unexpected(signature.error());

        json finishRequest = {{"deviceId", deviceId}, {"nonce", nonce}, {"signature", signature.value()}};
        auto finished = co_await post(dc::kFinishOperation, token, finishRequest);
        if (!finished) co_return core::unexpected(finished.error());

        const json& result = finished.value();
        if (!hasExactKeys(result, {"credential"})) co_return core::unexpected(failed(E::invalidResponse));
        const json& credential = result["credential"];
        if (!credential.is_object() || !identity(credential, ownerId, deviceId, credentialId) ||
            generation(credential) != challengeGeneration ||
            !hasExactKeys(credential, purpose == dc::kPurposeEnroll ? kEnrollKeys : kConnectKeys))
            co_return core::unexpected(failed(E::invalidResponse));
        co_return credential;
    }
};

NativeDeviceCredentialClient::NativeDeviceCredentialClient(QUrl baseURL, std::string projectId,
                                                           std::shared_ptr<DeviceCredentialTransport> transport,
                                                           const core::Clock& clock)
    : baseURL_(std::move(baseURL)), projectId_(std::move(projectId)), transport_(std::move(transport)), clock_(&clock) {}

DeviceCredentialResult<NativeDeviceCredentialClient> NativeDeviceCredentialClient::create(
    const std::string& url, const std::string& projectId, bool allowLoopback,
    std::shared_ptr<DeviceCredentialTransport> transport, const core::Clock& clock) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    const QString host = parsed.host();
    const QString scheme = parsed.scheme();
    const QString path = parsed.path();
    const bool loopbackHost = host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") ||
                              host == QLatin1String("::1");
    const bool ok = !url.empty() && parsed.isValid() && !host.isEmpty() && parsed.userInfo().isEmpty() &&
                    !parsed.hasQuery() && !parsed.hasFragment() &&
                    (path.isEmpty() || path == QLatin1String("/")) && !projectId.empty() && transport &&
                    (scheme == QLatin1String("https") ||
                     (allowLoopback && scheme == QLatin1String("http") && loopbackHost));
    if (!ok) return core::unexpected(failed(E::invalidIdentity));
    return NativeDeviceCredentialClient(parsed, projectId, std::move(transport), clock);
}

DeviceCredentialResult<NativeDeviceCredentialClient> NativeDeviceCredentialClient::fromConfiguration(
    std::shared_ptr<DeviceCredentialTransport> transport, const core::Clock& clock) {
    return create(config::Config::controlPlaneURL(), config::Config::firebaseProjectId(), config::Config::isLocal(),
                  std::move(transport), clock);
}

QCoro::Task<DeviceCredentialResult<std::string>> NativeDeviceCredentialClient::proof(
    std::string ownerId, std::string deviceId, std::string token, const NativeDeviceSigningKey& key,
    std::shared_ptr<Cancellation> cancellation) const {
    // A token with control characters could split the Authorization header.
    if (ownerId.empty() || token.empty() || token.size() > dc::kMaxTokenBytes || hasControlCharacters(token))
        co_return core::unexpected(failed(E::invalidIdentity));

    Exchange exchange{*this, std::move(cancellation)};
    auto enrolled = co_await exchange.signedPass(std::string(dc::kPurposeEnroll), ownerId, deviceId, token, key);
    if (!enrolled) co_return core::unexpected(enrolled.error());
    auto connected = co_await exchange.signedPass(std::string(dc::kPurposeConnect), ownerId, deviceId, token, key);
    if (!connected) co_return core::unexpected(connected.error());

    const json& credential = connected.value();
    if (Exchange::generation(credential) != Exchange::generation(enrolled.value()))
        co_return core::unexpected(failed(E::invalidResponse));
    const json& proofValue = credential["deviceProof"];
    if (!proofValue.is_string() || !dc::isBase64Url43(proofValue.get_ref<const std::string&>()) ||
        !isExpiryWithin(credential["expiresAt"], clock_->wallMillis(), dc::kMaxProofLifetimeMillis))
        co_return core::unexpected(failed(E::invalidResponse));
    co_return proofValue.get<std::string>();
}

}  // namespace vantorel::account
