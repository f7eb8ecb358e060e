#include "config/config.h"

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
