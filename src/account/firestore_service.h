#pragma once
// The agent's client of the cloud document service (REST, version 1), with the signed-in owner's
// ID token: writes this device's document, reads, writes and polls the owner's interface language
// in the user document, and creates the short-lived onboarding hand-off documents. Only the
// hand-off token comes back to callers; every other outcome is logged. Main thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.h"
#include "core/scheduler.h"

namespace vantorel::config {
class Config;
}

namespace vantorel::account {

class AuthService;
class HttpClient;
struct HttpResponse;

// What the service reads from the configuration, once.
struct FirestoreSettings {
    std::string projectId;    // FIREBASE_PROJECT_ID
    std::string serviceRoot;  // DOCUMENT_SERVICE_URL

    static FirestoreSettings from(const config::Config& config);
};

// The shared localiser as the service needs it; the coordinator binds it.
struct FirestoreLanguageHooks {
    // Sets the localiser's current language; always called on the main thread.
    std::function<void(const std::string&)> setCurrentLanguage;
    // The language code of the system's current locale, empty when it has none.
    std::function<std::string()> localeLanguageCode = &systemLocaleLanguageCode;

    static std::string systemLocaleLanguageCode();
};

class FirestoreService {
public:
    using HandoffCompletion = std::function<void(std::optional<std::string>)>;
    using LanguageCallback = std::function<void(const std::string&)>;
    using WriteCompletion = std::function<void(bool)>;
    // Fills one random 64-bit number; false when the secure source fails.
    using RandomSource = std::function<bool(uint64_t&)>;

    static constexpr std::chrono::milliseconds kRequestTimeout{60'000};
    static constexpr std::chrono::milliseconds kPollInterval{300'000};
    static constexpr int64_t kHandoffLifetimeMillis = 900'000;
    static constexpr std::size_t kHandoffTokenLength = 16;
    static constexpr std::string_view kTokenAlphabet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // A document is at most 1 MiB; its JSON form stays well inside this.
    static constexpr std::size_t kMaxResponseBytes = 4 * 1024 * 1024;
    // The document service refuses longer document identifiers.
    static constexpr std::size_t kMaxSegmentBytes = 1500;
    static constexpr std::size_t kLoggedBodyCharacters = 300;

    // `auth` and `scheduler` outlive the service.
    FirestoreService(AuthService& auth, std::shared_ptr<HttpClient> http, core::Scheduler& scheduler,
                     FirestoreSettings settings, FirestoreLanguageHooks language);
    ~FirestoreService();
    FirestoreService(const FirestoreService&) = delete;
    FirestoreService& operator=(const FirestoreService&) = delete;

    // Root of the documents; empty when the configured service root is not a usable address.
    const std::string& baseUrl() const { return baseUrl_; }
    const std::optional<std::string>& lastKnownLanguage() const { return lastKnownLanguage_; }
    bool isPolling() const { return pollTimer_.isActive(); }

    // Writes the device document whole; "alias" only when given and not empty.
    void registerDevice(const std::string& deviceId, const std::string& machineName,
                        const std::optional<std::string>& alias, const std::string& ownerUid);
    // Applies the user document's language, or derives one and writes it back when it has none.
    void syncLanguage(const std::string& uid);
    // Writes only the user document's language.
    void updateLanguage(const std::string& uid, const std::string& language);
    // Creates a hand-off document; the completion gets its token, or none. It runs when the answer
    // arrives, without a further hop to the main queue.
    void createDeviceHandoff(const std::string& uid, const std::string& deviceId, const std::string& deviceName,
                             HandoffCompletion completion);
    // Polls the user document now and every 300 s, replacing any earlier poll; `onLanguageChange`
    // gets each newly seen language on the main thread.
    void startUserDocPolling(const std::string& uid, LanguageCallback onLanguageChange);
    // The device's presence moved to signalling telemetry: only the line saying so is written.
    void updatePresence(const std::string& deviceId);

    // 16 characters of the alphabet, each uniform (multiply-and-reject over 64-bit draws); none
    // when the random source fails.
    static std::optional<std::string> makeHandoffToken(const RandomSource& random = &secureRandom);
    static bool secureRandom(uint64_t& out);
    // "es" for a locale language code beginning with "es", "en" for any other (or none).
    static std::string derivedLanguage(std::string_view localeLanguageCode);
    // One path segment percent-encoded (all but A-Z a-z 0-9 - . _ ~); none for text that must not
    // name a document: empty, "." or "..", not UTF-8, or longer than the service allows.
    static std::optional<std::string> pathSegment(std::string_view text);

private:
    std::optional<std::string> documentUrl(std::string_view collection, std::string_view id) const;
    void authenticatedRequest(std::string method, std::optional<std::string> url, std::optional<std::string> body,
                              WriteCompletion completion, std::string secret = {});
    // GET of the user document; `answered` runs only for an HTTP answer that arrived whole.
    void readUserDoc(const std::string& uid, std::function<void(const HttpResponse&)> answered);
    void pollUserDoc(const std::string& uid, const LanguageCallback& onLanguageChange);
    void armPollTimer(std::string uid, LanguageCallback onLanguageChange);
    void applyLanguage(const std::string& language);

    AuthService& auth_;
    std::shared_ptr<HttpClient> http_;
    core::Scheduler& scheduler_;
    FirestoreSettings settings_;
    FirestoreLanguageHooks language_;
    std::string baseUrl_;
    core::TimerHandle pollTimer_;
    std::optional<std::string> lastKnownLanguage_;
    core::Liveness liveness_;
};

}  // namespace vantorel::account
