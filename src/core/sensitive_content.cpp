#include "core/sensitive_content.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "core/text.h"

namespace vantorel::core::sensitive {

namespace {

// In the order the checks name them. The prefixes of the token forms are written out here once.
constexpr std::array<std::string_view, 20> kMarkers{
    "password",     // the word
    "api_key",      // api and key joined three ways
    "apikey",
    "api-key",
    "secret",
    "bearer ",      // an authorisation header's scheme
    "token=",       // a token in a query or a setting
    "sk-",          // secret keys of several AI service providers
    "sk_live_",     // a card-payment provider's live secret key
    "rk_live_",     // its live restricted key
    "whsec_",       // its webhook signing secret
    "ghp_",         // a code-hosting service's personal access token
    "gho_",         // and its OAuth token
    "glpat-",       // a Git-hosting service's personal access token
    "-----begin",   // the opening of a PEM armour line
    "aws_secret",   // a cloud provider's secret access key setting
    "private_key",
    "xoxb-",        // a chat workspace's bot token
    "xoxp-",        // and its user token
    "eyj",          // the base64 start of a JSON object: a JSON Web Token
};

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::array<std::string_view, 4> kKeyLines{"PRIVATE KEY-----", "RSA PRIVATE KEY-----",
                                                     "EC PRIVATE KEY-----", "OPENSSH PRIVATE KEY-----"};
constexpr std::string_view kLive = "_live_";  // "sk_live_", "rk_live_"
constexpr std::string_view kWebhook = "whsec_";
constexpr std::size_t kKeyTail = 12;
constexpr std::size_t kCharacterFloor = 8;

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Every place `needle` occurs, handed to `hit` until it answers true.
template <typename F>
bool anyOccurrence(std::string_view bytes, std::string_view needle, F&& hit) {
    const char* at = bytes.data();
    const char* end = bytes.data() + bytes.size();
    while (at < end) {
        const void* found = ::memmem(at, static_cast<std::size_t>(end - at), needle.data(), needle.size());
        if (found == nullptr) return false;
        const auto position = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
        if (hit(position)) return true;
        at = static_cast<const char*>(found) + 1;
    }
    return false;
}

bool keyTailAt(std::string_view bytes, std::size_t from) {
    if (bytes.size() < from + kKeyTail) return false;
    for (std::size_t i = 0; i < kKeyTail; ++i) {
        if (!isAlnum(bytes[from + i])) return false;
    }
    return true;
}

// More than `floor` user-perceived characters; only the first floor + 1 are looked at.
bool longerThan(std::string_view text, std::size_t floor) {
    // A character takes at least one byte.
    if (text.size() <= floor) return false;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return true;
    it->setText(utext.get(), status);
    if (U_FAILURE(status)) return true;
    std::size_t count = 0;
    for (auto p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) {
        if (++count > floor) return true;
    }
    return false;
}

// The number of a marker, from 1.
std::size_t numberOf(std::string_view marker) {
    for (std::size_t i = 0; i < kMarkers.size(); ++i) {
        if (kMarkers[i] == marker) return i + 1;
    }
    return 0;
}

}  // namespace

std::span<const std::string_view> markers() { return kMarkers; }

std::optional<std::size_t> keyMaterialMarker(std::string_view bytes) {
    const bool keyLine = anyOccurrence(bytes, kBegin, [&](std::size_t at) {
        const auto rest = bytes.substr(at + kBegin.size());
        for (const auto line : kKeyLines) {
            if (rest.starts_with(line)) return true;
        }
        return false;
    });
    if (keyLine) return numberOf("-----begin");
    std::string_view livePrefix;
    const bool live = anyOccurrence(bytes, kLive, [&](std::size_t at) {
        if (at < 2) return false;
        livePrefix = bytes.substr(at - 2, 2);
        return (livePrefix == "sk" || livePrefix == "rk") && keyTailAt(bytes, at + kLive.size());
    });
    if (live) return numberOf(livePrefix == "sk" ? "sk_live_" : "rk_live_");
    if (anyOccurrence(bytes, kWebhook, [&](std::size_t at) { return keyTailAt(bytes, at + kWebhook.size()); }))
        return numberOf(kWebhook);
    return std::nullopt;
}

bool containsKeyMaterial(std::string_view bytes) { return keyMaterialMarker(bytes).has_value(); }

std::optional<std::size_t> sensitiveMarker(std::string_view text) {
    if (!longerThan(text, kCharacterFloor)) return std::nullopt;
    const std::string lower = lowered(text);
    for (std::size_t i = 0; i < kMarkers.size(); ++i) {
        if (::memmem(lower.data(), lower.size(), kMarkers[i].data(), kMarkers[i].size()) != nullptr) return i + 1;
    }
    return keyMaterialMarker(text);
}

bool isSensitiveText(std::string_view text) { return sensitiveMarker(text).has_value(); }

}  // namespace vantorel::core::sensitive
