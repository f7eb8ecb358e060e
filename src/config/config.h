#pragma once
// Configuration lookup: the process environment, then the application's information file
// (a JSON object installed beside the executable; only text entries count), then the caller's default.

#include <filesystem>
#include <optional>
#include <string>

namespace vantorel::config {

class Config {
public:
    static std::string value(const std::string& key, const std::string& fallback);
    // The HTTP base address of the signalling server, derived from "SIGNALING_URL"; "" when unparsable.
    static std::string signalingHttpBaseURL();

    // Where the information file is looked for; tests point it elsewhere (nullopt restores the default).
    static void setInformationFile(std::optional<std::filesystem::path> file);
    static std::filesystem::path informationFile();

    // Keys and the defaults every reader passes.
    static constexpr const char* kAppEnv = "APP_ENV";
    static constexpr const char* kAppEnvDefault = "local";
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

    // Readers with their defaults.
    static std::string appEnv() { return value(kAppEnv, kAppEnvDefault); }
    static bool isLocal() { return appEnv() == "local"; }
    static std::string sessionBaseURL() { return value(kSessionBaseURL, kSessionBaseURLDefault); }
    static std::string signalingURL() { return value(kSignalingURL, kSignalingURLDefault); }
    static std::string controlPlaneURL() { return value(kControlPlaneURL, kControlPlaneURLDefault); }
    static bool turnEnabled() { return value(kTurnEnabled, kTurnEnabledDefault) == "true"; }
    static std::string firebaseProjectId() { return value(kFirebaseProjectId, kFirebaseProjectIdDefault); }
    static std::string firebaseApiKey() { return value(kFirebaseApiKey, kFirebaseApiKeyDefault); }
    // Origins of the cloud identity, secure-token and analytics services (tests point them at devplane).
    static std::string identityServiceURL() { return value(kIdentityServiceURL, kIdentityServiceURLDefault); }
    static std::string secureTokenURL() { return value(kSecureTokenURL, kSecureTokenURLDefault); }
    static std::string analyticsURL() { return value(kAnalyticsURL, kAnalyticsURLDefault); }
};

}  // namespace vantorel::config
