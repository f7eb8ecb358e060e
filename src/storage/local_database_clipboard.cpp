// Clipboard history items and their original payloads.

#include <algorithm>

#include "core/log.h"
#include "storage/local_database.h"

namespace vantorel::storage {

bool LocalDatabase::saveClipboardItem(const NativeClipboardHistoryRecord& item,
                                      const std::optional<NativeClipboardOriginal>& original) {
    try {
        dbQueue_->write([&](Database& db) {
            NativeClipboardOriginalStore::save(db, item, original, kClipboardByteBudget, clipboardChecks_);
        });
        return true;
    } catch (const std::exception&) {
        // The reason is left out on purpose: it may quote the refused content.
        core::log(kLogTag, "Clipboard history publication failed");
        return false;
    }
}

void LocalDatabase::trimClipboardHistory(int64_t keepCount) {
    // A negative count would read as "keep none"; refuse it rather than empty the history.
    if (keepCount < 0) {
        core::log(kLogTag, "Error trimming clipboard history: invalid keep count " + std::to_string(keepCount));
        return;
    }
    try {
        dbQueue_->write([&](Database& db) {
            db.execute(
                "DELETE FROM clipboard_items WHERE pinned = 0 AND id NOT IN "
                "(SELECT id FROM clipboard_items WHERE pinned = 0 ORDER BY last_used_at DESC LIMIT ?)",
                {keepCount});
        });
    } catch (const std::exception& e) {
        logError("Error trimming clipboard history: ", e);
    }
}

std::vector<NativeClipboardHistoryRecord> LocalDatabase::getClipboardHistory(int64_t limit) {
    // Negative would mean "no limit" to SQLite.
    const int64_t count = std::clamp<int64_t>(limit, 0, kMaxRowLimit);
    try {
        return dbQueue_->read([&](Database& db) {
            return fetchRecords<NativeClipboardHistoryRecord>(
                db, "SELECT * FROM clipboard_items ORDER BY pinned DESC, last_used_at DESC LIMIT ?", {count});
        });
    } catch (const std::exception& e) {
        logError("Error fetching clipboard history: ", e);
        return {};
    }
}

bool LocalDatabase::pinClipboardItem(int64_t id, bool pinned) {
    try {
        return dbQueue_->write([&](Database& db) {
            auto item = NativeClipboardHistoryStore::load(db, id);
            if (!item) return false;
            item->pinned = pinned;
            updateExistingRecord(db, *item);
            return true;
        });
    } catch (const std::exception& e) {
        logError("Error pinning clipboard item " + std::to_string(id) + ": ", e);
        return false;
    }
}

std::optional<NativeClipboardHistoryRecord> LocalDatabase::getClipboardItem(int64_t id) {
    try {
        return dbQueue_->read([&](Database& db) { return NativeClipboardHistoryStore::load(db, id); });
    } catch (const std::exception& e) {
        logError("Error fetching clipboard item " + std::to_string(id) + ": ", e);
        return std::nullopt;
    }
}

bool LocalDatabase::pinClipboardItemConfirmed(int64_t id, std::string_view expectedVersion, bool pinned) {
    return dbQueue_->write([&](Database& db) {
        auto item = NativeClipboardHistoryStore::load(db, id);
        if (!item) throw NativeClipboardFailure(NativeClipboardError::changed);
        const auto version = item->nativeVersion();
        if (!version || *version != expectedVersion) throw NativeClipboardFailure(NativeClipboardError::changed);
        item->pinned = pinned;
        updateExistingRecord(db, *item);
        return true;
    });
}

bool LocalDatabase::deleteClipboardItemConfirmed(int64_t id) {
    return dbQueue_->write([&](Database& db) { return db.execute("DELETE FROM clipboard_items WHERE id = ?", {id}) > 0; });
}

NativeClipboardOriginal LocalDatabase::clipboardOriginal(int64_t id, std::string_view digest) {
    return dbQueue_->read([&](Database& db) { return NativeClipboardOriginalStore::load(db, id, digest); });
}

}  // namespace vantorel::storage
