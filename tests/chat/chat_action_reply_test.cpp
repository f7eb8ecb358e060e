// The reply records as they travel: which keys each form has and how codes read back.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/chat_action_reply.h"
#include "core/record.h"

namespace vantorel::chat {
namespace {

template <typename R>
nlohmann::json written(const R& reply) {
    return nlohmann::json::parse(core::encodeRecord(reply).value());
}

TEST(ChatActionReply, EachFormCarriesOnlyItsKeys) {
    const auto failure = written(failureReply(ChatActionFailure::preview));
    EXPECT_EQ(failure, (nlohmann::json{{"success", false},
                                       {"command", "CHAT_ACTION"},
                                       {"error", "CHAT_ACTION_PREVIEW_UNAVAILABLE"}}));

    const auto power = written(appliedReply("power:change", "ABC", std::nullopt));
    EXPECT_FALSE(power.contains("error"));
    EXPECT_EQ(power["result"], (nlohmann::json{{"action", "power:change"}, {"operationId", "ABC"}, {"state", "applied"}}));

    const auto app = written(appliedReply("apps:open", "id", ChatPreviewImage{"AAAA", "image/jpeg", 640, 480}));
    EXPECT_TRUE(app["result"]["image"]["width"].is_number_integer());
    EXPECT_EQ(app["result"]["image"]["height"], 480);
    EXPECT_EQ(app["result"]["image"]["mimeType"], "image/jpeg");

    power::ChatPowerSnapshot snapshot;
    snapshot.active = true;
    snapshot.version = std::string(64, 'b');
    snapshot.dimIdleThresholdSeconds = 60;
    const auto status = written(statusReply(snapshot));
    EXPECT_FALSE(status.contains("error"));
    EXPECT_EQ(status["result"]["version"], 1);
    EXPECT_TRUE(status["result"]["power"]["version"].is_string());
    EXPECT_FALSE(status["result"]["power"].contains("expiresAt"));
    snapshot.expiresAt = "2026-12-17T01:00:00Z";
    EXPECT_EQ(written(statusReply(snapshot))["result"]["power"]["expiresAt"], "2026-12-17T01:00:00Z");

    // Read back: result, error and image may be missing.
    auto back = core::decodeRecordText<ChatAppliedReply>(failure.dump(), {});
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, failureReply(ChatActionFailure::preview));
    auto statusBack = core::decodeRecordText<ChatStatusReply>(status.dump(), {});
    ASSERT_TRUE(statusBack);
    EXPECT_EQ(statusBack->result->power.version, snapshot.version);
}

TEST(ChatActionReply, CodesReadBackExactly) {
    for (auto f : {ChatActionFailure::unavailable, ChatActionFailure::changed, ChatActionFailure::busy,
                   ChatActionFailure::preview})
        EXPECT_EQ(chatActionFailureFromWire(toString(f)), f);
    EXPECT_FALSE(chatActionFailureFromWire("chat_action_busy"));
    EXPECT_FALSE(chatActionFailureFromWire("CHAT_ACTION_BUSY "));
}

}  // namespace
}  // namespace vantorel::chat
