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

#include "core/unique_fd.h"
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

// Folders nested below `top` until their path is longer than `bytes`, made and removed one
// component at a time from descriptors: the whole path is never handed to the kernel.
class DeepChain {
public:
    DeepChain(const fs::path& top, std::size_t bytes) : top_(top), path_(top) {
        fs::create_directories(top);
        levels_.emplace_back(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        while (path_.native().size() <= bytes && levels_.back()) {
            ::mkdirat(levels_.back().get(), kSegment, 0755);
            levels_.emplace_back(::openat(levels_.back().get(), kSegment, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            path_ /= kSegment;
        }
    }
    ~DeepChain() {
        for (const auto& name : files_) ::unlinkat(levels_.back().get(), name.c_str(), 0);
        for (std::size_t i = levels_.size() - 1; i > 0; --i) {
            levels_.pop_back();
            ::unlinkat(levels_.back().get(), kSegment, AT_REMOVEDIR);
        }
    }
    DeepChain(const DeepChain&) = delete;
    DeepChain& operator=(const DeepChain&) = delete;

    // The deepest folder's path.
    const fs::path& path() const { return path_; }
    // A one-byte file in the deepest folder.
    fs::path file(const std::string& name) {
        core::UniqueFd made(::openat(levels_.back().get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (made && ::write(made.get(), "x", 1) == 1) files_.push_back(name);
        return path_ / name;
    }

private:
    static constexpr const char* kSegment =
        "segment-of-a-long-path-segment-of-a-long-path-segment-of-a-long-path-segment-of-a-long-path-"
        "segment-of-a-long-path-segment-of-a-long-path-segment-of-a-long-path-segment-of-a-long-path";
    fs::path top_;
    fs::path path_;
    std::vector<core::UniqueFd> levels_;
    std::vector<std::string> files_;
};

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
