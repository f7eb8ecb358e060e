#include "clipboard/clipboard_thumbnail_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/private_files.h"

namespace vantorel::clipboard {

namespace {

bool isContentHash(std::string_view hash) {
    if (hash.size() != 64) return false;
    return std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string fileName(std::string_view hash) { return std::string(hash) + ".jpg"; }

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The folder's entries in listing order ("." and ".." never; other hidden ones when asked).
std::vector<std::string> entries(int folder, bool hidden) {
    std::vector<std::string> out;
    core::UniqueFd copy(::dup(folder));
    if (!copy) return out;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy.get()));
    if (!dir) return out;
    copy.release();  // the stream owns it now
    ::rewinddir(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || (!hidden && name.front() == '.')) continue;
        out.emplace_back(name);
    }
    return out;
}

}  // namespace

bool ClipboardThumbnailCache::write(std::string_view contentHash, std::string_view bytes) {
    if (!folder_ || !isContentHash(contentHash)) return false;
    auto folder = core::openPrivateFolder(*folder_);
    if (!folder) return false;
    return core::replacePrivateFile(folder->get(), fileName(contentHash), bytes).has_value();
}

std::optional<std::string> ClipboardThumbnailCache::read(std::string_view contentHash) const {
    if (!folder_ || !isContentHash(contentHash)) return std::nullopt;
    auto folder = core::openPrivateFolder(*folder_);
    if (!folder) return std::nullopt;
    auto file = core::openPrivateFile(folder->get(), fileName(contentHash));
    if (!file) return std::nullopt;
    auto bytes = core::readAll(file->get());
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

void ClipboardThumbnailCache::evict(std::size_t keep) {
    if (!folder_) return;
    auto folder = core::openPrivateFolder(*folder_);
    if (!folder) return;
    const auto names = entries(folder->get(), false);
    if (names.size() <= keep) return;
    struct Dated {
        std::string name;
        struct timespec modified;
    };
    std::vector<Dated> dated;
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        dated.push_back({name, st.st_mtim});
    }
    if (dated.size() <= keep) return;
    std::stable_sort(dated.begin(), dated.end(), [](const Dated& a, const Dated& b) {
        return a.modified.tv_sec != b.modified.tv_sec ? a.modified.tv_sec < b.modified.tv_sec
                                                      : a.modified.tv_nsec < b.modified.tv_nsec;
    });
    for (std::size_t i = 0; i + keep < dated.size(); ++i) ::unlinkat(folder->get(), dated[i].name.c_str(), 0);
}

void ClipboardThumbnailCache::clear() {
    if (!folder_) return;
    auto folder = core::openPrivateFolder(*folder_);
    if (!folder) return;
    // Hidden entries too: everything in the folder goes.
    const auto names = entries(folder->get(), true);
    for (const auto& name : names) {
        if (::unlinkat(folder->get(), name.c_str(), 0) != 0) ::unlinkat(folder->get(), name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace vantorel::clipboard
