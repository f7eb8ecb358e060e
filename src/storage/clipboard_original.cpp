#include "storage/clipboard_original.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/digest.h"

namespace vantorel::storage {

namespace {

[[noreturn]] void fail(NativeClipboardOriginalError error) { throw NativeClipboardOriginalFailure(error); }

bool isKeptFormat(std::string_view type) {
    return std::find(NativeClipboardOriginal::formats.begin(), NativeClipboardOriginal::formats.end(), type) !=
           NativeClipboardOriginal::formats.end();
}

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
    nlohmann::json list = nlohmann::json::array();
    for (const auto& item : items) {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [type, data] : item) object[type] = core::base64Encode(data);
        list.push_back(std::move(object));
    }
    const nlohmann::json root = {{"items", std::move(list)}, {"schemaVersion", schemaVersion}};
    return core::canonicalJson(root, {.escapeSlash = false});
}

std::string NativeClipboardOriginal::digest(std::string_view bytes) { return core::sha256Hex(bytes); }

NativeClipboardOriginal NativeClipboardOriginal::decode(std::string_view bytes, std::string_view expectedDigest) {
    if (bytes.size() > kMaxStoredBytes) fail(NativeClipboardOriginalError::corrupt);
    if (digest(bytes) != expectedDigest) fail(NativeClipboardOriginalError::corrupt);

    NativeClipboardOriginal result;
    const auto json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) throw NativeClipboardOriginalDecodingError("payload is not a JSON object");
    const auto items = json.find("items");
    const auto version = json.find("schemaVersion");
    if (items == json.end() || !items->is_array()) throw NativeClipboardOriginalDecodingError("missing items");
    if (version == json.end() || !(version->is_number_integer())) {
        throw NativeClipboardOriginalDecodingError("missing schemaVersion");
    }
    result.schemaVersion = version->get<int64_t>();
    for (const auto& item : *items) {
        if (!item.is_object()) throw NativeClipboardOriginalDecodingError("item is not an object");
        std::map<std::string, std::string> map;
        for (auto it = item.begin(); it != item.end(); ++it) {
            if (!it.value().is_string()) throw NativeClipboardOriginalDecodingError("item data is not text");
            auto data = core::base64Decode(it.value().get_ref<const std::string&>());
            if (!data) throw NativeClipboardOriginalDecodingError("item data is not base64");
            map.emplace(it.key(), std::move(*data));
        }
        result.items.push_back(std::move(map));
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
    auto stored = db.queryOne("SELECT * FROM clipboard_items WHERE content_hash = ?", {item.content_hash});
    if (!stored) {
        working = item;
        working.original_payload_digest.reset();
        insertRecord(db, working);
    } else {
        working = NativeClipboardHistoryRecord::fromRow(*stored);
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
