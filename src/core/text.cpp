#include "core/text.h"

#include <algorithm>
#include <charconv>

namespace vantorel::core {

std::vector<std::string> splitNonEmpty(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        const auto at = text.find(separator, start);
        const auto piece = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        if (!piece.empty()) pieces.emplace_back(piece);
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return pieces;
}

std::string percentEncode(std::string_view text, std::string_view keep) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~' || keep.find(c) != std::string_view::npos;
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

namespace {

std::string charsOf(double value, std::chars_format format, int precision) {
    char buffer[400];  // DBL_MAX in fixed form with 17 decimals fits
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, format, precision);
    if (error != std::errc()) return {};
    return std::string(buffer, end);
}

}  // namespace

std::string fixedDecimal(double value, int decimals) {
    return charsOf(value, std::chars_format::fixed, std::clamp(decimals, 0, 17));
}

std::string generalDecimal(double value, int significant) {
    return charsOf(value, std::chars_format::general, std::clamp(significant, 1, 17));
}

}  // namespace vantorel::core
