// The clipboard requests through the coordinator: a real clipboard service on the real database and
// an in-memory clipboard. The watcher starts with the coordinator, each request gets its reply, a
// text write is one write that a refusal leaves undone, and no log line holds copied text.
#include "clipboard/clipboard_service.h"
#include "coordinator_fixture.h"
#include "platform/fake/fake_pasteboard.h"
#include "storage/local_database.h"
#include "support/temp_home.h"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

struct CoordinatorClipboardTest : CoordinatorFixture {
    CoordinatorClipboardTest() : database(storage::LocalDatabase::open(folder.path() / "data", clock)) {
        clipboard = clipboard::ClipboardService::create({scheduler, *database, pasteboard});
    }

    // The replies to the given request id.
    std::vector<nlohmann::json> repliesTo(const std::string& requestId) const {
        std::vector<nlohmann::json> out;
        for (auto& j : sent())
            if (j.value("requestId", "") == requestId) out.push_back(std::move(j));
        return out;
    }
    // Another application copies a text, and the watcher records it.
    void copied(const std::string& text) {
        clock.advance(1000);
        pasteboard->setText(text);
        scheduler.advance(1250ms);
    }

    TempDir folder;
    std::unique_ptr<storage::LocalDatabase> database;
    std::shared_ptr<platform::FakePasteboard> pasteboard = std::make_shared<platform::FakePasteboard>();
    std::shared_ptr<clipboard::ClipboardService> clipboard;
};

TEST_F(CoordinatorClipboardTest, WithoutAClipboardServiceTheRequestsSayItIsUnavailable) {
    auto coordinator = build();
    connectSocket(*coordinator);
    auto& s = coordinator->signalingService();
    coordinator->clipboard().getClipboard({true}, bound(s, protocol::MessageType::getClipboard, "c1"));
    coordinator->clipboard().setClipboardText({"x"}, bound(s, protocol::MessageType::setClipboardText, "c2"));
    coordinator->clipboard().getClipboardHistory({}, bound(s, protocol::MessageType::getClipboardHistory, "c3"));
    coordinator->clipboard().restoreClipboardItem({"1"}, bound(s, protocol::MessageType::restoreClipboardItem, "c4"));
    coordinator->clipboard().pinClipboardItem({"1", true}, bound(s, protocol::MessageType::pinClipboardItem, "c5"));
    for (const auto* id : {"c1", "c2", "c3", "c4", "c5"}) {
        const auto replies = repliesTo(id);
        ASSERT_EQ(replies.size(), 1u) << id;
        EXPECT_EQ(replies[0]["type"], "ACTION_RESULT");
        EXPECT_EQ(replies[0]["payload"]["success"], false);
        EXPECT_EQ(replies[0]["payload"]["error"], "Clipboard unavailable");
    }
    EXPECT_TRUE(pasteboard->writes.empty());
}

TEST_F(CoordinatorClipboardTest, StartBeginsTheWatcherAndEachRequestGetsItsReply) {
    pasteboard->setText("present before start");
    auto coordinator = build();
    coordinator->clipboard().setService(clipboard);
    EXPECT_FALSE(clipboard->isWatching());
    coordinator->start();
    EXPECT_TRUE(clipboard->isWatching());
    connectSocket(*coordinator);
    auto& s = coordinator->signalingService();
    for (int i = 0; i < 25; ++i) copied("copied text " + std::to_string(i));

    coordinator->clipboard().getClipboard({true}, bound(s, protocol::MessageType::getClipboard, "g1"));
    auto replies = repliesTo("g1");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["type"], "CLIPBOARD_SNAPSHOT");
    EXPECT_EQ(replies[0]["payload"]["contentType"], "text");
    EXPECT_EQ(replies[0]["payload"]["text"], "copied text 24");
    EXPECT_TRUE(logs.contains("[Coordinator] GET_CLIPBOARD received — includeText: true"));
    EXPECT_TRUE(logs.contains("[Coordinator] CLIPBOARD_SNAPSHOT sent — type: text, sensitive: false"));

    // Without a limit: 20 items, and the total counts the reply, not the stored history.
    coordinator->clipboard().getClipboardHistory({}, bound(s, protocol::MessageType::getClipboardHistory, "h1"));
    replies = repliesTo("h1");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["type"], "CLIPBOARD_HISTORY_RESULT");
    ASSERT_EQ(replies[0]["payload"]["items"].size(), 20u);
    EXPECT_EQ(replies[0]["payload"]["total"], 20);
    EXPECT_EQ(replies[0]["payload"]["items"][0]["text"], "copied text 24");
    coordinator->clipboard().getClipboardHistory({3}, bound(s, protocol::MessageType::getClipboardHistory, "h2"));
    EXPECT_EQ(repliesTo("h2")[0]["payload"]["total"], 3);
    EXPECT_TRUE(logs.contains("[Coordinator] CLIPBOARD_HISTORY_RESULT sent — 20 items"));
    const std::string oldest = replies[0]["payload"]["items"][19]["id"];

    // Pin: an absent id is "Item not found" (the database says whether the row exists).
    coordinator->clipboard().pinClipboardItem({oldest, true}, bound(s, protocol::MessageType::pinClipboardItem, "p1"));
    coordinator->clipboard().pinClipboardItem({"987654", true},
                                              bound(s, protocol::MessageType::pinClipboardItem, "p2"));
    coordinator->clipboard().pinClipboardItem({"not-a-number", true},
                                              bound(s, protocol::MessageType::pinClipboardItem, "p3"));
    EXPECT_EQ(repliesTo("p1")[0]["payload"]["success"], true);
    EXPECT_FALSE(repliesTo("p1")[0]["payload"].contains("error"));
    for (const auto* id : {"p2", "p3"}) {
        EXPECT_EQ(repliesTo(id)[0]["payload"]["success"], false) << id;
        EXPECT_EQ(repliesTo(id)[0]["payload"]["error"], "Item not found") << id;
    }
    coordinator->clipboard().getClipboardHistory({1}, bound(s, protocol::MessageType::getClipboardHistory, "h3"));
    EXPECT_EQ(repliesTo("h3")[0]["payload"]["items"][0]["id"], oldest);
    EXPECT_EQ(repliesTo("h3")[0]["payload"]["items"][0]["pinned"], true);

    // Restore: the pinned item goes back in one write; an unknown id changes nothing.
    pasteboard->writes.clear();
    coordinator->clipboard().restoreClipboardItem({oldest},
                                                  bound(s, protocol::MessageType::restoreClipboardItem, "r1"));
    EXPECT_EQ(repliesTo("r1")[0]["payload"]["success"], true);
    EXPECT_EQ(repliesTo("r1")[0]["payload"]["command"], "RESTORE_CLIPBOARD_ITEM");
    ASSERT_EQ(pasteboard->writes.size(), 1u);
    EXPECT_EQ(pasteboard->current(platform::Pasteboard::kPlainText), "copied text 5");
    EXPECT_TRUE(logs.contains("[Coordinator] RESTORE_CLIPBOARD_ITEM result: ok — no error"));
    coordinator->clipboard().restoreClipboardItem({"987654"},
                                                  bound(s, protocol::MessageType::restoreClipboardItem, "r2"));
    EXPECT_EQ(repliesTo("r2")[0]["payload"]["success"], false);
    EXPECT_EQ(repliesTo("r2")[0]["payload"]["error"], "Item not found in history");
    EXPECT_EQ(pasteboard->writes.size(), 1u);

    coordinator.reset();
}

TEST_F(CoordinatorClipboardTest, SetTextIsOneWriteAndARefusalKeepsTheEarlierContent) {
    auto coordinator = build();
    coordinator->clipboard().setService(clipboard);
    connectSocket(*coordinator);
    auto& s = coordinator->signalingService();
    pasteboard->setText("earlier");

    const std::string secretish = "héllo wörld 👍🏽 from the viewer";
    coordinator->clipboard().setClipboardText({secretish}, bound(s, protocol::MessageType::setClipboardText, "t1"));
    auto replies = repliesTo("t1");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["type"], "ACTION_RESULT");
    EXPECT_EQ(replies[0]["payload"]["success"], true);
    EXPECT_EQ(replies[0]["payload"]["command"], "SET_CLIPBOARD_TEXT");
    // Never emptied first: the one write carries the text.
    ASSERT_EQ(pasteboard->writes.size(), 1u);
    EXPECT_EQ(pasteboard->current(platform::Pasteboard::kPlainText), secretish);
    // Characters as the owner sees them: the thumbs-up with its skin tone is one.
    EXPECT_TRUE(logs.contains("[Coordinator] SET_CLIPBOARD_TEXT received — 29 chars"));
    EXPECT_TRUE(logs.contains("[Coordinator] SET_CLIPBOARD_TEXT result: ok"));

    pasteboard->refuseWrites = true;
    coordinator->clipboard().setClipboardText({"another text"},
                                              bound(s, protocol::MessageType::setClipboardText, "t2"));
    replies = repliesTo("t2");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["payload"]["success"], false);
    EXPECT_EQ(replies[0]["payload"]["error"], "Failed to write to clipboard");
    EXPECT_EQ(pasteboard->current(platform::Pasteboard::kPlainText), secretish);
    EXPECT_TRUE(logs.contains("[Coordinator] SET_CLIPBOARD_TEXT result: failed"));

    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find("viewer"), std::string::npos) << line;
        EXPECT_EQ(line.find("another text"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace vantorel::testing
