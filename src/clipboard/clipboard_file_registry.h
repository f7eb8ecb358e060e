#pragma once
// What the clipboard needs of the file search's registry of file ids: an id for each copied file
// (so the owner can act on it later through the search's confined readers), and the file behind an
// id when a history item is restored. The coordinator binds it to its file launcher.

#include <filesystem>
#include <optional>
#include <string>

namespace vantorel::clipboard {

class ClipboardFileRegistry {
public:
    virtual ~ClipboardFileRegistry() = default;
    // The id an equal file URL is registered under, else a new one for it. Never fails.
    virtual std::string getOrRegisterFileId(const std::filesystem::path& url) = 0;
    // The file registered under the id by an earlier search or copy; none when unknown (or gone).
    virtual std::optional<std::filesystem::path> resolveFile(const std::string& fileId) = 0;
};

}  // namespace vantorel::clipboard
