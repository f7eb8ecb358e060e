#include "core/digest.h"

#include <openssl/sha.h>

namespace vantorel::core {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Sized once and written in place: file chunks of 64 KiB go through here.
std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
    const size_t full = bytes.size() / 3;
    const size_t rest = bytes.size() % 3;
    std::string out(full * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    char* o = out.data();
    for (size_t k = 0; k < full; ++k, in += 3, o += 4) {
        const uint32_t n = uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8 | uint32_t(in[2]);
        o[0] = alphabet[n >> 18 & 63];
        o[1] = alphabet[n >> 12 & 63];
        o[2] = alphabet[n >> 6 & 63];
        o[3] = alphabet[n & 63];
    }
    if (rest != 0) {
        const uint32_t n = uint32_t(in[0]) << 16 | (rest == 2 ? uint32_t(in[1]) << 8 : 0);
        o[0] = alphabet[n >> 18 & 63];
        o[1] = alphabet[n >> 12 & 63];
        if (rest == 2) o[2] = alphabet[n >> 6 & 63];
        if (pad) {
            if (rest == 1) o[2] = '=';
            o[3] = '=';
        }
    }
    return out;
}

std::optional<std::string> decode(std::string_view text, bool url, bool requirePadding) {
    int8_t table[256];
    std::fill(std::begin(table), std::end(table), int8_t(-1));
    const char* alphabet = url ? kUrl : kStd;
    for (int k = 0; k < 64; ++k) table[uint8_t(alphabet[k])] = int8_t(k);

    size_t len = text.size();
    size_t padding = 0;
    while (len > 0 && text[len - 1] == '=' && padding < 2) {
        --len;
        ++padding;
    }
    if (requirePadding && (text.size() % 4 != 0)) return std::nullopt;
    if (padding > 0 && text.size() % 4 != 0) return std::nullopt;
    if (len % 4 == 1) return std::nullopt;

    std::string out;
    out.reserve(len / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < len; ++i) {
        int8_t v = table[uint8_t(text[i])];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xFF);
        }
    }
    // Leftover bits must be zero, so each text has one decoding.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

Sha256 sha256(std::string_view bytes) {
    Sha256 d{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
    return d;
}

std::string hexEncode(std::string_view bytes) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    return out;
}

std::string sha256Hex(std::string_view bytes) { return hexEncode(asBytes(sha256(bytes))); }

std::string sha256Base64Url(std::string_view bytes) { return base64UrlEncode(asBytes(sha256(bytes))); }

std::string base64Encode(std::string_view bytes) { return encode(bytes, kStd, true); }

std::optional<std::string> base64Decode(std::string_view text) { return decode(text, false, true); }

std::string base64UrlEncode(std::string_view bytes) { return encode(bytes, kUrl, false); }

std::optional<std::string> base64UrlDecode(std::string_view text) { return decode(text, true, false); }

}  // namespace vantorel::core
