#include "clipboard/clipboard_formats.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/pasteboard.h"

namespace vantorel::clipboard::formats {

namespace {

constexpr std::array<std::string_view, 5> kPlainForms{platform::Pasteboard::kPlainText, "text/plain", "UTF8_STRING",
                                                      "STRING", "TEXT"};

// Each kept name with the MIME type it is written as, then the other MIME types read as it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kWritten{{
    {kPlainText, platform::Pasteboard::kPlainText},
    {kHTML, kMimeHTML},
    {kRTF, kMimeRTF},
    {kRTFD, kRTFD},  // no desktop format of its own: offered under its own name
    {kPNG, kMimePNG},
    {kTIFF, kMimeTIFF},
    {kPDF, kMimePDF},
}};

}  // namespace

bool isPlainText(std::string_view mime) {
    for (const auto form : kPlainForms) {
        if (mime == form) return true;
    }
    return false;
}

bool isRichText(std::string_view mime) {
    return mime == kMimeHTML || std::find(kMimeRTFs.begin(), kMimeRTFs.end(), mime) != kMimeRTFs.end();
}

std::string_view keptNameOf(std::string_view mime) {
    if (isPlainText(mime)) return kPlainText;
    if (mime == platform::Pasteboard::kUriList) return kFileURL;
    if (mime == kMimeRTFs[1]) return kRTF;
    for (const auto& [kept, written] : kWritten) {
        if (mime == written) return kept;
    }
    return mime;
}

std::optional<std::string_view> mimeOf(std::string_view keptName) {
    for (const auto& [kept, written] : kWritten) {
        if (keptName == kept) return written;
    }
    return std::nullopt;
}

}  // namespace vantorel::clipboard::formats
