#include "clipboard/native_clipboard_original.h"

#include <algorithm>
#include <utility>

#include "clipboard/clipboard_formats.h"
#include "clipboard/clipboard_text.h"
#include "clipboard/clipboard_thumbnails.h"
#include "clipboard/native_clipboard_history.h"
#include "core/sensitive_content.h"
#include "platform/pasteboard.h"

namespace vantorel::clipboard {

namespace {

constexpr std::size_t kMaxTypes = 100;

[[noreturn]] void fail(NativeClipboardOriginalError error) { throw NativeClipboardOriginalFailure(error); }

bool isKept(std::string_view type) {
    return std::find(NativeClipboardOriginal::formats.begin(), NativeClipboardOriginal::formats.end(), type) !=
           NativeClipboardOriginal::formats.end();
}

bool isTextType(std::string_view type) {
    return type == formats::kPlainText || type == formats::kHTML || type == formats::kRTF;
}

}  // namespace

NativeClipboardOriginal NativeClipboardOriginalCapture::capture(std::int64_t expected, const Reader& reader) {
    const auto unchanged = [&] {
        if (reader.changeCount() != expected) fail(NativeClipboardOriginalError::changed);
    };
    unchanged();
    const std::int64_t count = reader.itemCount();
    if (count < 1 || count > static_cast<std::int64_t>(NativeClipboardOriginal::kMaxItems))
        fail(NativeClipboardOriginalError::unsupported);

    NativeClipboardOriginal original;
    std::size_t total = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        unchanged();
        auto types = reader.types(i);
        if (types.size() > kMaxTypes || std::find(types.begin(), types.end(), formats::kFileURL) != types.end())
            fail(NativeClipboardOriginalError::unsupported);
        std::erase_if(types, [](const std::string& type) { return !isKept(type); });
        std::sort(types.begin(), types.end());
        types.erase(std::unique(types.begin(), types.end()), types.end());
        auto& item = original.items.emplace_back();
        for (const auto& type : types) {
            unchanged();
            auto data = reader.data(i, type);
            if (!data) fail(NativeClipboardOriginalError::unsupported);
            unchanged();
            if (data->size() > NativeClipboardOriginal::kMaxDataBytes - total) fail(NativeClipboardOriginalError::limit);
            total += data->size();
            item.emplace(type, std::move(*data));
        }
        if (item.empty()) fail(NativeClipboardOriginalError::unsupported);
    }
    unchanged();
    return original;
}

NativeClipboardOriginalCapture::Reader NativeClipboardOriginalCapture::pasteboardReader(
    platform::Pasteboard& pasteboard) {
    // Each kept name with the first offered type that gave it.
    auto offered = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    for (auto& mime : pasteboard.types()) {
        std::string kept(formats::keptNameOf(mime));
        const bool seen = std::any_of(offered->begin(), offered->end(), [&](const auto& e) { return e.first == kept; });
        if (!seen) offered->emplace_back(std::move(kept), std::move(mime));
    }
    Reader reader;
    reader.changeCount = [&pasteboard] { return pasteboard.changeCount(); };
    reader.itemCount = [offered] { return offered->empty() ? std::int64_t{0} : std::int64_t{1}; };
    reader.types = [offered](std::int64_t item) {
        std::vector<std::string> out;
        if (item != 0) return out;
        for (const auto& entry : *offered) out.push_back(entry.first);
        return out;
    };
    reader.data = [&pasteboard, offered](std::int64_t item, const std::string& type) -> std::optional<std::string> {
        if (item != 0) return std::nullopt;
        if (type == formats::kPlainText) return pasteboard.text();
        for (const auto& [kept, mime] : *offered) {
            if (kept == type) return pasteboard.data(mime);
        }
        return std::nullopt;
    };
    return reader;
}

namespace {

std::optional<SensitiveFinding> markerIn(std::string_view text) {
    if (const auto marker = core::sensitive::sensitiveMarker(text)) return SensitiveFinding{marker};
    return std::nullopt;
}

}  // namespace

std::optional<SensitiveFinding> credentialFinding(const NativeClipboardOriginal& original) {
    for (const auto& item : original.items) {
        for (const auto& [type, data] : item) {
            if (const auto marker = core::sensitive::keyMaterialMarker(data)) return SensitiveFinding{marker};
            std::optional<SensitiveFinding> found;
            if (isTextType(type)) found = markerIn(data);
            if (!found && type == formats::kHTML) found = markerIn(readableHtmlText(data));
            if (found) return found;
        }
    }
    return std::nullopt;
}

bool containsRecognizedCredentials(const NativeClipboardOriginal& original) {
    return credentialFinding(original).has_value();
}

std::optional<SensitiveFinding> richTextFinding(const NativeClipboardOriginal& original) {
    for (const auto& item : original.items) {
        for (const auto& [type, data] : item) {
            if (type == formats::kHTML) {
                if (auto found = markerIn(readableHtmlText(data))) return found;
            }
            if (type != formats::kRTF) continue;
            const auto reading = readableRtfText(data);
            if (auto found = markerIn(reading)) return found;
            const auto html = thumbnails::rtfToHtml(data, reading);
            if (!html) return SensitiveFinding{};
            if (auto found = markerIn(readableHtmlText(*html))) return found;
        }
    }
    return std::nullopt;
}

bool richTextIsSensitive(const NativeClipboardOriginal& original) { return richTextFinding(original).has_value(); }

storage::ClipboardContentChecks clipboardContentChecks() {
    return {&NativeClipboardHistory::sensitive, &containsRecognizedCredentials};
}

}  // namespace vantorel::clipboard
