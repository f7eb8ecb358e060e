#include "clipboard/clipboard_text.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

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

namespace {

// HTML's names of the ASCII characters (and of the no-break space), all a marker can be spelt with.
constexpr std::pair<std::string_view, char32_t> kNamedReferences[] = {
    {"amp", '&'},     {"AMP", '&'},     {"lt", '<'},       {"LT", '<'},      {"gt", '>'},        {"GT", '>'},
    {"quot", '"'},    {"QUOT", '"'},    {"apos", '\''},    {"nbsp", ' '},    {"NonBreakingSpace", ' '},
    {"Tab", '\t'},    {"NewLine", '\n'}, {"excl", '!'},    {"num", '#'},     {"dollar", '$'},    {"percnt", '%'},
    {"lpar", '('},    {"rpar", ')'},    {"ast", '*'},      {"midast", '*'},  {"plus", '+'},      {"comma", ','},
    {"period", '.'},  {"sol", '/'},     {"colon", ':'},    {"semi", ';'},    {"equals", '='},    {"quest", '?'},
    {"commat", '@'},  {"lsqb", '['},    {"lbrack", '['},   {"bsol", '\\'},   {"rsqb", ']'},      {"rbrack", ']'},
    {"Hat", '^'},     {"lowbar", '_'},  {"UnderBar", '_'}, {"grave", '`'},   {"DiacriticalGrave", '`'},
    {"lcub", '{'},    {"lbrace", '{'},  {"verbar", '|'},   {"vert", '|'},    {"VerticalLine", '|'}, {"rcub", '}'},
    {"rbrace", '}'},
};

void appendUtf8(std::string& out, char32_t c) {
    if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The character reference at html[at] ('&'): its character and length, or none.
std::optional<std::pair<char32_t, std::size_t>> reference(std::string_view html, std::size_t at) {
    std::size_t i = at + 1;
    if (i < html.size() && html[i] == '#') {
        ++i;
        const bool hex = i < html.size() && (html[i] == 'x' || html[i] == 'X');
        if (hex) ++i;
        const std::size_t digits = i;
        std::uint32_t value = 0;
        for (; i < html.size(); ++i) {
            const char c = html[i];
            int digit = -1;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            if (digit < 0) break;
            // Past the last code point it stays out of range (read as U+FFFD).
            value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit), 0x110000);
        }
        if (i == digits) return std::nullopt;
        if (i < html.size() && html[i] == ';') ++i;
        return std::pair{static_cast<char32_t>(value), i - at};
    }
    std::size_t end = i;
    while (end < html.size() && end - i < 32 && isAsciiAlnum(html[end])) ++end;
    const std::string_view name = html.substr(i, end - i);
    for (const auto& [known, c] : kNamedReferences) {
        if (known != name) continue;
        return std::pair{c, end - at + (end < html.size() && html[end] == ';' ? 1 : 0)};
    }
    return std::nullopt;
}

}  // namespace

std::string readableHtmlText(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    std::size_t i = 0;
    while (i < html.size()) {
        const char c = html[i];
        if (c == '<') {
            const bool comment = html.substr(i, 4) == "<!--";
            const auto close = comment ? html.find("-->", i + 4) : html.find('>', i + 1);
            if (close == std::string_view::npos) {
                // Not a tag after all: what follows is read as text.
                out += c;
                ++i;
                continue;
            }
            i = close + (comment ? 3 : 1);
        } else if (c == '&') {
            if (const auto found = reference(html, i)) {
                appendUtf8(out, found->first);
                i += found->second;
            } else {
                out += c;
                ++i;
            }
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

}  // namespace vantorel::clipboard
