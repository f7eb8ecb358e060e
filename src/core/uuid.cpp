#include "core/uuid.h"

#include <openssl/rand.h>

#include <cctype>
#include <stdexcept>

namespace vantorel::core {

namespace {

std::string make(const char* hex) {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random source unavailable");
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0xF];
    }
    return out;
}

template <typename Pred>
bool shaped(std::string_view t, Pred hexDigit) {
    if (t.size() != 36) return false;
    for (size_t i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (t[i] != '-') return false;
        } else if (!hexDigit(t[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string uuidUpper() { return make("0123456789ABCDEF"); }
std::string uuidLower() { return make("0123456789abcdef"); }

bool isUuid(std::string_view t) {
    return shaped(t, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}
bool isLowerUuid(std::string_view t) {
    return shaped(t, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
bool isUpperUuid(std::string_view t) {
    return shaped(t, [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

bool canonicalizeUuid(std::string& text) {
    if (!isUuid(text)) return false;
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return true;
}

bool sameUuid(std::string_view a, std::string_view b) {
    if (!isUuid(a) || !isUuid(b)) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

std::string canonicalUuidOr(std::string text) {
    canonicalizeUuid(text);
    return text;
}

}  // namespace vantorel::core
