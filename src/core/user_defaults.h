#pragma once
// The typed user-defaults store: a private JSON file whose values keep their kind, so a
// Boolean is never read back as an integer or a text.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/paths.h"

namespace vantorel::core {

class UserDefaults {
public:
    // userDefaultsFolder()/"defaults.json": where the application keeps its store.
    static std::filesystem::path standardFile();
    // The same file for the given folder rules.
    static std::filesystem::path standardFile(const FolderRules& folders);
    explicit UserDefaults(std::filesystem::path file);
    ~UserDefaults();

    std::optional<bool> boolValue(const std::string& key) const;
    std::optional<int64_t> integer(const std::string& key) const;
    std::optional<double> doubleValue(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    // A list of byte strings (stored as base64 texts). None when the key is missing or holds
    // another kind, or any element is not one of ours.
    std::optional<std::vector<std::string>> dataArray(const std::string& key) const;
    bool contains(const std::string& key) const;

    // Writes go straight to disk (atomic replace); false when the file could not be written.
    bool set(const std::string& key, bool value);
    bool set(const std::string& key, int64_t value);
    bool set(const std::string& key, int value) { return set(key, int64_t(value)); }
    bool set(const std::string& key, double value);
    bool set(const std::string& key, const std::string& value);
    bool set(const std::string& key, const char* value) { return set(key, std::string(value)); }
    bool setDataArray(const std::string& key, const std::vector<std::string>& value);
    bool remove(const std::string& key);

    const std::filesystem::path& file() const { return file_; }

private:
    struct Store;
    struct DataArray {
        std::vector<std::string> items;
    };
    using Value = std::variant<bool, int64_t, double, std::string, DataArray>;
    void reloadIfChanged() const;
    // The whole file's text, or none when a value cannot be written as JSON.
    std::optional<std::string> encode() const;
    bool save(const std::string& text) const;
    bool put(const std::string& key, Value value);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::unique_ptr<Store> store_;
};

}  // namespace vantorel::core
