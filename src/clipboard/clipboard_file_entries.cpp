#include "clipboard/clipboard_file_entries.h"

#include <functional>

#include "core/json.h"
#include "core/record.h"
#include "platform/pasteboard.h"

namespace vantorel::clipboard {

namespace {

// The length of the UTF-8 sequence at text[at] when it is a valid one, else 0.
std::size_t utf8SequenceAt(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
    if (length == 0 || at + length > text.size()) return 0;
    return core::json::isUtf8(text.substr(at, length)) ? length : 0;
}

}  // namespace

std::string entryName(std::string_view bytes) {
    if (core::json::isUtf8(bytes)) return std::string(bytes);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        if (const auto length = utf8SequenceAt(bytes, i)) {
            out.append(bytes.substr(i, length));
            i += length;
            continue;
        }
        const auto byte = static_cast<unsigned char>(bytes[i++]);
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
    }
    return out;
}

std::string entryPath(const std::filesystem::path& file) {
    return core::json::isUtf8(file.native()) ? file.native() : platform::fileURI(file);
}

std::optional<std::filesystem::path> entryFile(std::string_view path) {
    if (path.starts_with('/')) return std::filesystem::path(path);
    if (!path.starts_with("file://") || path.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    const auto files = platform::localFilesOf(path);
    if (files.size() != 1) return std::nullopt;
    return files.front();
}

bool readJsonArray(std::string_view json, std::size_t maxBytes,
                   const std::function<bool(const core::json::Value&)>& read) {
    if (json.size() > maxBytes) return false;
    // The strict reader takes objects only: the array is read as the one member of a wrapper, which
    // holds exactly one member only when the text is exactly one JSON value.
    std::string wrapped;
    wrapped.reserve(json.size() + 8);
    wrapped.append("{\"a\":").append(json).append("}");
    auto document = core::json::parseObject(wrapped, {.maxBytes = wrapped.size(), .maxDepth = 256});
    if (!document) return false;
    const auto root = document->root();
    const auto array = root.find("a");
    if (root.size() != 1 || !array || !array->isArray()) return false;
    return read(*array);
}

std::optional<std::string> encodeFileEntries(const std::vector<protocol::ClipboardFileEntry>& entries) {
    core::json::Writer writer;
    writer.beginArray();
    for (const auto& entry : entries) core::writeRecord(writer, entry);
    writer.endArray();
    return std::move(writer).result();
}

std::optional<std::vector<protocol::ClipboardFileEntry>> decodeFileEntries(std::string_view json) {
    std::vector<protocol::ClipboardFileEntry> out;
    const bool ok = readJsonArray(json, json.size(), [&](const core::json::Value& array) {
        for (const auto element : array.elements()) {
            auto entry = core::decodeRecord<protocol::ClipboardFileEntry>(element);
            if (!entry) return false;
            out.push_back(std::move(*entry));
        }
        return true;
    });
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace vantorel::clipboard
