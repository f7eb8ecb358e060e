#include "account/native_device_credential_client.h"

#include <cmath>
#include <span>

#include "account/device_credential_protocol.h"
#include "account/native_device_signing_key.h"
#include "config/config.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/digest.h"

namespace vantorel::account {

namespace dc = device_credentials;

namespace {

using CredentialError = NativeDeviceCredentialError;
using Origin = DeviceCredentialFailure::Origin;
using core::json::Type;
using core::json::Value;

DeviceCredentialFailure failed(CredentialError error) { return DeviceCredentialFailure::of(error); }

bool hasExactKeys(const Value& object, std::span<const std::string_view> keys) {
    if (!object.isObject() || object.size() != keys.size()) return false;
    for (std::string_view key : keys)
        if (!object.find(key)) return false;
    return true;
}

// A JSON number (never a Boolean) in (now, now + window].
bool isExpiryWithin(const std::optional<Value>& value, int64_t now, int64_t window) {
    if (!value) return false;
    switch (value->type()) {
        case Type::unsignedInteger: {
            const uint64_t v = value->uint64();
            return v <= uint64_t(INT64_MAX) && int64_t(v) > now && int64_t(v) <= now + window;
        }
        case Type::integer: {
            const int64_t v = value->int64();
            return v > now && v <= now + window;
        }
        case Type::number: {
            const double v = value->number();
            return std::isfinite(v) && v > double(now) && v <= double(now + window);
        }
        default: return false;
    }
}

bool isStringEqual(const Value& object, std::string_view key, const std::string& expected) {
    const auto member = object.find(key);
    return member && member->isString() && member->string() == expected;
}

bool hasControlCharacters(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// A compact object of text members, in the order given.
std::optional<std::string> textObject(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
    core::json::Writer writer;
    writer.beginObject();
    for (const auto& [name, text] : members) {
        writer.key(name);
        writer.string(text);
    }
    writer.endObject();
    return std::move(writer).result();
}

constexpr std::string_view kChallengeKeys[] = {"nonce",   "expiresAt", "projectId",    "ownerId",
                                               "deviceId", "purpose",   "credentialId", "generation"};
constexpr std::string_view kEnrollKeys[] = {"projectId", "ownerId", "deviceId", "credentialId", "generation"};
constexpr std::string_view kConnectKeys[] = {"projectId",  "ownerId",     "deviceId", "credentialId",
                                             "generation", "deviceProof", "expiresAt"};
constexpr std::string_view kChallengeTop[] = {"challenge"};
constexpr std::string_view kCredentialTop[] = {"credential"};

// The member `name` of a checked object that is known to have it.
Value member(const Value& object, std::string_view name) { return *object.find(name); }

}  // namespace

// The private steps of one proof, in the order they build on each other.
struct NativeDeviceCredentialClient::Exchange {
    const NativeDeviceCredentialClient& client;
    std::shared_ptr<core::Cancellation> cancellation;

    bool cancelled() const { return cancellation && cancellation->isCancelled(); }

    static DeviceCredentialFailure unwritable() {
        return DeviceCredentialFailure::from(Origin::parser, 0, "request not serialisable");
    }

    QCoro::Task<DeviceCredentialResult<core::json::Document>> post(std::string_view operation, const std::string& token,
                                                                   std::string body) {
        if (cancelled()) co_return core::unexpected(DeviceCredentialFailure::from(Origin::cancelled, 0, {}));
        QUrl url = client.baseURL_;
        url.setPath(QStringLiteral("/") + QString::fromUtf8(dc::kPathPrefix.data(), qsizetype(dc::kPathPrefix.size())) +
                    QString::fromUtf8(operation.data(), qsizetype(operation.size())));
        auto answer = co_await client.transport_.post(url, token, std::move(body), cancellation);
        if (!answer) co_return core::unexpected(answer.error());
        if (cancelled()) co_return core::unexpected(DeviceCredentialFailure::from(Origin::cancelled, 0, {}));

        // Text that is not JSON, or a bare value, is the parser's error; a list (or a name given
        // twice) is well-formed but not an answer of ours.
        if (answer.value().empty())
            co_return core::unexpected(DeviceCredentialFailure::from(Origin::parser, 0, "empty answer"));
        auto parsed = core::json::parseObject(answer.value(), kAnswerLimits);
        if (!parsed) {
            if (parsed.error() == core::json::ParseFailure::malformed)
                co_return core::unexpected(DeviceCredentialFailure::from(Origin::parser, 0, "answer is not JSON"));
            co_return core::unexpected(failed(CredentialError::invalidResponse));
        }
        co_return std::move(parsed.value());
    }

    // An integer in 1 ... 2^53 - 1; a number written with a fraction or an exponent counts when
    // it is whole.
    static std::optional<int64_t> generation(const Value& object) {
        const auto found = object.find("generation");
        if (!found) return std::nullopt;
        int64_t value;
        switch (found->type()) {
            case Type::integer: value = found->int64(); break;
            case Type::number: {
                const double v = found->number();
                if (!std::isfinite(v) || v != std::floor(v) || v < 1 || v > double(dc::kMaxGeneration))
                    return std::nullopt;
                value = int64_t(v);
                break;
            }
            default: return std::nullopt;  // above the signed range, or not a number
        }
        if (value < 1 || value > dc::kMaxGeneration) return std::nullopt;
        return value;
    }

    bool identity(const Value& object, const std::string& ownerId, const std::string& deviceId,
                  const std::string& credentialId) const {
        return isStringEqual(object, "projectId", client.projectId_) && isStringEqual(object, "ownerId", ownerId) &&
               isStringEqual(object, "deviceId", deviceId) && isStringEqual(object, "credentialId", credentialId) &&
               generation(object).has_value();
    }

    // The finish answer, whose "credential" passed every check.
    QCoro::Task<DeviceCredentialResult<core::json::Document>> signedPass(std::string purpose, const std::string& ownerId,
                                                                         const std::string& deviceId,
                                                                         const std::string& token,
                                                                         const NativeDeviceSigningKey& key) {
        const std::string credentialId = key.credentialId();
        const std::string publicKey = core::base64UrlEncode(key.publicKey());
        auto challengeBody = textObject({{"deviceId", deviceId}, {"publicKey", publicKey}, {"purpose", purpose}});
        if (!challengeBody) co_return core::unexpected(unwritable());
        auto answer = co_await post(dc::kChallengeOperation, token, std::move(*challengeBody));
        if (!answer) co_return core::unexpected(answer.error());

        const Value top = answer.value().root();
        if (!hasExactKeys(top, kChallengeTop)) co_return core::unexpected(failed(CredentialError::invalidResponse));
        const Value challenge = member(top, "challenge");
        if (!challenge.isObject() || !hasExactKeys(challenge, kChallengeKeys) ||
            !identity(challenge, ownerId, deviceId, credentialId) || !isStringEqual(challenge, "purpose", purpose) ||
            !member(challenge, "nonce").isString() ||
            !isExpiryWithin(challenge.find("expiresAt"), client.clock_->wallMillis(), dc::kMaxNonceLifetimeMillis))
            co_return core::unexpected(failed(CredentialError::invalidResponse));
        const auto challengeGeneration = generation(challenge);
        const std::string nonce(member(challenge, "nonce").string());

        auto signature = key.sign(nonce);
        if (!signature) co_return core::unexpected(signature.error());

        auto finishBody = textObject({{"deviceId", deviceId}, {"nonce", nonce}, {"signature", signature.value()}});
        if (!finishBody) co_return core::unexpected(unwritable());
        auto finished = co_await post(dc::kFinishOperation, token, std::move(*finishBody));
        if (!finished) co_return core::unexpected(finished.error());

        const Value result = finished.value().root();
        if (!hasExactKeys(result, kCredentialTop)) co_return core::unexpected(failed(CredentialError::invalidResponse));
        const Value credential = member(result, "credential");
        if (!credential.isObject() || !identity(credential, ownerId, deviceId, credentialId) ||
            generation(credential) != challengeGeneration ||
            !hasExactKeys(credential, purpose == dc::kPurposeEnroll ? std::span<const std::string_view>(kEnrollKeys)
                                                                     : std::span<const std::string_view>(kConnectKeys)))
            co_return core::unexpected(failed(CredentialError::invalidResponse));
        co_return std::move(finished.value());
    }
};

NativeDeviceCredentialClient::NativeDeviceCredentialClient(QUrl baseURL, std::string projectId,
                                                           std::shared_ptr<HttpClient> http, const core::Clock& clock)
    : baseURL_(std::move(baseURL)), projectId_(std::move(projectId)), transport_(std::move(http)), clock_(&clock) {}

DeviceCredentialResult<NativeDeviceCredentialClient> NativeDeviceCredentialClient::create(
    const std::string& url, const std::string& projectId, bool allowLoopback, std::shared_ptr<HttpClient> http,
    const core::Clock& clock) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    const QString host = parsed.host();
    const QString scheme = parsed.scheme();
    const QString path = parsed.path();
    const bool loopbackHost = host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") ||
                              host == QLatin1String("::1");
    const bool ok = !url.empty() && parsed.isValid() && !host.isEmpty() && parsed.userInfo().isEmpty() &&
                    !parsed.hasQuery() && !parsed.hasFragment() &&
                    (path.isEmpty() || path == QLatin1String("/")) && !projectId.empty() && http &&
                    (scheme == QLatin1String("https") ||
                     (allowLoopback && scheme == QLatin1String("http") && loopbackHost));
    if (!ok) return core::unexpected(failed(CredentialError::invalidIdentity));
    return NativeDeviceCredentialClient(parsed, projectId, std::move(http), clock);
}

DeviceCredentialResult<NativeDeviceCredentialClient> NativeDeviceCredentialClient::fromConfiguration(
    const config::Config& config, std::shared_ptr<HttpClient> http, const core::Clock& clock) {
    return create(config.controlPlaneURL(), config.firebaseProjectId(), config.isLocal(), std::move(http), clock);
}

QCoro::Task<DeviceCredentialResult<std::string>> NativeDeviceCredentialClient::proof(
    std::string ownerId, std::string deviceId, std::string token, const NativeDeviceSigningKey& key,
    std::shared_ptr<core::Cancellation> cancellation) const {
    // A token with control characters could split the Authorization header.
    if (ownerId.empty() || token.empty() || token.size() > dc::kMaxTokenBytes || hasControlCharacters(token))
        co_return core::unexpected(failed(CredentialError::invalidIdentity));

    Exchange exchange{*this, std::move(cancellation)};
    auto enrolled = co_await exchange.signedPass(std::string(dc::kPurposeEnroll), ownerId, deviceId, token, key);
    if (!enrolled) co_return core::unexpected(enrolled.error());
    auto connected = co_await exchange.signedPass(std::string(dc::kPurposeConnect), ownerId, deviceId, token, key);
    if (!connected) co_return core::unexpected(connected.error());

    const Value credential = member(connected.value().root(), "credential");
    if (Exchange::generation(credential) != Exchange::generation(member(enrolled.value().root(), "credential")))
        co_return core::unexpected(failed(CredentialError::invalidResponse));
    const Value proofValue = member(credential, "deviceProof");
    if (!proofValue.isString() || !dc::isBase64Url43(proofValue.string()) ||
        !isExpiryWithin(credential.find("expiresAt"), clock_->wallMillis(), dc::kMaxProofLifetimeMillis))
        co_return core::unexpected(failed(CredentialError::invalidResponse));
    co_return std::string(proofValue.string());
}

}  // namespace vantorel::account
