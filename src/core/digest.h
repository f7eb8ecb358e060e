#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::core {

using Sha256 = std::array<uint8_t, 32>;

Sha256 sha256(std::string_view bytes);
// 64 lower-case hex characters.
std::string sha256Hex(std::string_view bytes);
// 43 base64url characters, no padding.
std::string sha256Base64Url(std::string_view bytes);

std::string hexEncode(std::string_view bytes);
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);
// base64url without padding.
std::string base64UrlEncode(std::string_view bytes);
// Accepts base64url with or without padding; refuses any other character.
std::optional<std::string> base64UrlDecode(std::string_view text);

// 43 characters of the base64url alphabet: a 32-byte value without padding.
constexpr bool isBase64Url43(std::string_view text) {
    if (text.size() != 43) return false;
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

inline std::string_view asBytes(const Sha256& d) {
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace vantorel::core
