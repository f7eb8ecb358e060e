#pragma once
// Capturing the clipboard's original payload (NativeClipboardOriginal, kept by the store beside a
// history row) and the credential test every payload passes before it is stored or restored.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/clipboard_original.h"

namespace vantorel::platform {
class Pasteboard;
}

namespace vantorel::clipboard {

using storage::NativeClipboardOriginal;
using storage::NativeClipboardOriginalError;
using storage::NativeClipboardOriginalFailure;

struct NativeClipboardOriginalCapture {
    // The clipboard as the capture reads it.
    struct Reader {
        // The current change count, read afresh each time.
        std::function<std::int64_t()> changeCount;
        // The number of items.
        std::function<std::int64_t()> itemCount;
        // The kept names of an item's types ("public.file-url" for copied files), in offer order.
        std::function<std::vector<std::string>(std::int64_t item)> types;
        // An item's bytes for a type, none when it has none.
        std::function<std::optional<std::string>(std::int64_t item, const std::string& type)> data;
    };

    // The payload of the clipboard state whose change count is `expected`. Throws
    // NativeClipboardOriginalFailure: `changed` when the count moves at any point, `unsupported`
    // for 0 or more than 100 items, copied files, more than 100 types, missing data or an item
    // with no kept type, `limit` past 5,000,000 bytes in all.
    static NativeClipboardOriginal capture(std::int64_t expected, const Reader& reader);

    // The reader of the X clipboard: one item (none while nothing is offered), its types mapped to
    // the kept names, the plain text read as UTF-8 text. Its item count is taken now.
    static Reader pasteboardReader(platform::Pasteboard& pasteboard);
};

// Why content is not kept: the number of the marker found (core::sensitive::sensitiveMarker), or
// none for rich text that cannot be read (and so cannot be cleared).
struct SensitiveFinding {
    std::optional<std::size_t> marker;
    bool operator==(const SensitiveFinding&) const = default;
};

// Private-key material in any type's bytes (images included), or, in the three text types, what
// the shared detector flags; HTML also as the text it reads (character references decoded).
bool containsRecognizedCredentials(const NativeClipboardOriginal& original);
std::optional<SensitiveFinding> credentialFinding(const NativeClipboardOriginal& original);

// Whether the text a person reads in the payload's rich types is sensitive to the shared detector:
// HTML with its references decoded, RTF as it reads (escapes such as \'61 and \u97 decoded) and
// as unrtf converts it. RTF that cannot be converted, or whose conversion lost a word, cannot be
// cleared, and counts as sensitive. Runs unrtf: not inside a database transaction.
bool richTextIsSensitive(const NativeClipboardOriginal& original);
std::optional<SensitiveFinding> richTextFinding(const NativeClipboardOriginal& original);

// The checks the store runs before it keeps an item or a payload (installed by the service).
storage::ClipboardContentChecks clipboardContentChecks();

}  // namespace vantorel::clipboard
