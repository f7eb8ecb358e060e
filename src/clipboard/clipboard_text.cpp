#include "clipboard/clipboard_text.h"
#include "core/text.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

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

namespace {

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where the markup that opens at html[at] ('<') ends, as HTML's tokenizer reads it; none when the
// '<' is text. A search that failed once fails for every later opening too (nothing it looks for
// lies further on), so it is not made again: each byte is looked at a bounded number of times.
class Markup {
public:
    explicit Markup(std::string_view html) : html_(html) {}

    std::optional<std::size_t> endAt(std::size_t at) {
        if (at + 1 >= html_.size()) return std::nullopt;
        if (html_.substr(at, 4) == "<!--") return commentEnd(at + 4);
        const char next = html_[at + 1];
        // "</>" is dropped whole; "</" before anything else opens an end tag or a bogus comment.
        if (next == '/' && at + 2 < html_.size() && html_[at + 2] == '>') return at + 3;
        if (next == '/' && at + 2 >= html_.size()) return std::nullopt;
        // A tag, a declaration, a processing instruction (a bogus comment): to the next '>'. A '<'
        // before anything else (a digit, a blank, another '<') starts nothing.
        if (!isAsciiAlpha(next) && next != '/' && next != '!' && next != '?') return std::nullopt;
        return past('>', at + 1);
    }

private:
    std::optional<std::size_t> past(char c, std::size_t from) {
        if (noTagEnd_) return std::nullopt;
        const auto found = html_.find(c, from);
        if (found == std::string_view::npos) {
            noTagEnd_ = true;
            return std::nullopt;
        }
        return found + 1;
    }

    // A comment's text starts at `from`: "<!-->" and "<!--->" are whole comments, any other ends
    // at the first "--" followed by ">" or by "!>".
    std::optional<std::size_t> commentEnd(std::size_t from) {
        if (from < html_.size() && html_[from] == '>') return from + 1;
        if (html_.substr(from, 2) == "->") return from + 2;
        if (noTagEnd_ || noCommentEnd_) return std::nullopt;
        for (auto dashes = html_.find("--", from); dashes != std::string_view::npos; dashes = html_.find("--", dashes + 1)) {
            const auto rest = html_.substr(dashes + 2, 2);
            if (rest.starts_with('>')) return dashes + 3;
            if (rest == "!>") return dashes + 4;
        }
        noCommentEnd_ = true;
        return std::nullopt;
    }

    std::string_view html_;
    bool noTagEnd_ = false;
    bool noCommentEnd_ = false;
};

}  // namespace

std::string readableHtmlText(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    Markup markup(html);
    std::size_t i = 0;
    while (i < html.size()) {
        const char c = html[i];
        if (c == '<') {
            if (const auto end = markup.endAt(i)) {
                i = *end;
                continue;
            }
        } else if (c == '&') {
            if (const auto found = reference(html, i)) {
                appendUtf8(out, found->first);
                i += found->second;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

namespace {

// Destinations whose text is not the document's: fonts, colours, styles, pictures, objects, the
// document's information, lists' and revisions' tables, a field's instruction, index and contents
// entries.
constexpr std::array<std::string_view, 22> kHiddenDestinations{
    "fonttbl",  "colortbl",   "stylesheet", "info",   "pict",     "object",  "objdata",
    "themedata", "colorschememapping", "datastore", "latentstyles", "listtable", "listoverridetable",
    "revtbl",   "rsidtbl",    "filetbl",    "generator", "xmlnstbl", "fldinst", "mmathPr", "xe", "tc"};
// Control words that read as a character.
constexpr std::pair<std::string_view, char32_t> kCharacterWords[] = {
    {"par", '\n'},      {"line", '\n'},     {"sect", '\n'},      {"page", '\n'},      {"row", '\n'},
    {"cell", '\t'},     {"tab", '\t'},      {"emdash", 0x2014},  {"endash", 0x2013},  {"bullet", 0x2022},
    {"lquote", 0x2018}, {"rquote", 0x2019}, {"ldblquote", 0x201C}, {"rdblquote", 0x201D}, {"emspace", ' '},
    {"enspace", ' '},
};
// Groups deeper than this share the deepest one's state.
constexpr std::size_t kMaxRtfDepth = 4096;
// Fallback characters a "\ucN" may name.
constexpr std::int64_t kMaxFallback = 1024;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One pass over RTF: `text` (when given) gets what a reader sees, `rewritten` (when given) the RTF
// as rtfForConversion describes it.
void walkRtf(std::string_view rtf, std::string* text, std::string* rewritten) {
    struct Group {
        std::int64_t uc = 1;
        bool hidden = false;
    };
    std::vector<Group> groups{Group{}};
    std::size_t deeper = 0;     // groups opened past kMaxRtfDepth
    std::int64_t skip = 0;      // fallback characters still to skip
    bool groupStart = false;    // the token follows its group's '{'
    char32_t high = 0;          // a high surrogate waiting for its low half
    const auto put = [&](char32_t c) {
        if (!text || groups.back().hidden) return;
        if (high != 0) {
            if (c >= 0xDC00 && c <= 0xDFFF) {
                appendUtf8(*text, 0x10000 + ((high - 0xD800) << 10) + (c - 0xDC00));
                high = 0;
                return;
            }
            appendUtf8(*text, 0xFFFD);
            high = 0;
        }
        if (c >= 0xD800 && c <= 0xDBFF) {
            high = c;
            return;
        }
        appendUtf8(*text, c);
    };
    const auto copy = [&](std::size_t from, std::size_t to) {
        if (rewritten) rewritten->append(rtf.substr(from, to - from));
    };

    std::size_t i = 0;
    while (i < rtf.size()) {
        const std::size_t start = i;
        const char c = rtf[i];
        const bool first = groupStart;
        groupStart = false;
        if (c == '{' || c == '}') {
            ++i;
            copy(start, i);
            // A group's brace ends a fallback.
            skip = 0;
            if (c == '{') {
                if (groups.size() < kMaxRtfDepth) groups.push_back(groups.back());
                else ++deeper;
                groupStart = true;
            } else if (deeper > 0) {
                --deeper;
            } else if (groups.size() > 1) {
                groups.pop_back();
            }
            continue;
        }
        if (c == '\r' || c == '\n') {
            ++i;
            copy(start, i);
            continue;
        }
        if (c != '\\') {
            ++i;
            if (skip > 0) {
                --skip;
                continue;
            }
            copy(start, i);
            put(static_cast<unsigned char>(c));
            continue;
        }
        if (i + 1 >= rtf.size()) {
            ++i;
            copy(start, i);
            continue;
        }
        const char next = rtf[i + 1];
        if (isAsciiAlpha(next)) {
            // A control word: letters, an optional signed parameter, and a blank that belongs to it.
            std::size_t at = i + 1;
            while (at < rtf.size() && isAsciiAlpha(rtf[at]) && at - i <= 32) ++at;
            const std::string_view word = rtf.substr(i + 1, at - i - 1);
            std::optional<std::int64_t> parameter;
            const bool negative = at + 1 < rtf.size() && rtf[at] == '-' && isDigit(rtf[at + 1]);
            std::size_t digits = at + (negative ? 1 : 0);
            std::int64_t value = 0;
            const std::size_t firstDigit = digits;
            while (digits < rtf.size() && isDigit(rtf[digits]) && digits - firstDigit < 10) {
                value = value * 10 + (rtf[digits] - '0');
                ++digits;
            }
            if (digits > firstDigit) {
                parameter = negative ? -value : value;
                at = digits;
            }
            if (at < rtf.size() && rtf[at] == ' ') ++at;
            i = at;
            // A control word inside a fallback counts as one of its characters and is not obeyed.
            if (skip > 0) {
                --skip;
                continue;
            }
            if (word == "u" && parameter) {
                const std::int64_t code = *parameter < 0 ? *parameter + 65536 : *parameter;
                put(code >= 0 && code <= 0xFFFF ? static_cast<char32_t>(code) : 0xFFFD);
                if (rewritten) *rewritten += "\\u" + std::to_string(*parameter) + "\\'3f";
                skip = groups.back().uc;
                continue;
            }
            if (word == "uc" && parameter) {
                groups.back().uc = std::clamp<std::int64_t>(*parameter, 0, kMaxFallback);
                if (rewritten) *rewritten += "\\uc1 ";
                continue;
            }
            if (word == "bin" && parameter && *parameter > 0) {
                // Binary data: copied, never read as text.
                i += std::min<std::size_t>(static_cast<std::size_t>(*parameter), rtf.size() - i);
                copy(start, i);
                continue;
            }
            copy(start, i);
            if (first && std::find(kHiddenDestinations.begin(), kHiddenDestinations.end(), word) != kHiddenDestinations.end()) {
                groups.back().hidden = true;
                continue;
            }
            for (const auto& [name, character] : kCharacterWords) {
                if (name == word) put(character);
            }
            continue;
        }
        // A control symbol.
        i += 2;
        if (next == '\'') {
            const int hi = i < rtf.size() ? hexValue(rtf[i]) : -1;
            const int lo = i + 1 < rtf.size() ? hexValue(rtf[i + 1]) : -1;
            if (hi >= 0 && lo >= 0) i += 2;
            if (skip > 0) {
                --skip;
                continue;
            }
            copy(start, i);
            if (hi >= 0 && lo >= 0) put(static_cast<char32_t>(hi * 16 + lo));
            continue;
        }
        if (skip > 0) {
            --skip;
            continue;
        }
        // unrtf drops a non-breaking hyphen, which would join the words around it.
        if (next == '_' && rewritten) *rewritten += "\\u8209\\'3f";
        else copy(start, i);
        switch (next) {
            case '\\':
            case '{':
            case '}': put(static_cast<unsigned char>(next)); break;
            case '~': put(' '); break;
            case '_': put('-'); break;
            case '\r':
            case '\n': put('\n'); break;
            case '*':
                if (first) groups.back().hidden = true;
                break;
            default: break;  // an optional hyphen, a formula or index character: nothing to read
        }
    }
    if (text && high != 0 && !groups.back().hidden) appendUtf8(*text, 0xFFFD);
}

// Calls `word` with each run of ASCII letters and digits.
template <typename F>
void forEachWord(std::string_view text, F&& word) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && !isAsciiAlnum(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && isAsciiAlnum(text[i])) ++i;
        if (i > start) word(text.substr(start, i - start));
    }
}

}  // namespace

std::string readableRtfText(std::string_view rtf) {
    std::string text;
    text.reserve(rtf.size());
    walkRtf(rtf, &text, nullptr);
    return text;
}

std::string rtfForConversion(std::string_view rtf) {
    std::string rewritten;
    rewritten.reserve(rtf.size() + rtf.size() / 8);
    walkRtf(rtf, nullptr, &rewritten);
    return rewritten;
}

bool keepsEveryWord(std::string_view reading, std::string_view converted) {
    const std::string lowerConverted = core::asciiLowered(converted);
    std::unordered_set<std::string_view> words;
    forEachWord(lowerConverted, [&](std::string_view word) { words.insert(word); });
    const std::string lowerReading = core::asciiLowered(reading);
    bool kept = true;
    forEachWord(lowerReading, [&](std::string_view word) { kept = kept && words.count(word) > 0; });
    return kept;
}

}  // namespace vantorel::clipboard
