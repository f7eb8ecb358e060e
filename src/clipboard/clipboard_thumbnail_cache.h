#pragma once
// The history's thumbnail files: one per recorded item that had a snapshot thumbnail, named by its
// content hash and ".jpg" (the bytes are PNG), in a private folder (0700, files 0600) under the
// user's caches; the newest 20 are kept.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::clipboard {

class ClipboardThumbnailCache {
public:
    static constexpr const char* kFolderName = "clipboard-thumbs";

    // `folder`: the cache folder ($XDG_CACHE_HOME/com.glenmarsh.vantorel/clipboard-thumbs); none:
    // no thumbnail file is written, read or deleted.
    explicit ClipboardThumbnailCache(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

    const std::optional<std::filesystem::path>& folder() const { return folder_; }

    // Replaces the item's file; false when it could not be written.
    bool write(std::string_view contentHash, std::string_view bytes);
    // The item's file, none when missing or unreadable.
    std::optional<std::string> read(std::string_view contentHash) const;
    // Keeps the `keep` newest files by modification time (files without a readable time stay).
    void evict(std::size_t keep);
    // Deletes every entry; the folder stays.
    void clear();

private:
    std::optional<std::filesystem::path> folder_;
};

}  // namespace vantorel::clipboard
