#include "clipboard/native_clipboard_history.h"

#include <memory>
#include <utility>
#include <variant>

#include "clipboard/clipboard_file_entries.h"
#include "clipboard/clipboard_formats.h"
#include "clipboard/clipboard_text.h"
#include "clipboard/native_clipboard_original.h"
#include "core/json.h"
#include "core/record.h"
#include "core/sensitive_content.h"
#include "files/grants/native_file_reference.h"
#include "operations/native_dispatch_error.h"

namespace vantorel::clipboard {

VT_RECORD(NativeClipboardHistory::File);
VT_RECORD_TABLE(NativeClipboardHistory::File,
                VT_FIELD(NativeClipboardHistory::File, path),
                VT_FIELD(NativeClipboardHistory::File, fileId))

namespace {

namespace fs = std::filesystem;
using storage::NativeClipboardOriginal;
using storage::NativeClipboardOriginalError;
using storage::NativeClipboardOriginalFailure;
using Items = std::vector<std::map<std::string, std::string>>;

[[noreturn]] void fail(NativeClipboardError error) { throw NativeClipboardFailure(error); }

[[noreturn]] void failAccess(const files::NativeFileAccessError& error) {
    if (const auto* file = std::get_if<files::NativeFileError>(&error)) throw core::NativeFailure<files::NativeFileError>(*file);
    throw core::NativeFailure<files::NativeFolderGrantError>(std::get<files::NativeFolderGrantError>(error));
}

std::optional<std::vector<NativeClipboardHistory::File>> decodeFiles(std::string_view json) {
    std::vector<NativeClipboardHistory::File> out;
    const bool ok = readJsonArray(json, NativeClipboardHistory::kMaxFileEntriesBytes, [&](const core::json::Value& array) {
        for (const auto element : array.elements()) {
            auto file = core::decodeRecord<NativeClipboardHistory::File>(element);
            if (!file) return false;
            out.push_back(std::move(*file));
        }
        return true;
    });
    if (!ok) return std::nullopt;
    return out;
}

// What a restore writes and what must still hold when it does.
struct PreparedRestore {
    NativeClipboardHistory::IO io;
    std::int64_t id = 0;
    std::string expectedVersion;
    std::string revision;
    std::optional<NativeClipboardOriginal> original;
    std::optional<std::string> originalDigest;
    std::vector<std::unique_ptr<files::NativeFileReference>> references;
    NativeClipboardPasteboard::Writer writer;

    void current() const {
        const auto item = io.load(id);
        const auto version = item ? item->nativeVersion() : std::nullopt;
        if (!version || *version != expectedVersion) fail(NativeClipboardError::changed);
    }

    // The checks after preparation: the version, the original unchanged, the grants unchanged, and
    // each file still the one found (its launch path, in entry order).
    std::vector<fs::path> validate() const {
        current();
        if (original && io.original(id, *originalDigest) != *original)
            throw NativeClipboardOriginalFailure(NativeClipboardOriginalError::corrupt);
        if (!references.empty() && io.revision() != revision) throw core::NativeFailure<files::NativeFileError>(files::NativeFileError::permission);
        std::vector<fs::path> paths;
        if (references.empty()) return paths;
        const auto roots = io.roots();
        for (const auto& reference : references) {
            auto launch = reference->launchReference(roots, false);
            if (!launch) failAccess(launch.error());
            paths.emplace_back(launch->path);
        }
        return paths;
    }
};

void checkCurrent(const NativeClipboardHistory::IO& io, std::int64_t id, const std::string& expectedVersion) {
    const auto item = io.load(id);
    const auto version = item ? item->nativeVersion() : std::nullopt;
    if (!version || *version != expectedVersion) fail(NativeClipboardError::changed);
}

operations::NativePreparedOperation preparePin(NativeClipboardHistory::IO io, std::int64_t id, std::string expectedVersion,
                                               bool pinned) {
    operations::NativePreparedOperation prepared;
    prepared.start = [io = std::move(io), id, expectedVersion = std::move(expectedVersion), pinned](
                         operations::NativeEffectFence& fence, const std::shared_ptr<operations::NativeOperationCompletion>&) {
        fence.step([&] { checkCurrent(io, id, expectedVersion); },
                   [&] {
                       if (!io.pin(id, expectedVersion, pinned)) fail(NativeClipboardError::writeFailed);
                   });
        return authority::NativeOperationEffectResult{authority::NativeOperationEffectResult::Kind::succeeded, std::nullopt};
    };
    return prepared;
}

operations::NativePreparedOperation prepareRestore(NativeClipboardHistory::IO io, const NativeClipboardHistoryRecord& item,
                                                   std::string expectedVersion, const std::string& mode) {
    const auto restoreMode = nativeRestoreMode(item);
    if (!restoreMode || *restoreMode != mode) fail(NativeClipboardError::unsupported);

    auto restore = std::make_shared<PreparedRestore>();
    restore->io = std::move(io);
    restore->id = *item.id;
    restore->expectedVersion = std::move(expectedVersion);
    restore->revision = restore->io.revision();

    if (item.file_entries_json) {
        if (item.file_entries_json->size() > NativeClipboardHistory::kMaxFileEntriesBytes) fail(NativeClipboardError::unsupported);
        const auto entries = decodeFiles(*item.file_entries_json);
        if (!entries || entries->size() > NativeClipboardHistory::kMaxFileEntries) fail(NativeClipboardError::unsupported);
        const auto roots = restore->io.roots();
        for (const auto& entry : *entries) {
            std::optional<fs::path> url;
            if (entry.fileId) url = restore->io.resolve(*entry.fileId);
            if (url && entry.path && url->lexically_normal() != fs::path(*entry.path).lexically_normal())
                fail(NativeClipboardError::changed);
            if (!url && entry.path) url = fs::path(*entry.path);
            if (!url) fail(NativeClipboardError::unavailable);
            auto reference = files::NativeFileReference::make(*url, roots);
            if (!reference) failAccess(reference.error());
            restore->references.push_back(std::move(*reference));
        }
    }

    if (mode == "original") {
        restore->originalDigest = item.original_payload_digest;
        if (!restore->originalDigest) fail(NativeClipboardError::unsupported);
        restore->original = restore->io.original(restore->id, *restore->originalDigest);
        if (containsRecognizedCredentials(*restore->original)) fail(NativeClipboardError::sensitive);
    }

    Items items;
    if (!restore->references.empty()) {
        items.emplace_back();
    } else if (restore->original) {
        items = restore->original->items;
    } else {
        const std::string& text = *item.text;
        if (text.size() > NativeClipboardHistory::kMaxTextBytes) fail(NativeClipboardError::unsupported);
        auto& only = items.emplace_back();
        only.emplace(formats::kPlainText, text);
        if (item.content_type == "richDocument" && item.html_text) {
            if (item.html_text->size() > NativeClipboardHistory::kMaxTextBytes - text.size())
                fail(NativeClipboardError::unsupported);
            only.emplace(formats::kHTML, *item.html_text);
        }
    }
    restore->writer = restore->io.prepareWrite(items);
    restore->validate();

    operations::NativePreparedOperation prepared;
    prepared.start = [restore](operations::NativeEffectFence& fence,
                               const std::shared_ptr<operations::NativeOperationCompletion>&) {
        // One step: nothing is emptied first; the write replaces the content or changes nothing.
        fence.step([&] { restore->validate(); },
                   [&] {
                       const auto files = restore->validate();
                       if (!restore->writer(files)) fail(NativeClipboardError::writeFailed);
                   });
        return authority::NativeOperationEffectResult{authority::NativeOperationEffectResult::Kind::succeeded, std::nullopt};
    };
    return prepared;
}

}  // namespace

std::optional<std::string> nativeRestoreMode(const NativeClipboardHistoryRecord& record) {
    if (record.file_entries_json) {
        std::size_t count = 0;
        const bool objects = readJsonArray(*record.file_entries_json, record.file_entries_json->size(),
                                           [&](const core::json::Value& array) {
                                               for (const auto element : array.elements()) {
                                                   if (!element.isObject()) return false;
                                                   ++count;
                                               }
                                               return true;
                                           });
        if (!objects) return std::nullopt;
        if (count > 0) return "files";
    }
    if (record.original_payload_digest) return "original";
    if (record.text) return record.content_type == "richDocument" && record.html_text ? "richText" : "text";
    return std::nullopt;
}

bool NativeClipboardHistory::sensitive(const NativeClipboardHistoryRecord& record) {
    return (record.text && core::sensitive::isSensitiveText(*record.text)) ||
           (record.html_text && (core::sensitive::isSensitiveText(*record.html_text) ||
                                 core::sensitive::isSensitiveText(readableHtmlText(*record.html_text))));
}

operations::NativePreparedOperation NativeClipboardHistory::prepare(const protocol::NativeTypedOperation& operation, IO io) {
    using Kind = protocol::NativeTypedOperation::Kind;
    const auto kind = operation.kind();
    if (kind != Kind::restoreClipboard && kind != Kind::pinClipboard)
        throw operations::NativeDispatchFailure(operations::NativeDispatchError::invalidArguments);

    const auto [id, expectedVersion] = kind == Kind::restoreClipboard
        ? std::pair{std::get<protocol::NativeTypedOperation::RestoreClipboard>(operation.payload).itemId,
                    std::get<protocol::NativeTypedOperation::RestoreClipboard>(operation.payload).expectedVersion}
        : std::pair{std::get<protocol::NativeTypedOperation::PinClipboard>(operation.payload).itemId,
                    std::get<protocol::NativeTypedOperation::PinClipboard>(operation.payload).expectedVersion};
    const auto item = io.load(id);
    if (!item) fail(NativeClipboardError::changed);
    const auto version = item->nativeVersion();
    if (!version || *version != expectedVersion) fail(NativeClipboardError::changed);
    if (sensitive(*item)) fail(NativeClipboardError::sensitive);

    if (kind == Kind::pinClipboard) {
        return preparePin(std::move(io), id, expectedVersion,
                          std::get<protocol::NativeTypedOperation::PinClipboard>(operation.payload).pinned);
    }
    return prepareRestore(std::move(io), *item, expectedVersion,
                          std::get<protocol::NativeTypedOperation::RestoreClipboard>(operation.payload).mode);
}

}  // namespace vantorel::clipboard
