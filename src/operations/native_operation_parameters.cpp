#include "operations/native_operation_parameters.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

namespace vantorel::operations {

namespace {

using core::json::Type;
using Failure = core::Unexpected<NativeParametersError>;

Failure invalid() { return core::unexpected(NativeParametersError::invalidArguments); }
Failure malformed() { return core::unexpected(NativeParametersError::malformedJson); }

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool readHex4(std::string_view text, std::size_t at, std::uint32_t& out) {
    if (at + 4 > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const int d = hexDigit(text[i]);
        if (d < 0) return false;
        out = out * 16 + std::uint32_t(d);
    }
    return true;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// The inside of a JSON string literal with its escapes resolved; none when an escape is bad.
std::optional<std::string> unescape(std::string_view body) {
    if (std::any_of(body.begin(), body.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        // Plain runs are copied whole: most keys have no escape at all.
        const std::size_t escape = std::min(body.find('\\', i), body.size());
        out.append(body.substr(i, escape - i));
        i = escape;
        if (i == body.size()) break;
        if (++i >= body.size()) return std::nullopt;
        switch (body[i]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t unit = 0;
                if (!readHex4(body, i + 1, unit)) return std::nullopt;
                i += 4;
                if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (i + 2 >= body.size() || body[i + 1] != '\\' || body[i + 2] != 'u' ||
                        !readHex4(body, i + 3, low) || low < 0xDC00 || low > 0xDFFF) {
                        return std::nullopt;
                    }
                    i += 6;
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUtf8(out, unit);
                break;
            }
            default: return std::nullopt;
        }
    }
    return out;
}

// Cheap exact pre-filter: the expression below cannot match a text without one of these, and
// most values (and every clipboard text up to 50,000 bytes) have none.
bool mayHoldCredential(std::string_view text) {
    return text.find("-----BEGIN ") != std::string_view::npos || text.find("_live_") != std::string_view::npos ||
           text.find("whsec_") != std::string_view::npos;
}

const icu::RegexPattern* credentialPattern() {
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(
            icu::UnicodeString::fromUTF8("-----BEGIN (?:(?:RSA|EC|OPENSSH) )?PRIVATE KEY-----"
                                         "|(?:sk|rk)_live_[A-Za-z0-9]{12}"
                                         "|whsec_[A-Za-z0-9]{12}"),
            0, status));
        return U_SUCCESS(status) ? std::move(p) : nullptr;
    }();
    return pattern.get();
}

}  // namespace

bool looksLikeCredential(std::string_view text) {
    if (!mayHoldCredential(text)) return false;
    const icu::RegexPattern* pattern = credentialPattern();
    if (pattern == nullptr) return true;  // refuse rather than let a secret through unscreened
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString subject = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(subject, status));
    if (U_FAILURE(status)) return true;
    const bool found = matcher->find(status);
    return found || U_FAILURE(status);
}

core::Expected<std::vector<std::string>, NativeParametersError> scanNativeParameterKeys(std::string_view json) {
    std::vector<std::string> keys;
    std::size_t i = 0;
    while ((i = json.find('"', i)) != std::string_view::npos) {
        const std::size_t open = i;
        std::size_t close = open + 1;
        while (close < json.size() && json[close] != '"') close += json[close] == '\\' ? 2 : 1;
        if (close >= json.size()) break;
        std::size_t next = close + 1;
        while (next < json.size() && isJsonSpace(json[next])) ++next;
        if (next < json.size() && json[next] == ':') {
            auto key = unescape(json.substr(open + 1, close - open - 1));
            if (!key) return malformed();
            keys.push_back(std::move(*key));
        }
        i = close + 1;
    }
    std::vector<std::string_view> sorted(keys.begin(), keys.end());
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return invalid();
    return keys;
}

core::Expected<core::json::Document, NativeParametersError> readNativeParameters(std::string_view json) {
    if (json.size() > kNativeParametersMaxBytes) return invalid();
    // The strict reader calls empty input refused; for us it is simply not JSON.
    if (std::all_of(json.begin(), json.end(), isJsonSpace)) return malformed();
    auto document = core::json::parseObject(json, {kNativeParametersMaxBytes, 256});
    if (!document) {
        // A list at the top or a repeated name: JSON, but not parameters.
        return document.error() == core::json::ParseFailure::malformed ? malformed() : invalid();
    }
    const core::json::Value root = document->root();
    std::vector<std::string_view> names;
    names.reserve(root.size());
    for (const core::json::Member member : root.members()) {
        const Type type = member.value.type();
        if (type == Type::null || type == Type::array || type == Type::object) return invalid();
        names.push_back(member.name);
    }
    auto scanned = scanNativeParameterKeys(json);
    if (!scanned) return core::unexpected(scanned.error());
    if (scanned->size() != names.size()) return invalid();
    std::sort(names.begin(), names.end());
    for (const std::string& key : *scanned) {
        if (!std::binary_search(names.begin(), names.end(), std::string_view(key))) return invalid();
    }
    for (const core::json::Member member : root.members()) {
        if (member.value.isString() && looksLikeCredential(member.value.string())) return invalid();
    }
    return std::move(*document);
}

}  // namespace vantorel::operations
