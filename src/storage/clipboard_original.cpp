#include "storage/clipboard_original.h"

#include <algorithm>

#include "core/digest.h"
#include "core/json.h"
#include "core/record.h"
#include "storage/record_mapping.h"

namespace vantorel::storage {

namespace {

[[noreturn]] void fail(NativeClipboardOriginalError error) { throw NativeClipboardOriginalFailure(error); }

bool isKeptFormat(std::string_view type) {
    return std::find(NativeClipboardOriginal::formats.begin(), NativeClipboardOriginal::formats.end(), type) !=
           NativeClipboardOriginal::formats.end();
}

// The stored form: each item's data as base64 text.
struct StoredOriginal {
    std::vector<std::map<std::string, std::string>> items;
    int64_t schemaVersion = 0;
};
VT_RECORD(StoredOriginal);

VT_RECORD_TABLE(StoredOriginal, VT_FIELD(StoredOriginal, items), VT_FIELD(StoredOriginal, schemaVersion))

}  // namespace

void NativeClipboardOriginal::validate() const {
    if (schemaVersion != 1 || items.empty() || items.size() > kMaxItems) fail(NativeClipboardOriginalError::unsupported);
    size_t total = 0;
    for (const auto& item : items) {
        if (item.empty()) fail(NativeClipboardOriginalError::unsupported);
        for (const auto& [type, data] : item) {
            if (!isKeptFormat(type)) fail(NativeClipboardOriginalError::unsupported);
            if (data.size() > kMaxDataBytes - total) fail(NativeClipboardOriginalError::limit);
            total += data.size();
        }
    }
}

std::string NativeClipboardOriginal::encoded() const {
    validate();
    StoredOriginal stored;
    stored.schemaVersion = schemaVersion;
    stored.items.reserve(items.size());
    for (const auto& item : items) {
        auto& encodedItem = stored.items.emplace_back();
        for (const auto& [type, data] : item) encodedItem.emplace(type, core::base64Encode(data));
    }
    // Keys in byte order (the maps keep their types sorted), "/" unescaped.
    auto text = core::encodeRecord(stored, {.escapeSlash = false, .canonical = true});
    // Only the kept formats' names and base64 text are written, so this cannot fail.
    if (!text) fail(NativeClipboardOriginalError::unsupported);
    return std::move(*text);
}

std::string NativeClipboardOriginal::digest(std::string_view bytes) { return core::sha256Hex(bytes); }

NativeClipboardOriginal NativeClipboardOriginal::decode(std::string_view bytes, std::string_view expectedDigest) {
    if (bytes.size() > kMaxStoredBytes) fail(NativeClipboardOriginalError::corrupt);
    if (digest(bytes) != expectedDigest) fail(NativeClipboardOriginalError::corrupt);

    auto document = core::json::parseObject(bytes, {.maxBytes = kMaxStoredBytes, .maxDepth = 256});
    if (!document) {
        // A name given twice or nesting no payload has can only be bytes that are not canonical;
        // anything that is not an object is not a payload at all.
        const auto first = bytes.find_first_not_of(" \t\r\n");
        const bool object = first != std::string_view::npos && bytes[first] == '{';
        if (document.error() == core::json::ParseFailure::invalid && object) fail(NativeClipboardOriginalError::corrupt);
        throw NativeClipboardOriginalDecodingError("payload is not a JSON object");
    }
    auto stored = core::decodeRecord<StoredOriginal>(document->root());
    if (!stored) throw NativeClipboardOriginalDecodingError(stored.error().description());

    NativeClipboardOriginal result;
    result.schemaVersion = stored->schemaVersion;
    result.items.reserve(stored->items.size());
    for (const auto& encodedItem : stored->items) {
        auto& item = result.items.emplace_back();
        for (const auto& [type, text] : encodedItem) {
            auto data = core::base64Decode(text);
            if (!data) throw NativeClipboardOriginalDecodingError("item data is not base64");
            item.emplace(type, std::move(*data));
        }
    }
    result.validate();
    if (result.encoded() != bytes) fail(NativeClipboardOriginalError::corrupt);
    return result;
}

void NativeClipboardOriginalStore::migrate(Database& db) {
    const auto columns = db.columnNames("clipboard_items");
    if (std::find(columns.begin(), columns.end(), "original_payload_digest") == columns.end()) {
        db.executeScript("ALTER TABLE clipboard_items ADD COLUMN original_payload_digest TEXT");
    }
    db.executeScript(
        "CREATE TABLE IF NOT EXISTS clipboard_originals(item_id INTEGER PRIMARY KEY REFERENCES clipboard_items(id) ON "
        "DELETE CASCADE,digest TEXT NOT NULL,data BLOB NOT NULL)");
}

bool NativeClipboardOriginalStore::save(Database& db, const NativeClipboardHistoryRecord& item,
                                        const std::optional<NativeClipboardOriginal>& original, int64_t byteBudget,
                                        const ClipboardContentChecks& checks) {
    if (byteBudget < 1 || byteBudget > kMaxByteBudget) fail(NativeClipboardOriginalError::limit);
    if (!checks.isSensitive || checks.isSensitive(item)) throw NativeClipboardFailure(NativeClipboardError::sensitive);

    NativeClipboardHistoryRecord working;
    auto stored = fetchRecords<NativeClipboardHistoryRecord>(db, "SELECT * FROM clipboard_items WHERE content_hash = ?",
                                                             {item.content_hash});
    if (stored.empty()) {
        working = item;
        working.original_payload_digest.reset();
        insertRecord(db, working);
    } else {
        working = std::move(stored.front());
        working.last_used_at = item.last_used_at;
        updateExistingRecord(db, working);
    }
    if (!working.id) fail(NativeClipboardOriginalError::corrupt);
    if (!original) return working.original_payload_digest.has_value();

    if (!checks.containsRecognizedCredentials || checks.containsRecognizedCredentials(*original)) {
        throw NativeClipboardFailure(NativeClipboardError::sensitive);
    }
    const std::string data = original->encoded();
    const std::string payloadDigest = NativeClipboardOriginal::digest(data);
    if (payloadDigest != working.content_hash) fail(NativeClipboardOriginalError::corrupt);

    db.execute("DELETE FROM clipboard_originals WHERE item_id NOT IN (SELECT id FROM clipboard_items)");
    const auto used = db.queryOne("SELECT COALESCE(SUM(length(data)),0) FROM clipboard_originals WHERE item_id<>?",
                                  {*working.id});
    const int64_t usedBytes = used ? std::get<int64_t>((*used)[0].storage()) : 0;
    if (byteBudget - usedBytes < static_cast<int64_t>(data.size())) return working.original_payload_digest.has_value();

    db.execute(
        "INSERT INTO clipboard_originals(item_id,digest,data) VALUES(?,?,?) ON CONFLICT(item_id) DO UPDATE SET "
        "digest=excluded.digest,data=excluded.data",
        {*working.id, payloadDigest, Blob{data}});
    working.original_payload_digest = payloadDigest;
    updateExistingRecord(db, working);
    return true;
}

NativeClipboardOriginal NativeClipboardOriginalStore::load(Database& db, int64_t id, std::string_view digest) {
    const auto row = db.queryOne("SELECT digest,data FROM clipboard_originals WHERE item_id=?", {id});
    if (!row) fail(NativeClipboardOriginalError::corrupt);
    const auto* storedDigest = std::get_if<std::string>(&(*row)[0].storage());
    const auto* data = std::get_if<Blob>(&(*row)[1].storage());
    if (!storedDigest || *storedDigest != digest || !data) fail(NativeClipboardOriginalError::corrupt);
    return NativeClipboardOriginal::decode(data->bytes, digest);
}

}  // namespace vantorel::storage
