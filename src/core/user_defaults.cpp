#include "core/user_defaults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/digest.h"
#include "core/journal.h"
#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"

namespace vantorel::core {

namespace {

// A defaults file holds a few dozen small entries; anything near these limits is not ours.
constexpr json::Limits kLimits{1 << 20, 16};

// The kinds, as member names of an entry: {"key": {"bool": true}} / {"int": 3} / {"double": 0.5} /
// {"string": "x"} / {"data": ["eA=="]}.
constexpr std::string_view kBool = "bool";
constexpr std::string_view kInt = "int";
constexpr std::string_view kDouble = "double";
constexpr std::string_view kString = "string";
// {"data": ["<base64>", ...]}: a list of byte strings.
constexpr std::string_view kData = "data";

// An entry read from the file that is not in one of the forms above; kept as found (a view into
// the loaded document) so a save writes it back.
struct Foreign {
    json::Value value;
};

struct Data {
    std::vector<std::string> items;
};

using Entry = std::variant<bool, int64_t, double, std::string, Data, Foreign>;

// The byte strings of a data list, or none when any element is not a base64 text.
std::optional<std::vector<std::string>> dataItems(const json::Value& list) {
    if (!list.isArray()) return std::nullopt;
    std::vector<std::string> items;
    items.reserve(list.size());
    for (json::Value element : list.elements()) {
        if (!element.isString()) return std::nullopt;
        auto bytes = base64Decode(element.string());
        if (!bytes) return std::nullopt;
        items.push_back(std::move(*bytes));
    }
    return items;
}

// Foreign values are written back with their object members in name order, as the file always was.
void writeSorted(json::Writer& writer, const json::Value& v) {
    switch (v.type()) {
        case json::Type::object: {
            std::vector<json::Member> members;
            for (json::Member m : v.members()) members.push_back(m);
            std::sort(members.begin(), members.end(),
                      [](const json::Member& a, const json::Member& b) { return a.name < b.name; });
            writer.beginObject();
            for (const auto& m : members) {
                writer.key(m.name);
                writeSorted(writer, m.value);
            }
            writer.endObject();
            return;
        }
        case json::Type::array:
            writer.beginArray();
            for (json::Value e : v.elements()) writeSorted(writer, e);
            writer.endArray();
            return;
        default: writer.value(v);
    }
}

// One of our own typed forms: an object with exactly one kind member of the matching type.
Entry classify(const json::Value& v) {
    if (v.isObject() && v.size() == 1) {
        const json::Member m = *v.members().begin();
        const json::Type t = m.value.type();
        if (m.name == kBool && t == json::Type::boolean) return m.value.boolean();
        if (m.name == kInt && t == json::Type::integer) return m.value.int64();
        if (m.name == kDouble && t == json::Type::number) return m.value.number();
        if (m.name == kString && t == json::Type::string) return std::string(m.value.string());
        if (m.name == kData) {
            if (auto items = dataItems(m.value)) return Data{std::move(*items)};
        }
    }
    return Foreign{v};
}

// The kind member of a foreign entry, when it is an object that has one.
std::optional<json::Value> foreignMember(const Entry& entry, std::string_view kind) {
    const auto* foreign = std::get_if<Foreign>(&entry);
    if (!foreign || !foreign->value.isObject()) return std::nullopt;
    return foreign->value.find(kind);
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

struct UserDefaults::Store {
    std::map<std::string, Entry> entries;
    // The document foreign entries point into.
    std::optional<json::Document> document;
    struct stat seen {};
    bool loaded = false;

    void clear() {
        entries.clear();
        document.reset();
    }
};

std::filesystem::path UserDefaults::standardFile() { return standardFile(FolderRules::fromProcess()); }

std::filesystem::path UserDefaults::standardFile(const FolderRules& folders) {
    return folders.userDefaults() / "defaults.json";
}

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)), store_(std::make_unique<Store>()) {}

UserDefaults::~UserDefaults() = default;

void UserDefaults::reloadIfChanged() const {
    struct stat st {};
    if (::lstat(file_.c_str(), &st) != 0) {
        store_->clear();
        store_->seen = {};
        store_->loaded = true;
        return;
    }
    if (store_->loaded && sameFile(st, store_->seen)) return;
    store_->seen = st;
    store_->loaded = true;
    store_->clear();
    auto content = readPrivateFile(file_);
    if (!content) {
        log("UserDefaults", "Refusing unsafe defaults file");
        return;
    }
    if (!*content || (*content)->empty()) return;
    auto parsed = json::parseObject(**content, kLimits);
    if (!parsed) {
        log("UserDefaults", "Defaults file unreadable; starting empty");
        return;
    }
    store_->document = std::move(*parsed);
    for (json::Member m : store_->document->root().members()) {
        store_->entries.insert_or_assign(std::string(m.name), classify(m.value));
    }
}

std::optional<std::string> UserDefaults::encode() const {
    json::Writer writer;
    writer.beginObject();
    for (const auto& [key, entry] : store_->entries) {
        writer.key(key);
        if (const auto* foreign = std::get_if<Foreign>(&entry)) {
            writeSorted(writer, foreign->value);
            continue;
        }
        writer.beginObject();
        if (const bool* b = std::get_if<bool>(&entry)) {
            writer.key(kBool);
            writer.boolean(*b);
        } else if (const int64_t* i = std::get_if<int64_t>(&entry)) {
            writer.key(kInt);
            writer.integer(*i);
        } else if (const double* d = std::get_if<double>(&entry)) {
            writer.key(kDouble);
            // JSON has no NaN or infinity: such a value is kept as null and reads back as none.
            if (std::isfinite(*d)) writer.number(*d);
            else writer.null();
        } else if (const Data* data = std::get_if<Data>(&entry)) {
            writer.key(kData);
            writer.beginArray();
            for (const auto& item : data->items) writer.string(base64Encode(item));
            writer.endArray();
        } else {
            writer.key(kString);
            writer.string(std::get<std::string>(entry));
        }
        writer.endObject();
    }
    writer.endObject();
    return std::move(writer).result();
}

bool UserDefaults::save(const std::string& text) const {
    if (!ensurePrivateFolder(file_.parent_path())) return false;
    if (!writeFileAtomically(file_, text)) return false;
    store_->loaded = false;  // pick up our own write's inode and time on the next read
    return true;
}

bool UserDefaults::put(const std::string& key, Value value) {
    std::lock_guard lock(mutex_);
    reloadIfChanged();
    auto& entries = store_->entries;
    std::optional<Entry> previous;
    if (auto it = entries.find(key); it != entries.end()) previous = std::move(it->second);
    std::visit(
        [&](auto&& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, DataArray>) {
                entries.insert_or_assign(key, Entry(Data{std::move(v.items)}));
            } else {
                entries.insert_or_assign(key, Entry(std::move(v)));
            }
        },
        std::move(value));
    auto text = encode();
    if (!text) {
        // A value JSON cannot carry (a text that is not UTF-8) is refused and leaves the store as it was.
        if (previous) entries.insert_or_assign(key, std::move(*previous));
        else entries.erase(key);
        return false;
    }
    return save(*text);
}

std::optional<bool> UserDefaults::boolValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    reloadIfChanged();
    auto it = store_->entries.find(key);
    if (it == store_->entries.end()) return std::nullopt;
    if (const bool* b = std::get_if<bool>(&it->second)) return *b;
    auto v = foreignMember(it->second, kBool);
    if (!v || !v->isBool()) return std::nullopt;
    return v->boolean();
}

std::optional<int64_t> UserDefaults::integer(const std::string& key) const {
    std::lock_guard lock(mutex_);
    reloadIfChanged();
    auto it = store_->entries.find(key);
    if (it == store_->entries.end()) return std::nullopt;
    if (const int64_t* i = std::get_if<int64_t>(&it->second)) return *i;
    auto v = foreignMember(it->second, kInt);
    if (!v || v->type() != json::Type::integer) return std::nullopt;
    return v->int64();
}

std::optional<double> UserDefaults::doubleValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    reloadIfChanged();
    auto it = store_->entries.find(key);
    if (it == store_->entries.end()) return std::nullopt;
    if (const double* d = std::get_if<double>(&it->second)) {
        if (!std::isfinite(*d)) return std::nullopt;  // as it reads back from the file
        return *d;
    }
    auto v = foreignMember(it->second, kDouble);
    if (!v || !v->isNumber()) return std::nullopt;
    return v->number();
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    std::lock_guard lock(mutex_);
    reloadIfChanged();
    auto it = store_->entries.find(key);
    if (it == store_->entries.end()) return std::nullopt;
    if (const std::string* s = std::get_if<std::string>(&it->second)) return *s;
    auto v = foreignMember(it->second, kString);
    if (!v || !v->isString()) return std::nullopt;
    return std::string(v->string());
}

std::optional<std::vector<std::string>> UserDefaults::dataArray(const std::string& key) const {
    std::lock_guard lock(mutex_);
    reloadIfChanged();
    auto it = store_->entries.find(key);
    if (it == store_->entries.end()) return std::nullopt;
    if (const Data* data = std::get_if<Data>(&it->second)) return data->items;
    auto v = foreignMember(it->second, kData);
    if (!v) return std::nullopt;
    return dataItems(*v);
}

bool UserDefaults::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    reloadIfChanged();
    return store_->entries.contains(key);
}

bool UserDefaults::set(const std::string& key, bool value) { return put(key, value); }
bool UserDefaults::set(const std::string& key, int64_t value) { return put(key, value); }
bool UserDefaults::set(const std::string& key, double value) { return put(key, value); }
bool UserDefaults::set(const std::string& key, const std::string& value) { return put(key, value); }
bool UserDefaults::setDataArray(const std::string& key, const std::vector<std::string>& value) {
    return put(key, DataArray{value});
}

bool UserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    reloadIfChanged();
    store_->entries.erase(key);
    auto text = encode();
    return text && save(*text);
}

}  // namespace vantorel::core
