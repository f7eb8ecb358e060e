#include "storage/clipboard_history_record.h"

#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/digest.h"

namespace vantorel::storage {

std::optional<std::string> NativeClipboardHistoryRecord::nativeVersion() const {
    if (!id || *id <= 0) return std::nullopt;
    const auto presence = [](const std::optional<std::string>& v) { return v ? "true" : "false"; };
    nlohmann::json object = {
        {"id", std::to_string(*id)},
        {"hash", content_hash},
        {"type", content_type},
        {"text", text.value_or("")},
        {"textPresent", presence(text)},
        {"html", html_text.value_or("")},
        {"htmlPresent", presence(html_text)},
        {"files", file_entries_json.value_or("")},
        {"filesPresent", presence(file_entries_json)},
        {"pinned", pinned ? "true" : "false"},
    };
    if (original_payload_digest) object["originalDigest"] = *original_payload_digest;
    try {
        return core::sha256Hex(core::canonicalJson(object, {.escapeSlash = true}));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<Column> NativeClipboardHistoryRecord::columns() const {
    return {
        {"id", id},
        {"content_hash", content_hash},
        {"content_type", content_type},
        {"preview", preview},
        {"text", text},
        {"source_app", source_app},
        {"source_bundle_id", source_bundle_id},
        {"file_entries_json", file_entries_json},
        {"created_at", dateValue(created_at)},
        {"last_used_at", dateValue(last_used_at)},
        {"pinned", pinned},
        {"html_text", html_text},
        {"original_payload_digest", original_payload_digest},
    };
}

NativeClipboardHistoryRecord NativeClipboardHistoryRecord::fromRow(const Row& row) {
    NativeClipboardHistoryRecord r;
    r.id = row.integer("id");
    r.content_hash = row.text("content_hash");
    r.content_type = row.text("content_type");
    r.preview = row.text("preview");
    r.text = row.optionalText("text");
    r.html_text = row.optionalText("html_text");
    r.source_app = row.optionalText("source_app");
    r.source_bundle_id = row.optionalText("source_bundle_id");
    r.file_entries_json = row.optionalText("file_entries_json");
    r.created_at = row.date("created_at");
    r.last_used_at = row.date("last_used_at");
    r.pinned = row.boolean("pinned");
    r.original_payload_digest = row.optionalText("original_payload_digest");
    return r;
}

std::optional<NativeClipboardHistoryRecord> NativeClipboardHistoryStore::load(Database& db, int64_t id) {
    return fetchRecord<NativeClipboardHistoryRecord>(db, SqlValue(static_cast<long long>(id)));
}

}  // namespace vantorel::storage
