#pragma once
// A row of the clipboard history ("clipboard_items") and its version token.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record_decl.h"
#include "storage/sqlite_database.h"

namespace vantorel::storage {

struct NativeClipboardHistoryRecord {
    static constexpr const char* kTable = "clipboard_items";
    static constexpr const char* kKey = "id";

    std::optional<int64_t> id;
    std::string content_hash;
    std::string content_type;
    std::string preview;
    std::optional<std::string> text;
    std::optional<std::string> html_text;
    std::optional<std::string> source_app;
    std::optional<std::string> source_bundle_id;
    std::optional<std::string> file_entries_json;
    int64_t created_at = 0;
    int64_t last_used_at = 0;
    bool pinned = false;
    std::optional<std::string> original_payload_digest;

    // 64 lower-case hex characters over everything an operation may rely on (not the preview,
    // the source application or the dates); absent for a record that was never stored, or whose
    // texts are not UTF-8.
    std::optional<std::string> nativeVersion() const;

    bool hasKey() const { return id.has_value(); }
    void didInsert(int64_t rowId) { id = rowId; }
    bool operator==(const NativeClipboardHistoryRecord&) const = default;
};
VT_RECORD(NativeClipboardHistoryRecord);

struct NativeClipboardHistoryStore {
    // The row with that id inside the caller's read or write, or absent. Database errors pass.
    static std::optional<NativeClipboardHistoryRecord> load(Database& db, int64_t id);
};

}  // namespace vantorel::storage
