#include "account/firestore_service.h"

#include <openssl/rand.h>

#include <QLocale>
#include <QUrl>
#include <utility>

#include "account/analytics_service.h"
#include "account/auth_service.h"
#include "account/device_identity.h"
#include "account/http_client.h"
#include "config/config.h"
#include "core/iso8601.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"

namespace vantorel::account {

namespace {

constexpr const char* kTag = "FirestoreService";

void logFirestore(const std::string& message) { core::log(kTag, message); }

// Hand-off tokens name their document, so they show up in addresses the network layer may
// quote in its errors and in the service's error bodies; such texts are logged without them.
std::string redacted(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "<token>");
    }
    return text;
}

// The first `count` characters (code points) of UTF-8 text.
std::string firstCharacters(const std::string& text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count) return text.substr(0, i);
    }
    return text;
}

HttpProfile requestProfile() {
    auto profile = HttpProfile::sharedSession(FirestoreService::kRequestTimeout);
    profile.maxResponseBytes = FirestoreService::kMaxResponseBytes;
    return profile;
}

// Fire and forget: the task frees itself once the answer is handed on.
QCoro::Task<> exchange(std::shared_ptr<HttpClient> http, HttpRequest request,
                       std::function<void(HttpResult)> answered) {
    auto result = co_await http->send(std::move(request));
    answered(std::move(result));
}

void fireRequest(std::shared_ptr<HttpClient> http, const std::string& method, const std::optional<std::string>& url,
                 const std::optional<std::string>& body, const std::string& bearerToken,
                 FirestoreService::WriteCompletion completion, std::string secret) {
    if (!url) {
        logFirestore("Invalid URL");
        return completion(false);
    }
    HttpRequest request;
    request.url = *url;
    request.method = method;
    request.profile = requestProfile();
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Authorization", "Bearer " + bearerToken);
    if (method != "GET") {
        if (!body) {
            logFirestore("JSON serialization error: the document holds text that is not UTF-8 or a date out of range");
            return completion(false);
        }
        request.body = *body;
    }
    exchange(std::move(http), std::move(request),
             [completion = std::move(completion), secret = std::move(secret)](HttpResult result) {
                 if (!result) {
                     logFirestore("Network error: " + redacted(result.error().description, secret));
                     return completion(false);
                 }
                 const HttpResponse& response = result.value();
                 const int status = response.status.value_or(0);
                 if (status >= 200 && status <= 299) {
                     // A success status whose answer broke off still ended in an error.
                     if (response.error) {
                         logFirestore("Network error: " + redacted(response.error->description, secret));
                         return completion(false);
                     }
                     return completion(true);
                 }
                 if (core::json::isUtf8(response.body)) {
                     logFirestore("HTTP " + std::to_string(status) + ": " +
                             firstCharacters(redacted(response.body, secret), FirestoreService::kLoggedBodyCharacters));
                 }
                 completion(false);
             });
}

class DocumentWriter {
public:
    DocumentWriter() {
        writer_.beginObject();
        writer_.key("fields");
        writer_.beginObject();
    }
    void string(std::string_view name, std::string_view value) { typed(name, "stringValue", value); }
    void timestamp(std::string_view name, int64_t millis) {
        const auto text = core::formatIso8601Seconds(millis);
        if (!text) return writer_.fail();
        typed(name, "timestampValue", *text);
    }
    void null(std::string_view name) {
        writer_.key(name);
        writer_.beginObject();
        writer_.key("nullValue");
        writer_.null();
        writer_.endObject();
    }
    std::optional<std::string> finish() && {
        writer_.endObject();
        writer_.endObject();
        return std::move(writer_).result();
    }

private:
    void typed(std::string_view name, std::string_view kind, std::string_view value) {
        writer_.key(name);
        writer_.beginObject();
        writer_.key(kind);
        writer_.string(value);
        writer_.endObject();
    }
    core::json::Writer writer_;
};

// "fields"."language"."stringValue" of a document body.
enum class LanguageField { text, notText, absent };

LanguageField readLanguage(const std::string& body, std::string& out) {
    auto document = core::json::parseObject(body, core::json::Limits{FirestoreService::kMaxResponseBytes, 256});
    if (!document) return LanguageField::absent;
    const auto fields = document.value().root().find("fields");
    if (!fields || !fields->isObject()) return LanguageField::absent;
    const auto language = fields->find("language");
    if (!language || !language->isObject()) return LanguageField::absent;
    const auto value = language->find("stringValue");
    if (!value || !value->isString()) return LanguageField::notText;
    out = std::string(value->string());
    return LanguageField::text;
}

}  // namespace

FirestoreSettings FirestoreSettings::from(const config::Config& config) {
    return FirestoreSettings{config.firebaseProjectId(), config.documentServiceURL()};
}

std::string FirestoreLanguageHooks::systemLocaleLanguageCode() {
    return QLocale::languageToCode(QLocale::system().language()).toStdString();
}

FirestoreService::FirestoreService(AuthService& auth, std::shared_ptr<HttpClient> http, core::Scheduler& scheduler,
                                   FirestoreSettings settings, FirestoreLanguageHooks language)
    : auth_(auth),
      http_(std::move(http)),
      scheduler_(scheduler),
      settings_(std::move(settings)),
      language_(std::move(language)) {
    std::string root = settings_.serviceRoot;
    while (!root.empty() && root.back() == '/') root.pop_back();
    const QUrl url(QString::fromStdString(root), QUrl::StrictMode);
    const auto project = pathSegment(settings_.projectId);
    if (url.isValid() && !url.scheme().isEmpty() && !url.host().isEmpty() && !url.hasQuery() && !url.hasFragment() &&
        project) {
        baseUrl_ = root + "/v1/projects/" + *project + "/databases/(default)/documents";
    }
    logFirestore("Initialized — project: " + settings_.projectId);
}

FirestoreService::~FirestoreService() { pollTimer_.cancel(); }

std::optional<std::string> FirestoreService::pathSegment(std::string_view text) {
    if (text.empty() || text == "." || text == ".." || text.size() > kMaxSegmentBytes || !core::json::isUtf8(text)) {
        return std::nullopt;
    }
    return core::percentEncode(text);
}

std::optional<std::string> FirestoreService::documentUrl(std::string_view collection, std::string_view id) const {
    if (baseUrl_.empty()) return std::nullopt;
    const auto segment = pathSegment(id);
    if (!segment) return std::nullopt;
    return baseUrl_ + "/" + std::string(collection) + "/" + *segment;
}

std::string FirestoreService::derivedLanguage(std::string_view localeLanguageCode) {
    return localeLanguageCode.substr(0, 2) == "es" ? "es" : "en";
}

bool FirestoreService::secureRandom(uint64_t& out) {
    unsigned char bytes[sizeof(uint64_t)];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    out = 0;
    for (const unsigned char b : bytes) out = (out << 8) | b;
    return true;
}

std::optional<std::string> FirestoreService::makeHandoffToken(const RandomSource& random) {
    __extension__ using Wide = unsigned __int128;
    constexpr uint64_t kCount = kTokenAlphabet.size();
    // Low halves below 2^64 mod 62 would give the first characters one extra chance each.
    constexpr uint64_t kRejectBelow = (uint64_t(0) - kCount) % kCount;
    // A source that keeps giving rejected draws is broken; a sound one almost never repeats one.
    constexpr int kMaxDraws = 1024;
    char token[kHandoffTokenLength];
    std::size_t filled = 0;
    for (int draws = 0; filled < kHandoffTokenLength; ++draws) {
        uint64_t x = 0;
        if (draws == kMaxDraws || !random || !random(x)) return std::nullopt;
        const Wide product = Wide(x) * kCount;
        if (uint64_t(product) < kRejectBelow) continue;
        token[filled++] = kTokenAlphabet[std::size_t(product >> 64)];
    }
    std::optional<std::string> out;
    out.emplace(token, kHandoffTokenLength);
    return out;
}

void FirestoreService::authenticatedRequest(std::string method, std::optional<std::string> url,
                                            std::optional<std::string> body, WriteCompletion completion,
                                            std::string secret) {
    auth_.getValidFirebaseToken([alive = liveness_.token(), http = http_, method = std::move(method),
                                 url = std::move(url), body = std::move(body), completion = std::move(completion),
                                 secret = std::move(secret)](std::optional<std::string> token) {
        if (!token) {
            logFirestore("No valid Firebase token — skipping write");
            return completion(false);
        }
        if (!alive) return;
        fireRequest(http, method, url, body, *token, completion, secret);
    });
}

void FirestoreService::readUserDoc(const std::string& uid, std::function<void(const HttpResponse&)> answered) {
    auto url = documentUrl("users", uid);
    if (!url) return;
    auth_.getValidFirebaseToken([alive = liveness_.token(), http = http_, url = std::move(*url),
                                 answered = std::move(answered)](std::optional<std::string> token) {
        if (!token || !alive) return;
        HttpRequest request;
        request.url = url;
        request.method = "GET";
        request.profile = requestProfile();
        request.headers.emplace_back("Authorization", "Bearer " + *token);
        exchange(http, std::move(request), [alive, answered](HttpResult result) {
            if (!alive || !result) return;
            const HttpResponse& response = result.value();
            if (!response.status) return;
            // A success whose body broke off is no answer to read.
            if (response.error && *response.status >= 200 && *response.status <= 299) return;
            answered(response);
        });
    });
}

void FirestoreService::applyLanguage(const std::string& language) {
    if (language_.setCurrentLanguage) language_.setCurrentLanguage(language);
}

void FirestoreService::registerDevice(const std::string& deviceId, const std::string& machineName,
                                      const std::optional<std::string>& alias, const std::string& ownerUid) {
    const core::Clock& clock = scheduler_.clock();
    DocumentWriter document;
    document.string("deviceId", deviceId);
    document.string("ownerUid", ownerUid);
    document.string("machineName", machineName);
    document.string("platform", "macos");
    document.string("status", "online");
    document.timestamp("lastSeenAt", clock.wallMillis());
    document.timestamp("createdAt", clock.wallMillis());
    document.timestamp("updatedAt", clock.wallMillis());
    if (alias && !alias->empty()) document.string("alias", *alias);

    // Only an identifier of the expected form may name the device's document.
    auto url = DeviceIdentity::isUsableDeviceId(deviceId) ? documentUrl("devices", deviceId) : std::nullopt;
    authenticatedRequest("PATCH", std::move(url), std::move(document).finish(),
                         [deviceId, ownerUid](bool ok) {
                             if (ok) {
                                 logFirestore("Device registered: " + deviceId + " owned by " + ownerUid);
                             } else {
                                 logFirestore("Failed to register device: " + deviceId);
                             }
                         });
}

void FirestoreService::updateLanguage(const std::string& uid, const std::string& language) {
    auto url = documentUrl("users", uid);
    if (url) *url += "?updateMask.fieldPaths=language";
    DocumentWriter document;
    document.string("language", language);
    authenticatedRequest("PATCH", std::move(url), std::move(document).finish(), [language](bool ok) {
        if (ok) {
            logFirestore("User language updated to " + language);
        } else {
            logFirestore("Failed to update user language");
        }
    });
}

void FirestoreService::syncLanguage(const std::string& uid) {
    readUserDoc(uid, [this, uid](const HttpResponse& response) {
        std::string language;
        if (*response.status == 200) {
            switch (readLanguage(response.body, language)) {
                case LanguageField::text:
                    scheduler_.post([this, alive = liveness_.token(), language] {
                        if (alive) applyLanguage(language);
                    });
                    return;
                case LanguageField::notText: return;
                case LanguageField::absent: break;
            }
        } else if (*response.status != 404) {
            return;
        }
        const std::string derived = derivedLanguage(language_.localeLanguageCode ? language_.localeLanguageCode() : "");
        scheduler_.post([this, alive = liveness_.token(), uid, derived] {
            if (!alive) return;
            updateLanguage(uid, derived);
            applyLanguage(derived);
        });
    });
}

void FirestoreService::pollUserDoc(const std::string& uid, const LanguageCallback& onLanguageChange) {
    readUserDoc(uid, [this, onLanguageChange](const HttpResponse& response) {
        std::string language;
        if (*response.status != 200 || readLanguage(response.body, language) != LanguageField::text) return;
        scheduler_.post([this, alive = liveness_.token(), language, onLanguageChange] {
            if (!alive || language == lastKnownLanguage_) return;
            lastKnownLanguage_ = language;
            logFirestore("Language change detected: " + language);
            if (onLanguageChange) onLanguageChange(language);
        });
    });
}

void FirestoreService::updatePresence(const std::string&) {
    logFirestore("updatePresence skipped (telemetry migrated to Redis)");
}

void FirestoreService::startUserDocPolling(const std::string& uid, LanguageCallback onLanguageChange) {
    pollTimer_.cancel();
    logFirestore("Starting user doc polling for uid=" + uid);
    pollUserDoc(uid, onLanguageChange);
    armPollTimer(uid, std::move(onLanguageChange));
}

void FirestoreService::armPollTimer(std::string uid, LanguageCallback onLanguageChange) {
    // The handle is kept so that the next start can stop this timer: one timer at a time.
    pollTimer_ = scheduler_.callAfter(kPollInterval, [this, alive = liveness_.token(), uid = std::move(uid),
                                                      onLanguageChange = std::move(onLanguageChange)] {
        if (!alive) return;
        armPollTimer(uid, onLanguageChange);
        pollUserDoc(uid, onLanguageChange);
    });
}

void FirestoreService::createDeviceHandoff(const std::string& uid, const std::string& deviceId,
                                           const std::string& deviceName, HandoffCompletion completion) {
    auto finish = [completion = std::move(completion)](std::optional<std::string> token) {
        if (token) {
            if (auto* analytics = AnalyticsService::shared()) analytics->logEvent("handoff_token_created");
            logFirestore("Created device handoff");
        } else {
            logFirestore("Failed to create device handoff");
        }
        if (completion) completion(std::move(token));
    };
    auto token = makeHandoffToken();
    if (!token) return finish(std::nullopt);

    const int64_t now = scheduler_.clock().wallMillis();
    DocumentWriter document;
    document.string("uid", uid);
    document.string("deviceId", deviceId);
    document.string("deviceName", deviceName);
    document.timestamp("createdAt", now);
    document.timestamp("expiresAt", now + kHandoffLifetimeMillis);
    document.null("usedAt");
    document.string("source", "vad_orozi_handoff");

    authenticatedRequest(
        "PATCH", documentUrl("onboardingHandoffs", *token), std::move(document).finish(),
        [token = *token, finish](bool ok) { finish(ok ? std::optional<std::string>(token) : std::nullopt); }, *token);
}

}  // namespace vantorel::account
