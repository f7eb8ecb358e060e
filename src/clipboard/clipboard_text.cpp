#include "clipboard/clipboard_text.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <array>
#include <memory>

namespace vantorel::clipboard {

namespace {

constexpr std::array<std::string_view, 10> kMarkdownPatterns{"# ", "## ", "### ", "```", "**",
                                                             "__", "- [ ]", "- [x]", "| ", "---|"};
constexpr std::size_t kMarkdownMinCharacters = 20;
constexpr std::size_t kMarkdownWindow = 2000;

// A character break iterator over UTF-8 text; its positions are byte offsets.
class Characters {
public:
    explicit Characters(std::string_view text) : text_(text) {
        UErrorCode status = U_ZERO_ERROR;
        utext_.reset(utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
        it_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_SUCCESS(status) && it_) it_->setText(utext_.get(), status);
        ok_ = U_SUCCESS(status) && it_ != nullptr;
    }
    bool ok() const { return ok_; }
    icu::BreakIterator& it() { return *it_; }

private:
    std::string_view text_;
    std::unique_ptr<UText, decltype(&utext_close)> utext_{nullptr, &utext_close};
    std::unique_ptr<icu::BreakIterator> it_;
    bool ok_ = false;
};

// Byte length of the first `count` characters.
std::size_t prefixBytes(std::string_view text, std::size_t count) {
    if (count == 0) return 0;
    // A character takes at least one byte: no text of `count` bytes or fewer has more characters.
    if (text.size() <= count) return text.size();
    Characters characters(text);
    if (!characters.ok()) return std::min(text.size(), count);
    auto& it = characters.it();
    std::size_t seen = 0;
    for (auto p = it.next(); p != icu::BreakIterator::DONE; p = it.next()) {
        if (++seen == count) return static_cast<std::size_t>(p);
    }
    return text.size();
}

}  // namespace

std::string truncateUTF8(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    Characters characters(text);
    if (!characters.ok()) return std::string();
    auto& it = characters.it();
    // Start from the code point the limit falls in: the iterator reads an offset inside a UTF-8
    // sequence as that sequence's start.
    std::size_t start = maxBytes;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto limit = static_cast<int32_t>(start);
    const int32_t cut = it.isBoundary(limit) ? limit : it.preceding(limit);
    return cut == icu::BreakIterator::DONE || cut <= 0 ? std::string() : std::string(text.substr(0, static_cast<std::size_t>(cut)));
}

std::int64_t characterCount(std::string_view text) {
    if (text.empty()) return 0;
    Characters characters(text);
    if (!characters.ok()) return static_cast<std::int64_t>(text.size());
    auto& it = characters.it();
    std::int64_t n = 0;
    for (auto p = it.next(); p != icu::BreakIterator::DONE; p = it.next()) ++n;
    return n;
}

std::string characterPrefix(std::string_view text, std::size_t count) {
    return std::string(text.substr(0, prefixBytes(text, count)));
}

bool isMarkdown(std::string_view text) {
    // More than 20 characters: the first 20 do not reach the end.
    if (prefixBytes(text, kMarkdownMinCharacters) == text.size()) return false;
    const std::string_view window = text.substr(0, prefixBytes(text, kMarkdownWindow));
    int found = 0;
    for (const auto pattern : kMarkdownPatterns) {
        if (window.find(pattern) != std::string_view::npos && ++found == 2) return true;
    }
    return false;
}

}  // namespace vantorel::clipboard
