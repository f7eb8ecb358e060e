#include "core/user_defaults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/journal.h"
#include "core/log.h"
#include "core/paths.h"

namespace vantorel::core {

// Each value is stored with its kind: {"key": {"bool": true}} / {"int": 3} / {"double": 0.5} / {"string": "x"}.
struct UserDefaults::Store {
    nlohmann::json values = nlohmann::json::object();
    struct stat seen {};
    bool loaded = false;
};

UserDefaults& UserDefaults::standard() {
    // One store per location, so a test that moves XDG_CONFIG_HOME gets a fresh one.
    static std::mutex registryMutex;
    static std::map<std::filesystem::path, std::unique_ptr<UserDefaults>> registry;
    std::lock_guard lock(registryMutex);
    auto file = userDefaultsFolder() / "defaults.json";
    auto& slot = registry[file];
    if (!slot) slot = std::make_unique<UserDefaults>(file);
    return *slot;
}

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)), store_(std::make_unique<Store>()) {}

UserDefaults::~UserDefaults() = default;

void UserDefaults::reloadIfChanged() const {
    struct stat st {};
    if (::stat(file_.c_str(), &st) != 0) {
        store_->values = nlohmann::json::object();
        store_->seen = {};
        store_->loaded = true;
        return;
    }
    if (store_->loaded && st.st_ino == store_->seen.st_ino && st.st_size == store_->seen.st_size &&
        st.st_mtim.tv_sec == store_->seen.st_mtim.tv_sec && st.st_mtim.tv_nsec == store_->seen.st_mtim.tv_nsec)
        return;
    store_->seen = st;
    store_->loaded = true;
    auto content = readPrivateFile(file_);
    if (!content || !*content) {
        if (!content) log("UserDefaults", "Refusing unsafe defaults file");
        store_->values = nlohmann::json::object();
        return;
    }
    const std::string& text = **content;
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        log("UserDefaults", "Defaults file unreadable; starting empty");
        store_->values = nlohmann::json::object();
        return;
    }
    store_->values = std::move(parsed);
}

bool UserDefaults::save() const {
    if (!ensurePrivateFolder(file_.parent_path())) return false;
    if (!writeFileAtomically(file_, store_->values.dump())) return false;
    store_->loaded = false;  // pick up our own write's inode and time on the next read
    return true;
}

namespace {
const nlohmann::json* entry(const nlohmann::json& values, const std::string& key, const char* kind) {
    auto it = values.find(key);
    if (it == values.end() || !it->is_object()) return nullptr;
    auto v = it->find(kind);
    return v == it->end() ? nullptr : &*v;
}
}  // namespace

std::optional<bool> UserDefaults::boolValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    reloadIfChanged();
    auto* v = entry(store_->values, key, "bool");
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<int64_t> UserDefaults::integer(const std::string& key) const {
    std::lock_guard lock(mutex_);
    reloadIfChanged();
    auto* v = entry(store_->values, key, "int");
    if (!v || !v->is_number_integer()) return std::nullopt;
    return v->get<int64_t>();
}

std::optional<double> UserDefaults::doubleValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    reloadIfChanged();
    auto* v = entry(store_->values, key, "double");
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    std::lock_guard lock(mutex_);
    reloadIfChanged();
    auto* v = entry(store_->values, key, "string");
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

bool UserDefaults::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    reloadIfChanged();
    return store_->values.contains(key);
}

bool UserDefaults::set(const std::string& key, bool value) {
    std::lock_guard lock(mutex_);
    reloadIfChanged();
    store_->values[key] = {{"bool", value}};
    return save();
}

bool UserDefaults::set(const std::string& key, int64_t value) {
    std::lock_guard lock(mutex_);
    reloadIfChanged();
    store_->values[key] = {{"int", value}};
    return save();
}

bool UserDefaults::set(const std::string& key, double value) {
    std::lock_guard lock(mutex_);
    reloadIfChanged();
    store_->values[key] = {{"double", value}};
    return save();
}

bool UserDefaults::set(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    reloadIfChanged();
    store_->values[key] = {{"string", value}};
    return save();
}

bool UserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    reloadIfChanged();
    store_->values.erase(key);
    return save();
}

}  // namespace vantorel::core
