#include "config/config.h"

#include <unistd.h>

#include <QUrl>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vantorel::config {

namespace fs = std::filesystem;

namespace {

std::mutex fileMutex;
std::optional<fs::path> overrideFile;

fs::path executableFolder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

std::optional<std::string> informationEntry(const std::string& key) {
    std::ifstream in(Config::informationFile(), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto info = nlohmann::json::parse(text.str(), nullptr, false);
    if (info.is_discarded() || !info.is_object()) return std::nullopt;
    auto it = info.find(key);
    if (it == info.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

void Config::setInformationFile(std::optional<fs::path> file) {
    std::lock_guard lock(fileMutex);
    overrideFile = std::move(file);
}

fs::path Config::informationFile() {
    std::lock_guard lock(fileMutex);
    return overrideFile ? *overrideFile : executableFolder() / "vantorel-info.json";
}

std::string Config::value(const std::string& key, const std::string& fallback) {
    if (const char* env = std::getenv(key.c_str()); env && *env) return env;
    if (auto entry = informationEntry(key); entry && !entry->empty()) return *entry;
    return fallback;
}

std::string Config::signalingHttpBaseURL() {
    QUrl url(QString::fromStdString(value(kSignalingURL, kSignalingURLDefault)), QUrl::StrictMode);
    if (!url.isValid()) return "";
    url.setScheme(url.scheme() == "wss" ? "https" : "http");
    url.setPath("");
    url.setQuery(QString());
    url.setFragment(QString());
    if (!url.isValid()) return "";
    return url.toString().toStdString();
}

}  // namespace vantorel::config
