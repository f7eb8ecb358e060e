#pragma once
// A history item as the typed clipboard operations see it: its restore mode, its sensitive test,
// and the preparation of "clipboard:restore" and "clipboard:pin", which checks the item against the
// version the caller saw, works out everything a restore writes before anything is touched, and
// hands back an effect that checks it all again inside the fence, right before the one write.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/native_clipboard_pasteboard.h"
#include "files/grants/folder_bookmark.h"
#include "operations/native_prepared_operation.h"
#include "protocol/native_typed_operation.h"
#include "storage/clipboard_history_record.h"
#include "storage/clipboard_original.h"
#include "storage/native_errors.h"

namespace vantorel::clipboard {

using storage::NativeClipboardError;
using storage::NativeClipboardFailure;
using storage::NativeClipboardHistoryRecord;

// "files", "original", "richText", "text", or none when the item cannot be restored (file entries
// that are not a JSON array of objects, or nothing to write).
std::optional<std::string> nativeRestoreMode(const NativeClipboardHistoryRecord& record);

struct NativeClipboardHistory {
    static constexpr std::size_t kMaxFileEntriesBytes = 5'000'000;
    static constexpr std::size_t kMaxFileEntries = 100;
    static constexpr std::size_t kMaxTextBytes = 5'000'000;

    // Whether the item's text or HTML text looks like a credential (the shared detector).
    static bool sensitive(const NativeClipboardHistoryRecord& record);

    // One file entry as a restore reads it.
    struct File {
        std::optional<std::string> path;
        std::optional<std::string> fileId;
    };

    // Everything the preparation and the effect reach outside.
    struct IO {
        // The history row; may throw.
        std::function<std::optional<NativeClipboardHistoryRecord>(std::int64_t id)> load;
        // The stored original, checked against the digest; throws its store's errors.
        std::function<storage::NativeClipboardOriginal(std::int64_t id, const std::string& digest)> original;
        // In one write transaction: the row still has the version, then its pin is set; throws
        // NativeClipboardFailure(changed) otherwise.
        std::function<bool(std::int64_t id, const std::string& expectedVersion, bool pinned)> pin;
        // The granted folders now under access (each opened only while it is the folder granted),
        // and the token that changes with that set.
        std::function<files::GrantedRoots()> roots;
        std::function<std::string()> revision;
        // The file registered under a file search's identifier; none when unknown.
        std::function<std::optional<std::filesystem::path>(const std::string& fileId)> resolve;
        // Prepares the clipboard write of the items (see NativeClipboardPasteboard).
        std::function<NativeClipboardPasteboard::Writer(const std::vector<std::map<std::string, std::string>>& items)>
            prepareWrite;
    };

    // "clipboard:restore" and "clipboard:pin" only (anything else: NativeDispatchFailure
    // invalidArguments). Main thread. Throws the first failing check's error: NativeClipboardFailure,
    // NativeClipboardOriginalFailure, NativeFailure<files::NativeFileError> or
    // NativeFailure<files::NativeFolderGrantError>, or what the IO throws.
    static operations::NativePreparedOperation prepare(const protocol::NativeTypedOperation& operation, IO io);
};

}  // namespace vantorel::clipboard
