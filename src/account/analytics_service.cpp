#include "account/analytics_service.h"

#include <QUrl>

#include "account/auth_http.h"
#include "config/config.h"
#include "core/log.h"
#include "core/user_defaults.h"
#include "core/uuid.h"

namespace vantorel::account {

namespace {

std::string queryEscape(const std::string& text) {
    return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
}

// Fire and forget: the task frees itself when the answer is in; it only writes the log line.
QCoro::Task<> deliver(std::shared_ptr<AuthHttpTransport> transport, AuthHttpRequest request, std::string name) {
    const auto response = co_await transport->send(std::move(request));
    if (response.transportError) {
        core::log("AnalyticsService", "Failed to log event '" + name + "': " + *response.transportError);
    } else if (response.status && (*response.status < 200 || *response.status > 299)) {
        core::log("AnalyticsService",
                  "Failed to log event '" + name + "' with status code: " + std::to_string(*response.status));
    } else {
        core::log("AnalyticsService", "Logged event '" + name + "' successfully");
    }
}

}  // namespace

AnalyticsService& AnalyticsService::shared() {
    static AnalyticsService* service = new AnalyticsService(core::UserDefaults::standard(), QtAuthHttpTransport::shared(),
                                                            config::Config::analyticsURL());
    return *service;
}

AnalyticsService::AnalyticsService(core::UserDefaults& defaults, std::shared_ptr<AuthHttpTransport> transport,
                                   std::string collectionOrigin, std::string measurementId)
    : measurementId(std::move(measurementId)),
      defaults_(defaults),
      transport_(std::move(transport)),
      origin_(std::move(collectionOrigin)) {}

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

std::string AnalyticsService::appVersion() {
    return config::Config::value("CFBundleShortVersionString", "1.0") + " (" +
           config::Config::value("CFBundleVersion", "0") + ")";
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

    std::string base = origin_;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string address = base + "/g/collect?v=2&tid=" + queryEscape(measurementId) + "&cid=" + queryEscape(client) +
                          "&en=" + queryEscape(name);
    for (const auto& [key, value] : merged) address += "&" + queryEscape("ep." + key) + "=" + queryEscape(value);

    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (base.empty() || !url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) return std::nullopt;
    return address;
}

void AnalyticsService::logEvent(const std::string& name, const std::map<std::string, std::string>& parameters) {
    auto address = collectURL(name, parameters);
    if (!address) return;
    AuthHttpRequest request;
    request.url = *address;
    request.method = "POST";
    request.timeout = std::chrono::seconds(60);
    request.headers.emplace_back("User-Agent", kUserAgent);
    deliver(transport_, std::move(request), name);
}

}  // namespace vantorel::account
