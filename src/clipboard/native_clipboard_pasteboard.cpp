#include "clipboard/native_clipboard_pasteboard.h"

#include "clipboard/clipboard_file_entries.h"
#include "clipboard/clipboard_formats.h"
#include "core/main_thread.h"
#include "storage/native_errors.h"

namespace vantorel::clipboard {

using storage::NativeClipboardError;
using storage::NativeClipboardFailure;

NativeClipboardPasteboard::Writer NativeClipboardPasteboard::prepare(std::shared_ptr<platform::Pasteboard> pasteboard,
                                          const std::vector<std::map<std::string, std::string>>& items) {
    if (!core::isMainThread() || items.size() > 1) throw NativeClipboardFailure(NativeClipboardError::unsupported);
    platform::PasteboardContent content;
    if (!items.empty()) {
        for (const auto& [type, bytes] : items.front()) {
            const auto mime = formats::mimeOf(type);
            if (!mime) throw NativeClipboardFailure(NativeClipboardError::writeFailed);
            content.formats.emplace_back(std::string(*mime), bytes);
        }
    }
    return [pasteboard = std::move(pasteboard), content = std::move(content)](
               const std::vector<std::filesystem::path>& files) {
        if (!core::isMainThread()) throw NativeClipboardFailure(NativeClipboardError::unsupported);
        if (!pasteboard) return false;
        if (!files.empty()) return pasteboard->write(filesContent(files));
        if (content.formats.empty()) return false;
        return pasteboard->write(content);
    };
}

platform::PasteboardContent NativeClipboardPasteboard::filesContent(const std::vector<std::filesystem::path>& files) {
    const std::string uris = platform::fileURIList(files);
    std::string copied = "copy";
    std::string paths;
    for (std::size_t at = 0; at < uris.size();) {
        const auto end = uris.find("\r\n", at);
        copied += "\n" + uris.substr(at, end - at);
        at = end + 2;
    }
    // The text form is labelled UTF-8: a name that is not is written escaped there (the URIs keep its bytes).
    for (const auto& file : files) paths += (paths.empty() ? "" : "\n") + entryName(file.native());
    return {{{std::string(platform::Pasteboard::kUriList), uris},
             {std::string(platform::Pasteboard::kGnomeCopiedFiles), copied},
             {std::string(platform::Pasteboard::kPlainText), paths}}};
}

platform::PasteboardContent NativeClipboardPasteboard::textContent(const std::string& text,
                                                                   const std::optional<std::string>& html) {
    platform::PasteboardContent content{{{std::string(platform::Pasteboard::kPlainText), text}}};
    if (html) content.formats.emplace_back(std::string(formats::kMimeHTML), *html);
    return content;
}

}  // namespace vantorel::clipboard
