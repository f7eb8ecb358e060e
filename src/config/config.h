#pragma once
// Configuration, loaded once at start-up into a snapshot that is handed to whatever needs it:
// the process environment first, then the application's information file (a JSON object
// installed beside the executable; only non-empty text entries count), then the caller's default.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::config {

class Config {
public:
    // The snapshot of these environment entries and this information file text (none: no file).
    static Config fromSources(std::map<std::string, std::string> environment,
                              std::optional<std::string_view> informationFile);
    // A snapshot of exactly these values (tests).
    static Config fromMap(std::map<std::string, std::string> values);
    // The information file beside the running executable.
    static std::filesystem::path defaultInformationFile();

    Config() = default;

    std::string value(const std::string& key, const std::string& fallback) const;
    // The HTTP base address of the signalling server, derived from "SIGNALING_URL"; "" when unparsable.
    std::string signalingHttpBaseURL() const;

    // Keys and the defaults every reader passes.
    static constexpr const char* kAppEnv = "APP_ENV";
    // Local mode (plain http and ws to loopback ports) is only ever chosen explicitly.
    static constexpr const char* kAppEnvDefault = "production";
    static constexpr const char* kSessionBaseURL = "SESSION_BASE_URL";
    static constexpr const char* kSessionBaseURLDefault = "http://127.0.0.1:3000";
    static constexpr const char* kSignalingURL = "SIGNALING_URL";
    static constexpr const char* kSignalingURLDefault = "ws://127.0.0.1:3001/ws";
    static constexpr const char* kControlPlaneURL = "CONTROL_PLANE_URL";
    static constexpr const char* kControlPlaneURLDefault = "http://127.0.0.1:3002";
    static constexpr const char* kTurnEnabled = "TURN_ENABLED";
    static constexpr const char* kTurnEnabledDefault = "false";
    static constexpr const char* kFirebaseProjectId = "FIREBASE_PROJECT_ID";
    static constexpr const char* kFirebaseProjectIdDefault = "vantorel-prod";
    static constexpr const char* kFirebaseApiKey = "FIREBASE_API_KEY";
    static constexpr const char* kFirebaseApiKeyDefault = "";
    static constexpr const char* kIdentityServiceURL = "IDENTITY_SERVICE_URL";
    static constexpr const char* kIdentityServiceURLDefault = "https://identitytoolkit.googleapis.com";
    static constexpr const char* kSecureTokenURL = "SECURE_TOKEN_URL";
    static constexpr const char* kSecureTokenURLDefault = "https://securetoken.googleapis.com";
    static constexpr const char* kAnalyticsURL = "ANALYTICS_URL";
    static constexpr const char* kAnalyticsURLDefault = "https://www.google-analytics.com";
    // The cloud document service's HTTPS root (tests point it at the local control plane).
    static constexpr const char* kDocumentServiceURL = "DOCUMENT_SERVICE_URL";
    static constexpr const char* kDocumentServiceURLDefault = "https://firestore.googleapis.com";
    // A PEM file of certificate authorities trusted beside the system's, read only when APP_ENV is
    // "local" (tests reach the local control plane over TLS with a certificate of their own).
    static constexpr const char* kTestCertificateAuthorities = "TLS_TEST_CA_FILE";
    // The deployment's relay (TURN) host, the only one whose addresses a viewer-machine session may
    // name. No default: without it every viewer-machine session is refused.
    static constexpr const char* kRelayHost = "RELAY_HOST";

    // Readers with their defaults.
    std::string appEnv() const { return value(kAppEnv, kAppEnvDefault); }
    bool isLocal() const { return appEnv() == "local"; }
    std::string sessionBaseURL() const { return value(kSessionBaseURL, kSessionBaseURLDefault); }
    std::string signalingURL() const { return value(kSignalingURL, kSignalingURLDefault); }
    std::string controlPlaneURL() const { return value(kControlPlaneURL, kControlPlaneURLDefault); }
    bool turnEnabled() const { return value(kTurnEnabled, kTurnEnabledDefault) == "true"; }
    std::string firebaseProjectId() const { return value(kFirebaseProjectId, kFirebaseProjectIdDefault); }
    std::string firebaseApiKey() const { return value(kFirebaseApiKey, kFirebaseApiKeyDefault); }
    // Origins of the cloud identity, secure-token and analytics services (tests point them at devplane).
    std::string identityServiceURL() const { return value(kIdentityServiceURL, kIdentityServiceURLDefault); }
    std::string secureTokenURL() const { return value(kSecureTokenURL, kSecureTokenURLDefault); }
    std::string analyticsURL() const { return value(kAnalyticsURL, kAnalyticsURLDefault); }
    std::string documentServiceURL() const { return value(kDocumentServiceURL, kDocumentServiceURLDefault); }
    // The file of kTestCertificateAuthorities; "" unless APP_ENV is "local".
    std::string testCertificateAuthorities() const { return isLocal() ? value(kTestCertificateAuthorities, "") : ""; }
    // None when the setting is absent or empty.
    std::optional<std::string> relayHost() const {
        std::string host = value(kRelayHost, "");
        if (host.empty()) return std::nullopt;
        return host;
    }

    // One line per address key whose value cannot carry the owner's secrets, naming the key and what
    // it needs: https (wss for SIGNALING_URL) with a host; in local mode also http (ws) to a
    // loopback host. Empty when every address is usable.
    std::vector<std::string> addressProblems() const;

private:
    std::map<std::string, std::string> environment_;
    std::map<std::string, std::string> information_;
};

}  // namespace vantorel::config
