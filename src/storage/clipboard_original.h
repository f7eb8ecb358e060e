#pragma once
// The original pasteboard payload of a clipboard history item, its canonical serialisation
// and its table "clipboard_originals".

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "storage/clipboard_history_record.h"
#include "storage/native_errors.h"
#include "storage/sqlite_database.h"

namespace vantorel::storage {

struct NativeClipboardOriginal {
    // The pasteboard types that are kept.
    static constexpr std::array<std::string_view, 7> formats = {
        "public.utf8-plain-text", "public.html", "public.rtf", "com.apple.flat-rtfd",
        "public.png",             "public.tiff", "com.adobe.pdf"};
    static constexpr size_t kMaxItems = 100;
    static constexpr size_t kMaxDataBytes = 5'000'000;
    static constexpr size_t kMaxStoredBytes = 7'000'000;

    int64_t schemaVersion = 1;
    // One map per pasteboard item, from type name to its bytes.
    std::vector<std::map<std::string, std::string>> items;

    // Throws NativeClipboardOriginalFailure (unsupported, limit).
    void validate() const;
    // validate(), then the canonical serialisation:
    // {"items":[{"<type>":"<base64>",...},...],"schemaVersion":1}, keys in byte order, no
    // whitespace, "/" unescaped.
    std::string encoded() const;
    // Stored bytes that must be the canonical serialisation with the given digest. Throws
    // NativeClipboardOriginalFailure, or NativeClipboardOriginalDecodingError when the JSON
    // does not parse into the two fields.
    static NativeClipboardOriginal decode(std::string_view bytes, std::string_view digest);
    // SHA-256 of the bytes, 64 lower-case hex characters.
    static std::string digest(std::string_view bytes);

    bool operator==(const NativeClipboardOriginal&) const = default;
};

class NativeClipboardOriginalDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The sensitive-content tests of the clipboard area, installed by it. Without them every item
// is treated as sensitive, so nothing is stored unchecked.
struct ClipboardContentChecks {
    // The item's text or HTML text holds a sensitive marker.
    std::function<bool(const NativeClipboardHistoryRecord&)> isSensitive;
    // The payload holds recognised credentials.
    std::function<bool(const NativeClipboardOriginal&)> containsRecognizedCredentials;
};

struct NativeClipboardOriginalStore {
    static constexpr int64_t kMaxByteBudget = 100'000'000;

    // Schema step: adds "original_payload_digest" when missing and creates the table.
    static void migrate(Database& db);
    // Inside the caller's write transaction: stores or refreshes the history row and, budget
    // permitting, the original. Returns whether the stored row has an original afterwards. Any
    // throw leaves the transaction to be rolled back.
    static bool save(Database& db, const NativeClipboardHistoryRecord& item,
                     const std::optional<NativeClipboardOriginal>& original, int64_t byteBudget,
                     const ClipboardContentChecks& checks);
    // The stored original of the item, checked against the digest the row names.
    static NativeClipboardOriginal load(Database& db, int64_t id, std::string_view digest);
};

}  // namespace vantorel::storage
