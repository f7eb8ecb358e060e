// Text helpers shared by the areas.
#include "core/text.h"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "support/comma_decimal_locale.h"

namespace vantorel::core {
namespace {

TEST(Text, SplitDropsEmptyPieces) {
    EXPECT_EQ(splitNonEmpty("a..b.", '.'), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(splitNonEmpty("GET  /callback HTTP/1.1", ' '),
              (std::vector<std::string>{"GET", "/callback", "HTTP/1.1"}));
    EXPECT_TRUE(splitNonEmpty("", '.').empty());
}

TEST(Text, CaseAndWhiteSpace) {
    // ASCII lower case touches A-Z only; the Unicode form maps every letter, ASCII byte by byte.
    const struct {
        std::string text, ascii, unicode;
        bool isAscii;
    } cases[] = {
        {"Vantorel.DESKTOP", "vantorel.desktop", "vantorel.desktop", true},
        {"\xC3\x89" "COLE \xC3\xA9t\xC3\xA9", "\xC3\x89" "cole \xC3\xA9t\xC3\xA9", "\xC3\xA9" "cole \xC3\xA9t\xC3\xA9", false},
        {"A\xFF", "a\xFF", "a\xEF\xBF\xBD", false},  // not UTF-8: U+FFFD in the Unicode form
        {"", "", "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(asciiLowered(c.text), c.ascii) << c.text;
        EXPECT_EQ(lowered(c.text), c.unicode) << c.text;
        EXPECT_EQ(isAscii(c.text), c.isAscii) << c.text;
    }

    EXPECT_EQ(trimmed(" \t a b \r\n"), "a b");
    EXPECT_EQ(trimmed(" \t\r\n"), "");
    EXPECT_EQ(trimmed("\r x \t", " \t"), "\r x");
    EXPECT_EQ(trimmed("x"), "x");

    const auto u = [](const char* text) { return icu::UnicodeString::fromUTF8(text); };
    EXPECT_EQ(trimmedUnicode(u("\u3000 a\u00A0b\u2029\n\u0085")), u("a\u00A0b"));
    EXPECT_EQ(trimmedUnicode(u(" \u2003 ")), u(""));
    EXPECT_EQ(trimmedUnicode(u("(\u00A0x y )"), 1, 6), u("x y"));
    EXPECT_EQ(trimmedUnicode(u("\xF0\x9F\x98\x80 ")), u("\xF0\x9F\x98\x80"));
}

TEST(Text, WholeNumbersTakeTheWholeTextAndFitTheirType) {
    EXPECT_EQ(wholeNumber<std::uint32_t>("4294967295"), 4294967295u);
    EXPECT_EQ(wholeNumber<std::uint32_t>("007"), 7u);
    EXPECT_EQ(wholeNumber<std::int32_t>("-42"), -42);
    for (const std::string_view text : {"", "4294967296", "-1", "+1", " 1", "1 ", "12a", "0x10"}) {
        EXPECT_EQ(wholeNumber<std::uint32_t>(text), std::nullopt) << text;
    }
    EXPECT_EQ(wholeNumber<std::int32_t>("2147483648"), std::nullopt);
    EXPECT_EQ(wholeNumber<std::int32_t>("-"), std::nullopt);
}

TEST(Text, PercentEncodingKeepsOnlyUnreservedAndAskedBytes) {
    struct Case {
        std::string text, keep, encoded;
    };
    const std::vector<Case> cases = {
        {"AZaz09-._~", "", "AZaz09-._~"},
        {"a b/c?d=e&f", "", "a%20b%2Fc%3Fd%3De%26f"},
        {"(default)", "()", "(default)"},
        {"(default)", "", "%28default%29"},
        {"2026-12-16T10:00:00.123456Z", ":", "2026-12-16T10:00:00.123456Z"},
        {"\xC3\xA9\xFF", "", "%C3%A9%FF"},  // bytes as they are, valid UTF-8 or not
        {"", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(percentEncode(c.text, c.keep), c.encoded) << c.text;
}

TEST(Text, DecimalsKeepTheirPointWhateverTheLocaleAndRoundAsPrintfDoes) {
    vantorel::testing::CommaDecimalLocale german;
    ASSERT_EQ(german.failure(), "");
    const double values[] = {0.0, -0.0, 2.345, 2.25, 0.05, -1.5, 999.95, 1e15 + 0.5, 1e-7, 123456789.125, 1e300};
    for (const double v : values) {
        for (const int decimals : {0, 1, 3}) {
            char printed[400];
            std::snprintf(printed, sizeof printed, "%.*f", decimals, v);
            std::string expected = printed;
            for (auto& c : expected)
                if (c == ',') c = '.';
            EXPECT_EQ(fixedDecimal(v, decimals), expected) << v << " " << decimals;
        }
        char general[64];
        std::snprintf(general, sizeof general, "%g", v);
        std::string expected = general;
        for (auto& c : expected)
            if (c == ',') c = '.';
        EXPECT_EQ(generalDecimal(v), expected) << v;
    }
    EXPECT_EQ(fixedDecimal(2.345, 1), "2.3");
    EXPECT_EQ(generalDecimal(0.5), "0.5");
    EXPECT_EQ(fixedDecimal(std::numeric_limits<double>::max(), 17).size(), 309u + 1 + 17);
    EXPECT_EQ(fixedDecimal(std::nan(""), 1), "nan");
}

}  // namespace
}  // namespace vantorel::core
