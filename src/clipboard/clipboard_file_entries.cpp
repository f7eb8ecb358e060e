#include "clipboard/clipboard_file_entries.h"

#include <functional>

#include "core/json.h"
#include "core/record.h"

namespace vantorel::clipboard {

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
