// The one sensitive-content detector: the markers after lower-casing, the eight-character floor,
// and key material matched on bytes.
#include <gtest/gtest.h>

#include <string>

#include "core/sensitive_content.h"

namespace vantorel::core::sensitive {
namespace {

TEST(SensitiveText, MarkersAfterLowerCasingAboveTheFloor) {
    struct Case {
        std::string text;
        bool sensitive;
    };
    const Case cases[] = {
        {"password: hunter2hunter2", true},
        {"password", false},   // eight characters: never sensitive
        {"password!", true},   // nine
        {"PassWord reset link", true},
        {"the MY_API_KEY value", true},
        {"apikey=abc", true},
        {"x-api-key header", true},
        {"top secret plans", true},
        {"Authorization: Bearer abc", true},
        {"?token=abcdef", true},
        {"key sk-proj-123", true},
        {"ghp_0123456789", true},
        {"gho_0123456789", true},
        {"glpat-0123456789", true},
        {"-----BEGIN CERTIFICATE-----", true},
        {"AWS_SECRET_ACCESS_KEY=", true},
        {"private_key path", true},
        {"xoxb-1234-5678", true},
        {"xoxp-1234-5678", true},
        {"eyJhbGciOiJIUzI1NiJ9.e30.x", true},
        {"sk_live_ only prefix", true},
        {"rk_live_ only prefix", true},
        {"whsec_ only prefix", true},
        {"Meeting notes for Tuesday", false},
        {"", false},
        // Full Unicode lower-casing: the Kelvin sign lower-cases to "k".
        {"API_\xE2\x84\xAA" "EY in the config", true},
        // Characters, not bytes: eight characters in ten bytes are under the floor.
        {"secret\xC3\xA9\xC3\xA9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isSensitiveText(c.text), c.sensitive) << c.text;
    EXPECT_EQ(markers().size(), 20u);
}

// The number a line may name for the match: the first marker in the list's order, else the key
// material's own marker; none exactly when the text is not sensitive.
TEST(SensitiveText, TheMarkerFoundIsNamedByItsNumber) {
    const std::pair<std::string, std::optional<std::size_t>> cases[] = {
        {"please reset my password tomorrow", 1},
        {"the secretary will call", 5},
        {"disk-usage report for today", 8},
        {"hey, jeyjo said hello", 20},
        {"a secret password", 1},  // the list's order decides, not the text's
        {"-----BEGIN PRIVATE KEY-----", 15},
        {"password", std::nullopt},
        {"lunch at noon on friday", std::nullopt},
    };
    for (const auto& [text, number] : cases) {
        EXPECT_EQ(sensitiveMarker(text), number) << text;
        EXPECT_EQ(isSensitiveText(text), number.has_value()) << text;
    }
    EXPECT_EQ(keyMaterialMarker("x-----BEGIN RSA PRIVATE KEY-----"), 15u);
    EXPECT_EQ(keyMaterialMarker("sk_live_abcdefABCDEF12"), 9u);
    EXPECT_EQ(keyMaterialMarker("rk_live_abcdefABCDEF12"), 10u);
    EXPECT_EQ(keyMaterialMarker("whsec_abcdefABCDEF"), 11u);
    EXPECT_EQ(keyMaterialMarker("sk_live_short"), std::nullopt);
    EXPECT_EQ(markers()[14], "-----begin");
}

TEST(SensitiveText, FloorCountsUserPerceivedCharacters) {
    // "secret" plus two letters with combining accents: eight characters, more than eight bytes.
    EXPECT_FALSE(isSensitiveText("secrete\xCC\x81s\xCC\x81"));
    EXPECT_TRUE(isSensitiveText("secrete\xCC\x81s\xCC\x81!"));
    // Invalid UTF-8 is read with replacement characters, never refused.
    EXPECT_TRUE(isSensitiveText("\xFF\xFE password \xC0"));
}

TEST(KeyMaterial, PrivateKeyLinesAndLivePaymentKeysOnBytes) {
    EXPECT_TRUE(containsKeyMaterial("x\n-----BEGIN PRIVATE KEY-----\nMII"));
    EXPECT_TRUE(containsKeyMaterial("-----BEGIN RSA PRIVATE KEY-----"));
    EXPECT_TRUE(containsKeyMaterial("-----BEGIN EC PRIVATE KEY-----"));
    EXPECT_TRUE(containsKeyMaterial("-----BEGIN OPENSSH PRIVATE KEY-----"));
    EXPECT_FALSE(containsKeyMaterial("-----BEGIN PUBLIC KEY-----"));
    EXPECT_FALSE(containsKeyMaterial("-----begin private key-----"));  // case-sensitive
    EXPECT_TRUE(containsKeyMaterial("sk_live_abcdefABCDEF12"));
    EXPECT_TRUE(containsKeyMaterial("rk_live_abcdefABCDEF12"));
    EXPECT_TRUE(containsKeyMaterial("whsec_abcdefABCDEF"));
    EXPECT_FALSE(containsKeyMaterial("sk_live_short"));
    EXPECT_FALSE(containsKeyMaterial("whsec_abc-defABCDEF"));
    // Binary data around the line does not hide it.
    using namespace std::string_view_literals;
    const auto png = "\x89PNG\r\n\x1a\n\0\0-----BEGIN PRIVATE KEY-----\0"sv;
    EXPECT_TRUE(containsKeyMaterial(png));
    // Key material counts as sensitive text too, whatever the markers say.
    EXPECT_TRUE(isSensitiveText("deploy with SK_LIVE_ABCDEFGHIJKL"));  // lower-cased marker "sk_live_"
}

}  // namespace
}  // namespace vantorel::core::sensitive
