#pragma once
// Usage events for the web-analytics collection: one fire-and-forget POST per event with the
// event name, the pseudonymous client identifier kept in user defaults and a few default
// parameters. Nothing is queued, stored or retried. Main thread only.

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vantorel::config {
class Config;
}
namespace vantorel::core {
class UserDefaults;
}

namespace vantorel::account {

class HttpClient;

// The configuration values analytics reads, taken once from the snapshot.
struct AnalyticsSettings {
    std::string collectionOrigin;  // ANALYTICS_URL
    // "1.0 (0)" style: short version and build number from the information file.
    std::string appVersion = "1.0 (0)";

    static AnalyticsSettings from(const config::Config& config);
};

class AnalyticsService {
public:
    // The deployment's analytics property.
    static constexpr const char* kMeasurementId = "G-V4NT0R3L01";
    static constexpr const char* kHasLaunchedEverKey = "AnalyticsHasLaunchedEver";
    static constexpr const char* kUserAgent =
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)";

    // The process's one instance, installed by the application at start-up and kept until the
    // accounts area that installed it ends; none outside that (callers then send nothing).
    static AnalyticsService* shared();
    static void installShared(std::shared_ptr<AnalyticsService> service);

    AnalyticsService(core::UserDefaults& defaults, std::shared_ptr<HttpClient> http, AnalyticsSettings settings,
                     std::string measurementId = kMeasurementId);

    const std::string measurementId;
    const std::string clientIdKey = "AnalyticsClientId";
    // When present every event carries it as "session_id".
    std::optional<std::string> currentSessionId;

    // Read from user defaults at every use; created (upper-case UUID) when missing.
    std::string clientId();
    // Fixed at its first use in this process.
    bool isFirstLaunchEver();
    // "1.0 (0)" style: short version and build number from the information file.
    const std::string& appVersion() const { return settings_.appVersion; }

    // Hands the request to the network layer and returns at once.
    void logEvent(const std::string& name, const std::map<std::string, std::string>& parameters = {});

    // The collection address for one event, or nothing when none can be formed.
    std::optional<std::string> collectURL(const std::string& name, const std::map<std::string, std::string>& parameters);

private:
    core::UserDefaults& defaults_;
    std::shared_ptr<HttpClient> http_;
    AnalyticsSettings settings_;
    std::optional<bool> firstLaunch_;
};

}  // namespace vantorel::account
