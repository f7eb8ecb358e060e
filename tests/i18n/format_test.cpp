#include "i18n/format.h"
#include "i18n/i18n.h"
#include "i18n/string_tables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using vantorel::i18n::FormatArgument;
using vantorel::i18n::formatText;

namespace {

struct FormatCase {
    const char* format;
    std::vector<FormatArgument> arguments;
    const char* expected;
};

TEST(FormatText, FillsWhatIsGivenAndLeavesTheRest) {
    const FormatCase cases[] = {
        {"Reconnecting (%d)", {3}, "Reconnecting (3)"},
        {"%d of %d", {2, 5}, "2 of 5"},
        {"Now %d%% → saved %d%%", {40, 75}, "Now 40% → saved 75%"},
        // Fewer arguments than placeholders: the missing ones stay as written.
        {"Now %d%% → saved %d%%", {40}, "Now 40% → saved %d%"},
        {"%d of %d", {}, "%d of %d"},
        {"Open %@", {}, "Open %@"},
        // More arguments than placeholders: the surplus is ignored.
        {"Reconnecting (%d)", {3, 4, "extra"}, "Reconnecting (3)"},
        {"Quit", {1}, "Quit"},
        // Wrong kinds: a text never fills "%d"; an integer reads in decimal in "%@".
        {"Reconnecting (%d)", {"three"}, "Reconnecting (%d)"},
        {"%d and %@", {"x", "y"}, "%d and y"},
        {"Version %@", {7}, "Version 7"},
        // Other "%" sequences are copied and use no argument.
        {"%s %@", {"a"}, "%s a"},
        {"%1$@ %@", {"a"}, "%1$@ a"},
        {"%ld %d", {5}, "%ld 5"},
        {"100%", {1}, "100%"},
        {"%", {1}, "%"},
        {"", {1}, ""},
        // Argument text is inserted once, never read as a format.
        {"%@ and %@", {"%@", "x"}, "%@ and x"},
        {"%@", {"%d%%"}, "%d%%"},
        {"Tapa cerrada: %@", {"Sí"}, "Tapa cerrada: Sí"},
        {"%d", {std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
        {"%d", {std::numeric_limits<std::uint64_t>::max()}, "18446744073709551615"},
        {"%d %d", {-1, 0u}, "-1 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(formatText(c.format, c.arguments), c.expected);
    }
}

TEST(FormatText, EveryTableTextSurvivesAnyArgumentCount) {
    using vantorel::i18n::englishTable;
    using vantorel::i18n::spanishTable;
    const std::vector<FormatArgument> none;
    const std::vector<FormatArgument> oneInteger = {42};
    const std::vector<FormatArgument> manyTexts(6, FormatArgument("X"));
    const std::vector<FormatArgument> manyIntegers(6, FormatArgument(7));
    for (auto table : {englishTable(), spanishTable()}) {
        for (const auto& entry : table) {
            SCOPED_TRACE(std::string(entry.key));
            const std::string text(entry.text);
            // Every "%@" takes a text and every placeholder an integer.
            EXPECT_EQ(formatText(text, manyTexts).find("%@"), std::string::npos);
            EXPECT_EQ(formatText(text, manyIntegers).find("%d"), std::string::npos);
            EXPECT_EQ(formatText(text, manyIntegers).find("%@"), std::string::npos);
            // Missing arguments leave placeholders, never other bytes.
            const std::string unfilled = formatText(text, none);
            EXPECT_LE(unfilled.size(), text.size());
            EXPECT_FALSE(formatText(text, oneInteger).empty());
        }
    }
}

TEST(FormatText, LocaliserWithMismatchedArgumentsDoesNotCrash) {
    auto& i18n = vantorel::i18n::I18n::shared();
    i18n.setCurrentLanguage("en");
    EXPECT_EQ(i18n.t("onboarding.step", 1), "1 of %d");
    EXPECT_EQ(i18n.t("onboarding.step", 1, 2, 3, 4), "1 of 2");
    EXPECT_EQ(i18n.t("menu.version", 3), "Version 3");
    EXPECT_EQ(i18n.t("status.reconnecting_count", "x"), "Reconnecting (%d)");
    EXPECT_EQ(i18n.t("status.ready", 1, "two"), "Ready to control");
}

}  // namespace
