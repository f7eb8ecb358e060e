#pragma once
// The JSON array of a history row's file entries ("file_entries_json"), written and read back.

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

// The entries as a JSON array (compact, the record's keys); none when one cannot be written.
std::optional<std::string> encodeFileEntries(const std::vector<protocol::ClipboardFileEntry>& entries);
// Each entry of a JSON array of ClipboardFileEntry objects; none for anything else.
std::optional<std::vector<protocol::ClipboardFileEntry>> decodeFileEntries(std::string_view json);
// Calls `read` with the array of a strict JSON text whose top level is an array (at most maxBytes,
// UTF-8, no name given twice); false, without calling it, for any other text.
bool readJsonArray(std::string_view json, std::size_t maxBytes, const std::function<bool(const core::json::Value&)>& read);

}  // namespace vantorel::clipboard
