#include "i18n/string_tables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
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

// A lower-case group name, then one or more dot-separated segments of letters, digits and "_".
bool hasKeyShape(std::string_view key) {
    auto isGroupChar = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
    auto isSegmentChar = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    const size_t dot = key.find('.');
    if (dot == 0 || dot == std::string_view::npos) return false;
    for (char c : key.substr(0, dot)) {
        if (!isGroupChar(c)) return false;
    }
    size_t segmentLength = 0;
    for (char c : key.substr(dot + 1)) {
        if (c == '.') {
            if (segmentLength == 0) return false;
            segmentLength = 0;
        } else if (isSegmentChar(c)) {
            ++segmentLength;
        } else {
            return false;
        }
    }
    return segmentLength > 0;
}

}  // namespace

TEST(StringTables, KeyShape) {
    for (const char* good : {"a.b", "agent_hooks.title", "perm.Screen_Recording.2", "a.b.c", "_._"}) {
        EXPECT_TRUE(hasKeyShape(good)) << good;
    }
    for (const char* bad : {"", "a", "a.", ".a", "a..b", "a.b.", "A.b", "a1.b", "a-b.c", "a.b-c", "a.b c", "a.é"}) {
        EXPECT_FALSE(hasKeyShape(bad)) << bad;
    }
}

TEST(StringTables, BothHoldTheSameKeysInTheSameOrderEachOnce) {
    const auto english = englishTable();
    const auto spanish = spanishTable();
    ASSERT_EQ(english.size(), 358u);
    ASSERT_EQ(spanish.size(), 358u);

    std::set<std::string_view> seen;
    for (size_t i = 0; i < english.size(); ++i) {
        SCOPED_TRACE(std::string(english[i].key));
        EXPECT_EQ(english[i].key, spanish[i].key) << "at position " << i;
        EXPECT_TRUE(seen.insert(english[i].key).second) << "key occurs twice";
        EXPECT_TRUE(hasKeyShape(english[i].key));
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

// The texts say what is true on this system: no row a view shows names the Mac, its places, its
// file viewer or its notarization. The rows with nothing true to say in their place stay in the
// tables, and no view looks them up.
TEST(StringTables, NoShownRowNamesTheMacItsPlacesOrItsFileViewer) {
    const std::set<std::string_view> unshown = {"signin.feature_apple", "onboarding.sr.card1.title",
                                                "onboarding.sr.card1.body"};
    // Whole words, so that "Machine" or "Macro" would pass.
    const auto names = [](std::string_view text, std::string_view word) {
        const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
            const size_t end = at + word.size();
            if ((at == 0 || !letter(text[at - 1])) && (end == text.size() || !letter(text[end]))) return true;
        }
        return false;
    };
    const char* foreign[] = {"Mac",           "macOS",         "Finder",       "System Settings", "System Preferences",
                             "Configuración del Sistema", "Ajustes del Sistema", "Preferencias del Sistema",
                             "notarized",     "Notarizada",    "notarización"};
    size_t held = 0;
    for (auto table : {englishTable(), spanishTable()}) {
        for (const StringEntry& entry : table) {
            if (unshown.count(entry.key)) {
                ++held;
                continue;
            }
            for (std::string_view word : foreign)
                EXPECT_FALSE(names(entry.text, word)) << entry.key << " names " << word << ": " << entry.text;
        }
    }
    EXPECT_EQ(held, 2 * unshown.size()) << "the unshown rows stay in both tables";

    const char* source = std::getenv("VT_SOURCE_DIR");
    ASSERT_TRUE(source);
    size_t read = 0;
    for (const auto& file : std::filesystem::recursive_directory_iterator(std::filesystem::path(source) / "src")) {
        const auto extension = file.path().extension();
        if (extension != ".qml" && extension != ".cpp" && extension != ".h") continue;
        std::ifstream in(file.path());
        std::stringstream content;
        content << in.rdbuf();
        ++read;
        for (std::string_view key : unshown)
            EXPECT_EQ(content.str().find("\"" + std::string(key) + "\""), std::string::npos)
                << file.path().string() << " looks up " << key;
    }
    EXPECT_GT(read, 100u);
}
