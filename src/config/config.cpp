#include "config/config.h"

#include <QHostAddress>
#include <QUrl>

#include "core/json.h"
#include "core/paths.h"

namespace vantorel::config {

namespace fs = std::filesystem;

namespace {

// The information file is ours and small; anything else is read as no file.
constexpr core::json::Limits kInformationFileLimits{1 << 20, 16};

std::map<std::string, std::string> informationEntries(std::string_view text) {
    std::map<std::string, std::string> entries;
    auto document = core::json::parseObject(text, kInformationFileLimits);
    if (!document) return entries;
    for (core::json::Member m : document->root().members()) {
        if (m.value.isString() && !m.value.string().empty()) entries.emplace(m.name, m.value.string());
    }
    return entries;
}

bool isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// Whether the address may carry secrets: the secure scheme with a host, or in local mode the plain
// one to a loopback host.
bool usableAddress(const std::string& text, bool socket, bool local) {
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String(socket ? "wss" : "https")) return true;
    return local && scheme == QLatin1String(socket ? "ws" : "http") && isLoopbackHost(url.host());
}

}  // namespace

Config Config::fromSources(std::map<std::string, std::string> environment,
                           std::optional<std::string_view> informationFile) {
    Config c;
    for (auto& [key, value] : environment) {
        if (!value.empty()) c.environment_.emplace(key, std::move(value));
    }
    if (informationFile) c.information_ = informationEntries(*informationFile);
    return c;
}

Config Config::fromMap(std::map<std::string, std::string> values) { return fromSources(std::move(values), std::nullopt); }

fs::path Config::defaultInformationFile() {
    const fs::path exe = core::executablePath();
    return (exe.empty() ? fs::current_path() : exe.parent_path()) / "vantorel-info.json";
}

std::string Config::value(const std::string& key, const std::string& fallback) const {
    if (auto it = environment_.find(key); it != environment_.end()) return it->second;
    if (auto it = information_.find(key); it != information_.end()) return it->second;
    return fallback;
}

std::vector<std::string> Config::addressProblems() const {
    const bool local = isLocal();
    struct Address {
        const char* key;
        std::string value;
        bool socket;
    };
    const Address addresses[] = {
        {kSessionBaseURL, sessionBaseURL(), false},         {kSignalingURL, signalingURL(), true},
        {kControlPlaneURL, controlPlaneURL(), false},       {kIdentityServiceURL, identityServiceURL(), false},
        {kSecureTokenURL, secureTokenURL(), false},         {kDocumentServiceURL, documentServiceURL(), false},
        {kAnalyticsURL, analyticsURL(), false},
    };
    std::vector<std::string> problems;
    for (const auto& a : addresses) {
        if (usableAddress(a.value, a.socket, local)) continue;
        std::string need = a.socket ? "a wss:// address" : "an https:// address";
        if (local) need += a.socket ? " (or ws:// to a loopback host)" : " (or http:// to a loopback host)";
        problems.push_back(std::string(a.key) + " needs " + need + " (APP_ENV=" + appEnv() + ")");
    }
    return problems;
}

std::string Config::signalingHttpBaseURL() const {
    QUrl url(QString::fromStdString(signalingURL()), QUrl::StrictMode);
    if (!url.isValid()) return "";
    url.setScheme(url.scheme() == "wss" ? "https" : "http");
    url.setPath("");
    url.setQuery(QString());
    url.setFragment(QString());
    if (!url.isValid()) return "";
    return url.toString().toStdString();
}

}  // namespace vantorel::config
