#include "supervision/window_titles.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>

#include "core/text.h"
#include "desktop/window_service.h"

namespace vantorel::supervision {

namespace {

// Trailing application names, each with a hyphen and with an em dash, tried in this order.
constexpr std::string_view kApplications[] = {"Google Chrome", "Xcode",  "Sublime Text", "Visual Studio Code",
                                              "Cursor",        "Finder", "Safari",       "Firefox",
                                              "Edge",          "Slack",  "Spotify",      "Terminal",
                                              "iTerm2",        "iTerm",  "Arc"};

// Replaces every match of a pattern by nothing; a pattern that cannot be built skips its step.
icu::UnicodeString removeAll(const icu::UnicodeString& text, const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(
        new icu::RegexMatcher(icu::UnicodeString::fromUTF8(pattern), text, 0, status));
    if (U_FAILURE(status)) return text;
    const icu::UnicodeString result = matcher->replaceAll(icu::UnicodeString(), status);
    return U_FAILURE(status) ? text : result;
}

}  // namespace

std::string normalizeTitle(std::string_view title) {
    icu::UnicodeString text =
        core::trimmedUnicode(icu::UnicodeString::fromUTF8(icu::StringPiece(title.data(), static_cast<int32_t>(title.size()))));
    for (const auto application : kApplications) {
        for (const char* dash : {" - ", " \u2014 "}) {
            const icu::UnicodeString suffix = icu::UnicodeString::fromUTF8(std::string(dash) + std::string(application));
            if (text.endsWith(suffix)) text.truncate(text.length() - suffix.length());
        }
    }
    text = removeAll(text, "\\s*[-\u2014]\\s*[^-\u2014]+$");
    text = removeAll(text, "\\.[a-zA-Z0-9]{1,5}$");
    text = core::trimmedUnicode(text);
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool isDummyWindow(std::string_view title) { return desktop::WindowService::isDummyWindow(title); }

}  // namespace vantorel::supervision
