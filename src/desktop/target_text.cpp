#include "desktop/target_text.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace vantorel::desktop::text {

namespace {

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

icu::UnicodeString composed(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return text;
    icu::UnicodeString out = nfc->normalize(text, status);
    return U_FAILURE(status) ? text : out;
}

// One character iterator per thread, made once (making one costs far more than using it).
icu::BreakIterator* characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    return iterator.get();
}

// The character boundaries of the text (0 first, its length last).
std::vector<std::int32_t> boundaries(const icu::UnicodeString& text) {
    std::vector<std::int32_t> out{0};
    icu::BreakIterator* it = characterIterator();
    if (it == nullptr) {
        // Without the iterator, each code point counts as one character.
        for (std::int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) out.push_back(text.moveIndex32(i, 1));
        return out;
    }
    it->setText(text);
    for (std::int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) out.push_back(p);
    return out;
}

bool isWhiteSpace(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

}  // namespace

std::string lowercased(std::string_view text) { return utf8(unicode(text).toLower(icu::Locale::getRoot())); }

std::string normalizeQuery(std::string_view text) {
    icu::UnicodeString lower = unicode(text).toLower(icu::Locale::getRoot());
    std::int32_t start = 0;
    std::int32_t end = lower.length();
    while (start < end && isWhiteSpace(lower.char32At(start))) start = lower.moveIndex32(start, 1);
    while (end > start) {
        const std::int32_t previous = lower.moveIndex32(end, -1);
        if (!isWhiteSpace(lower.char32At(previous))) break;
        end = previous;
    }
    return utf8(lower.tempSubStringBetween(start, end));
}

Characters characters(std::string_view text) {
    const icu::UnicodeString nfc = composed(unicode(text));
    const auto cuts = boundaries(nfc);
    Characters out;
    out.reserve(cuts.size() - 1);
    for (std::size_t i = 1; i < cuts.size(); ++i) out.push_back(utf8(nfc.tempSubStringBetween(cuts[i - 1], cuts[i])));
    return out;
}

std::string firstCharacters(std::string_view text, std::size_t count) {
    const icu::UnicodeString whole = unicode(text);
    const auto cuts = boundaries(whole);
    if (cuts.size() - 1 <= count) return std::string(text);
    return utf8(whole.tempSubStringBetween(0, cuts[count]));
}

std::vector<std::string> alphanumericWords(std::string_view text) {
    constexpr std::uint32_t kKept = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK;
    std::vector<std::string> words;
    std::string current;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, text.size(), c);
        if (c >= 0 && (U_GET_GC_MASK(c) & kKept) != 0) {
            current.append(text.substr(start, i - start));
        } else if (!current.empty()) {
            words.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

bool contains(const Characters& haystack, const Characters& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

bool startsWith(const Characters& text, const Characters& prefix) {
    return prefix.size() <= text.size() && std::equal(prefix.begin(), prefix.end(), text.begin());
}

}  // namespace vantorel::desktop::text
