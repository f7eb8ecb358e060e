#pragma once
// The clipboard write of a restore, prepared before anything changes: the one item's data checked
// and mapped to MIME types now, written later in one step that replaces the whole content (the
// clipboard is never emptied first, so a failed write keeps what was there).

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pasteboard.h"

namespace vantorel::clipboard {

struct NativeClipboardPasteboard {
    // Given file paths (a launch reference's path each), writes them as the content; given none,
    // the prepared item. Returns whether the clipboard took the write. Throws
    // NativeClipboardFailure(unsupported) off the main thread.
    using Writer = std::function<bool(const std::vector<std::filesystem::path>& files)>;

    // Throws NativeClipboardFailure: `unsupported` off the main thread or for more than one item
    // (the X clipboard holds one), `writeFailed` for a type that cannot be written.
    static Writer prepare(std::shared_ptr<platform::Pasteboard> pasteboard,
                          const std::vector<std::map<std::string, std::string>>& items);

    // The content of a file list: "text/uri-list", the file manager's copied-files form and the
    // paths as text.
    static platform::PasteboardContent filesContent(const std::vector<std::filesystem::path>& files);
    // Plain text, with its HTML form when given.
    static platform::PasteboardContent textContent(const std::string& text,
                                                   const std::optional<std::string>& html = std::nullopt);
};

}  // namespace vantorel::clipboard
