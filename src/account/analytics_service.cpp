#include "account/analytics_service.h"

#include <QUrl>

#include "account/http_client.h"
#include "config/config.h"
#include "core/log.h"
#include "core/text.h"
#include "core/user_defaults.h"
#include "core/uuid.h"

namespace vantorel::account {

namespace {

// Fire and forget: the task frees itself when the answer is in; it only writes the log line. It
// holds the exchange, not the client: a client that ends first ends the exchange as cancelled.
QCoro::Task<> deliver(QCoro::Task<HttpResult> sending, std::string name) {
    const auto sent = co_await std::move(sending);
    if (!sent) {
        core::log("AnalyticsService", "Failed to log event '" + name + "': " + sent.error().description);
    } else if (const auto status = sent.value().status; status && (*status < 200 || *status > 299)) {
        core::log("AnalyticsService",
                  "Failed to log event '" + name + "' with status code: " + std::to_string(*status));
    } else {
        core::log("AnalyticsService", "Logged event '" + name + "' successfully");
    }
}

std::shared_ptr<AnalyticsService>& sharedSlot() {
    static std::shared_ptr<AnalyticsService> service;
    return service;
}

}  // namespace

AnalyticsSettings AnalyticsSettings::from(const config::Config& config) {
    AnalyticsSettings settings;
    settings.collectionOrigin = config.analyticsURL();
    settings.appVersion = config.value("CFBundleShortVersionString", "1.0") + " (" +
                          config.value("CFBundleVersion", "0") + ")";
    return settings;
}

AnalyticsService* AnalyticsService::shared() { return sharedSlot().get(); }

void AnalyticsService::installShared(std::shared_ptr<AnalyticsService> service) { sharedSlot() = std::move(service); }

AnalyticsService::AnalyticsService(core::UserDefaults& defaults, std::shared_ptr<HttpClient> http,
                                   AnalyticsSettings settings, std::string measurementId)
    : measurementId(std::move(measurementId)),
      defaults_(defaults),
      http_(std::move(http)),
      settings_(std::move(settings)) {}

std::string AnalyticsService::clientId() {
    if (auto stored = defaults_.string(clientIdKey)) return *stored;
    auto fresh = core::uuidUpper();
    defaults_.set(clientIdKey, fresh);
    return fresh;
}

bool AnalyticsService::isFirstLaunchEver() {
    if (!firstLaunch_) {
        const bool launchedBefore = defaults_.boolValue(kHasLaunchedEverKey).value_or(false);
        if (!launchedBefore) defaults_.set(kHasLaunchedEverKey, true);
        firstLaunch_ = !launchedBefore;
    }
    return *firstLaunch_;
}

std::optional<std::string> AnalyticsService::collectURL(const std::string& name,
                                                        const std::map<std::string, std::string>& parameters) {
    auto merged = parameters;
    const std::string client = clientId();
    merged["source"] = "mac";
    merged["platform"] = "macos";
    merged["device_id_hash"] = client;
    merged["app_version"] = appVersion();
    merged["is_first_launch"] = isFirstLaunchEver() ? "true" : "false";
    if (currentSessionId) merged["session_id"] = *currentSessionId;

    std::string base = settings_.collectionOrigin;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string address = base + "/g/collect?v=2&tid=" + core::percentEncode(measurementId) +
                          "&cid=" + core::percentEncode(client) + "&en=" + core::percentEncode(name);
    for (const auto& [key, value] : merged)
        address += "&" + core::percentEncode("ep." + key) + "=" + core::percentEncode(value);

    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (base.empty() || !url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) return std::nullopt;
    return address;
}

void AnalyticsService::logEvent(const std::string& name, const std::map<std::string, std::string>& parameters) {
    auto address = collectURL(name, parameters);
    if (!address) return;
    HttpRequest request;
    request.url = *address;
    request.method = "POST";
    request.profile = HttpProfile::sharedSession(std::chrono::seconds(60));
    request.headers.emplace_back("User-Agent", kUserAgent);
    deliver(http_->send(std::move(request)), name);
}

}  // namespace vantorel::account
