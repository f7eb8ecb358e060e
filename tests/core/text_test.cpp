// Text helpers shared by the areas.
#include "core/text.h"

#include <gtest/gtest.h>

namespace vantorel::core {
namespace {

TEST(Text, SplitDropsEmptyPieces) {
    EXPECT_EQ(splitNonEmpty("a..b.", '.'), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(splitNonEmpty("GET  /callback HTTP/1.1", ' '),
              (std::vector<std::string>{"GET", "/callback", "HTTP/1.1"}));
    EXPECT_TRUE(splitNonEmpty("", '.').empty());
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

}  // namespace
}  // namespace vantorel::core
