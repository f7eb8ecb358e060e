#include "i18n/string_tables.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

using vantorel::i18n::englishTable;
using vantorel::i18n::spanishTable;
using vantorel::i18n::StringEntry;

namespace {

std::vector<std::string> placeholders(std::string_view text) {
    std::vector<std::string> found;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '%') continue;
        found.emplace_back(text.substr(i, 2));
        ++i;
    }
    if (!text.empty() && text.back() == '%' && (text.size() < 2 || text[text.size() - 2] != '%')) {
        found.emplace_back("%");
    }
    return found;
}

}  // namespace

TEST(StringTables, BothHoldTheSameKeysInTheSameOrderEachOnce) {
    const auto english = englishTable();
    const auto spanish = spanishTable();
    ASSERT_EQ(english.size(), 358u);
    ASSERT_EQ(spanish.size(), 358u);

    const std::regex keyShape("^[a-z_]+(\\.[A-Za-z0-9_]+)+$");
    std::set<std::string_view> seen;
    for (size_t i = 0; i < english.size(); ++i) {
        SCOPED_TRACE(std::string(english[i].key));
        EXPECT_EQ(english[i].key, spanish[i].key) << "at position " << i;
        EXPECT_TRUE(seen.insert(english[i].key).second) << "key occurs twice";
        EXPECT_TRUE(std::regex_match(std::string(english[i].key), keyShape));
        EXPECT_FALSE(english[i].text.empty());
        EXPECT_FALSE(spanish[i].text.empty());
    }
    EXPECT_EQ(seen.size(), 358u);
}

TEST(StringTables, GroupsComeInTheirOrderWithTheirSizes) {
    struct Group {
        std::string_view prefix;
        size_t count;
    };
    const Group expected[] = {
        {"agent_hooks", 30}, {"agent_integrations", 125}, {"finder_access", 9}, {"input_recovery", 28},
        {"recovery", 36},    {"popover", 8},              {"status", 6},        {"lang", 2},
        {"signin", 10},      {"caffeine", 39},            {"tasks", 7},         {"privacy", 1},
        {"menu", 8},         {"perm", 14},                {"onboarding", 35},
    };
    std::vector<std::pair<std::string_view, size_t>> runs;
    for (const StringEntry& entry : englishTable()) {
        const std::string_view prefix = entry.key.substr(0, entry.key.find('.'));
        if (runs.empty() || runs.back().first != prefix) runs.emplace_back(prefix, 0);
        ++runs.back().second;
    }
    ASSERT_EQ(runs.size(), std::size(expected));
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].first, expected[i].prefix);
        EXPECT_EQ(runs[i].second, expected[i].count) << expected[i].prefix;
    }
}

TEST(StringTables, SpanishTakesTheSameArgumentsInTheSameOrder) {
    const auto english = englishTable();
    const auto spanish = spanishTable();
    ASSERT_EQ(english.size(), spanish.size());
    const std::set<std::string> allowed = {"%@", "%d", "%%"};
    size_t withArguments = 0;
    for (size_t i = 0; i < english.size(); ++i) {
        SCOPED_TRACE(std::string(english[i].key));
        const auto en = placeholders(english[i].text);
        const auto es = placeholders(spanish[i].text);
        for (const auto& p : en) EXPECT_TRUE(allowed.count(p)) << "English uses " << p;
        for (const auto& p : es) EXPECT_TRUE(allowed.count(p)) << "Spanish uses " << p;
        std::vector<std::string> enArgs, esArgs;
        for (const auto& p : en) if (p != "%%") enArgs.push_back(p);
        for (const auto& p : es) if (p != "%%") esArgs.push_back(p);
        EXPECT_EQ(enArgs, esArgs);
        if (!enArgs.empty()) ++withArguments;
    }
    EXPECT_EQ(withArguments, 18u);  // the texts with placeholders
}

TEST(StringTables, TextsAreValidUtf8WithoutStrayControlCharacters) {
    for (auto table : {englishTable(), spanishTable()}) {
        for (const StringEntry& entry : table) {
            SCOPED_TRACE(std::string(entry.key));
            size_t i = 0;
            const auto& t = entry.text;
            while (i < t.size()) {
                const unsigned char c = static_cast<unsigned char>(t[i]);
                size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
                ASSERT_NE(length, 0u) << "bad lead byte at " << i;
                ASSERT_LE(i + length, t.size());
                for (size_t k = 1; k < length; ++k) {
                    ASSERT_EQ(static_cast<unsigned char>(t[i + k]) >> 6, 0x2) << "bad continuation at " << i;
                }
                if (length == 1) {
                    EXPECT_TRUE(c >= 0x20 || c == '\n') << "control character at " << i;
                }
                i += length;
            }
        }
    }
}
