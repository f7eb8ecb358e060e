#pragma once
// The clipboard (the X CLIPBOARD selection): what it offers now, a change counter, and writes that
// replace the whole content in one step. Main thread only. Formats are MIME types as the owner
// offers them ("text/plain;charset=utf-8", "text/html", "image/png", "text/uri-list", ...).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::platform {

// One content as a write puts it on the clipboard: each format with its bytes, in offer order.
struct PasteboardContent {
    std::vector<std::pair<std::string, std::string>> formats;
    bool operator==(const PasteboardContent&) const = default;
};

class Pasteboard {
public:
    static constexpr std::string_view kPlainText = "text/plain;charset=utf-8";
    static constexpr std::string_view kUriList = "text/uri-list";
    static constexpr std::string_view kGnomeCopiedFiles = "x-special/gnome-copied-files";

    virtual ~Pasteboard() = default;
    // Raised each time the clipboard gets a new owner or new content, ours included.
    virtual std::int64_t changeCount() = 0;
    // The offered formats in the owner's order; empty when nothing is offered or the clipboard
    // cannot be reached.
    virtual std::vector<std::string> types() = 0;
    // The bytes of an offered format; none when it is not offered or cannot be read.
    virtual std::optional<std::string> data(std::string_view type) = 0;
    // The content as UTF-8 text; none without a text form.
    virtual std::optional<std::string> text() = 0;
    // The local files the "text/uri-list" form names (file: URIs only), in order.
    virtual std::vector<std::filesystem::path> fileURLs() = 0;
    // Replaces the whole content in one step; true when the clipboard is ours with it afterwards.
    virtual bool write(const PasteboardContent& content) = 0;
    // Gives the content up (nothing is offered afterwards); true when it is empty afterwards.
    virtual bool clear() = 0;
};

// A local file's "file://" URI: its path's bytes percent-encoded (a name that is not UTF-8 keeps
// its bytes), "/" and the characters a URI path allows as they are.
std::string fileURI(const std::filesystem::path& file);
// The "text/uri-list" text of local files: one fileURI a line, CRLF after each.
std::string fileURIList(const std::vector<std::filesystem::path>& files);
// The local files of a "text/uri-list" text ("file://" or "file://localhost" URIs; comments and
// other schemes skipped); none for a line that does not decode.
std::vector<std::filesystem::path> localFilesOf(std::string_view uriList);

}  // namespace vantorel::platform
