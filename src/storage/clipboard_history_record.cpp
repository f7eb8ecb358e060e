#include "storage/clipboard_history_record.h"

#include "core/digest.h"
#include "core/record.h"
#include "storage/record_mapping.h"

namespace vantorel::storage {

namespace {

// What the version covers: every value as text, with the presence of each optional text spelled
// out so an absent text and an empty one differ.
struct VersionFields {
    std::string id;
    std::string hash;
    std::string type;
    std::string text;
    std::string textPresent;
    std::string html;
    std::string htmlPresent;
    std::string files;
    std::string filesPresent;
    std::string pinned;
    std::optional<std::string> originalDigest;
};
VT_RECORD(VersionFields);

VT_RECORD_TABLE(VersionFields,
                VT_FIELD(VersionFields, id),
                VT_FIELD(VersionFields, hash),
                VT_FIELD(VersionFields, type),
                VT_FIELD(VersionFields, text),
                VT_FIELD(VersionFields, textPresent),
                VT_FIELD(VersionFields, html),
                VT_FIELD(VersionFields, htmlPresent),
                VT_FIELD(VersionFields, files),
                VT_FIELD(VersionFields, filesPresent),
                VT_FIELD(VersionFields, pinned),
                VT_FIELD(VersionFields, originalDigest))

const char* presence(const std::optional<std::string>& v) { return v ? "true" : "false"; }

}  // namespace

// Columns in the order of the table's.
VT_RECORD_TABLE(NativeClipboardHistoryRecord,
                VT_FIELD(NativeClipboardHistoryRecord, id),
                VT_FIELD(NativeClipboardHistoryRecord, content_hash),
                VT_FIELD(NativeClipboardHistoryRecord, content_type),
                VT_FIELD(NativeClipboardHistoryRecord, preview),
                VT_FIELD(NativeClipboardHistoryRecord, text),
                VT_FIELD(NativeClipboardHistoryRecord, source_app),
                VT_FIELD(NativeClipboardHistoryRecord, source_bundle_id),
                VT_FIELD(NativeClipboardHistoryRecord, file_entries_json),
                VT_FIELD(NativeClipboardHistoryRecord, created_at).asDate(),
                VT_FIELD(NativeClipboardHistoryRecord, last_used_at).asDate(),
                VT_FIELD(NativeClipboardHistoryRecord, pinned),
                VT_FIELD(NativeClipboardHistoryRecord, html_text),
                VT_FIELD(NativeClipboardHistoryRecord, original_payload_digest))

std::optional<std::string> NativeClipboardHistoryRecord::nativeVersion() const {
    if (!id || *id <= 0) return std::nullopt;
    const VersionFields fields{
        .id = std::to_string(*id),
        .hash = content_hash,
        .type = content_type,
        .text = text.value_or(""),
        .textPresent = presence(text),
        .html = html_text.value_or(""),
        .htmlPresent = presence(html_text),
        .files = file_entries_json.value_or(""),
        .filesPresent = presence(file_entries_json),
        .pinned = pinned ? "true" : "false",
        .originalDigest = original_payload_digest,
    };
    // Keys in byte order, "/" escaped: the form the version was defined over.
    const auto canonical = core::encodeRecord(fields, {.escapeSlash = true, .canonical = true});
    if (!canonical) return std::nullopt;
    return core::sha256Hex(*canonical);
}

std::optional<NativeClipboardHistoryRecord> NativeClipboardHistoryStore::load(Database& db, int64_t id) {
    return fetchRecord<NativeClipboardHistoryRecord>(db, SqlValue(static_cast<long long>(id)));
}

}  // namespace vantorel::storage
