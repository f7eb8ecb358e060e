// ActionHistoryService: newest first, at most 50, stamped when inserted, and the entry's JSON form.
#include <gtest/gtest.h>

#include "coordinator/action_history_service.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/record.h"

namespace vantorel::coordinator {
namespace {

protocol::ResolvedCandidate candidate(const std::string& name) {
    protocol::ResolvedCandidate c;
    c.name = name;
    c.suggestedAction = "focus";
    c.windowId = "42";
    return c;
}

TEST(ActionHistory, KeepsTheLatestFiftyNewestFirst) {
    core::ManualClock clock;
    ActionHistoryService history(clock);
    EXPECT_TRUE(history.getHistory().empty());
    for (int i = 0; i < 60; ++i) {
        clock.advance(1000);
        history.addEntry("q" + std::to_string(i), candidate("same"), {true, "focus"});
    }
    const auto entries = history.getHistory();
    ASSERT_EQ(entries.size(), 50u);
    EXPECT_EQ(entries.front().query, "q59");
    EXPECT_EQ(entries.back().query, "q10");
    EXPECT_EQ(entries.front().timestamp, clock.wallMillis());
    // Entries are never merged.
    history.addEntry("q59", candidate("same"), {true, "focus"});
    EXPECT_EQ(history.getHistory()[1].query, "q59");
}

TEST(ActionHistory, EntryRoundTripsAndNeedsAllFourKeys) {
    ActionHistoryEntry entry{"open notes", candidate("Notes"), {true, "focus"}, 1'780'000'000'123};
    const auto text = core::encodeRecord(entry, {});
    ASSERT_TRUE(text);
    const auto back = core::decodeRecordText<ActionHistoryEntry>(*text, {65536, 16});
    ASSERT_TRUE(back) << back.error().description();
    EXPECT_EQ(back->query, entry.query);
    EXPECT_EQ(back->outcome, entry.outcome);
    EXPECT_EQ(back->timestamp, entry.timestamp);
    EXPECT_EQ(back->resolvedTarget.windowId, "42");

    for (const char* key : {"query", "resolvedTarget", "outcome", "timestamp"}) {
        std::string missing = *text;
        const auto at = missing.find(std::string("\"") + key + "\"");
        ASSERT_NE(at, std::string::npos);
        missing.replace(at + 1, std::string(key).size(), std::string("x") + key);
        EXPECT_FALSE(core::decodeRecordText<ActionHistoryEntry>(missing, {65536, 16})) << key;
    }
}

}  // namespace
}  // namespace vantorel::coordinator
