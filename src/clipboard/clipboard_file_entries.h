#pragma once
// The JSON array of a history row's file entries ("file_entries_json"), written and read back.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/clipboard_payloads.h"

namespace vantorel::core::json {
class Value;
}

namespace vantorel::clipboard {

// A copied file's name (or extension) as an entry shows it: the bytes themselves when they are UTF-8,
// else with each byte outside UTF-8 written "%XX"; the JSON of the wire and of the history carries
// only UTF-8.
std::string entryName(std::string_view bytes);
// A copied file's path as an entry carries it: the path itself when it is UTF-8, else its "file://"
// URI (platform::fileURI), which keeps the bytes and is never taken for a path (those begin with "/").
std::string entryPath(const std::filesystem::path& file);
// The file an entry's path names, in either form; none for anything else.
std::optional<std::filesystem::path> entryFile(std::string_view path);

// The entries as a JSON array (compact, the record's keys); none when one cannot be written.
std::optional<std::string> encodeFileEntries(const std::vector<protocol::ClipboardFileEntry>& entries);
// Each entry of a JSON array of ClipboardFileEntry objects; none for anything else.
std::optional<std::vector<protocol::ClipboardFileEntry>> decodeFileEntries(std::string_view json);
// Calls `read` with the array of a strict JSON text whose top level is an array (at most maxBytes,
// UTF-8, no name given twice); false, without calling it, for any other text.
bool readJsonArray(std::string_view json, std::size_t maxBytes, const std::function<bool(const core::json::Value&)>& read);

}  // namespace vantorel::clipboard
