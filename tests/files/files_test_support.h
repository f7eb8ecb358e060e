#pragma once
// What the folder-grant tests share: bookmark preferences in memory, temporary folder trees at
// their real paths (links resolved), raw file helpers and a count of this process's descriptors.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "files/grants/bookmark_manager.h"
#include "support/temp_home.h"

namespace vantorel::testing {

namespace fs = std::filesystem;

class MemoryBookmarkPreferences final : public files::NativeBookmarkPreferences {
public:
    std::optional<std::vector<std::string>> array(const std::string& key) const override {
        ++reads;
        const auto found = values.find(key);
        if (found == values.end()) return std::nullopt;
        return found->second;
    }
    void set(const std::string& key, const std::optional<std::vector<std::string>>& value) override {
        ++writes;
        if (value) values[key] = *value;
        else values.erase(key);
    }

    std::map<std::string, std::vector<std::string>> values;
    mutable int reads = 0;
    int writes = 0;
};

// A temporary folder reached by its real path: descriptor paths never name a link.
class TempTree {
public:
    TempTree() : root_(fs::canonical(dir_.path())) {}
    const fs::path& path() const { return root_; }
    fs::path operator/(const std::string& relative) const { return root_ / relative; }

    fs::path folder(const std::string& relative, mode_t mode = 0755) const {
        const auto p = root_ / relative;
        fs::create_directories(p);
        ::chmod(p.c_str(), mode);
        return p;
    }
    fs::path file(const std::string& relative, const std::string& content = "", mode_t mode = 0644) const {
        const auto p = root_ / relative;
        fs::create_directories(p.parent_path());
        writeText(p, content);
        ::chmod(p.c_str(), mode);
        return p;
    }

private:
    TempDir dir_;
    fs::path root_;
};

inline std::string fileBytes(const fs::path& path) { return readText(path); }

inline struct stat statOf(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

// Descriptors this process has open now.
inline int openDescriptorCount() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) ++count;
        ::closedir(dir);
    }
    return count;
}

}  // namespace vantorel::testing
