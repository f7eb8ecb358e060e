// The session, freshness and replay checks of inbound commands, on a manual clock.
#include "signaling/command_gate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/iso8601.h"
#include "core/log.h"

namespace vantorel::signaling {
namespace {

using nlohmann::json;

constexpr std::int64_t kGateNow = 1'780'000'000'000;  // 2026-05-28T20:26:40Z
const std::optional<std::string> kActive = std::string("sess-1");

std::string iso(std::int64_t millis, bool fractional = false) {
    return *(fractional ? core::formatIso8601Millis(millis) : core::formatIso8601Seconds(millis));
}

// A frame of `type` with the given top-level members (a null member is left out).
std::string gateFrame(const std::string& type, json members = json::object()) {
    json frame = {{"type", type},
                  {"sessionId", "sess-1"},
                  {"protocolVersion", "0.1.0"},
                  {"sourceRole", "browser"},
                  {"payload", json::object()}};
    for (const auto& [key, value] : members.items()) {
        if (value.is_null())
            frame.erase(key);
        else
            frame[key] = value;
    }
    return frame.dump();
}

class CommandGateTest : public ::testing::Test {
protected:
    // Runs the frame through the gate as routing does; the lines it logged are in `rejections`.
    bool admit(const std::string& text, const std::optional<std::string>& session = kActive) {
        auto frame = protocol::InboundFrame::read(text);
        EXPECT_TRUE(frame.has_value()) << text;
        if (!frame) return false;
        logs.clear();
        const bool admitted = gate.admits(*frame, session);
        rejections.clear();
        for (const auto& line : logs.lines())
            if (line.starts_with("[Signaling]")) rejections.push_back(line);
        EXPECT_EQ(rejections.size(), admitted ? 0u : 1u) << text;
        return admitted;
    }
    bool command(json members, const std::optional<std::string>& session = kActive) {
        return admit(gateFrame("LOCK_SCREEN", std::move(members)), session);
    }
    std::string lastRejection() const { return rejections.empty() ? std::string() : rejections.back(); }

    core::ManualClock clock{kGateNow, 5'000'000};
    CommandGate gate{clock};
    core::LogCapture logs;
    std::vector<std::string> rejections;
};

TEST_F(CommandGateTest, SessionRoleAndTimestampRules) {
    struct Case {
        const char* name;
        json members;
        std::optional<std::string> session;
        std::optional<std::string> rejection;  // none: accepted
    };
    const std::string R = "[Signaling] 🚫 Command rejected: ";
    const Case cases[] = {
        {"matching session, no timestamp", json::object(), kActive, std::nullopt},
        {"other session", {{"sessionId", "sess-2"}}, kActive, R + "session mismatch (got sess-2, active sess-1)"},
        {"no session held", json::object(), std::nullopt, R + "no active session"},
        {"empty session held", json::object(), std::string(), R + "no active session"},
        {"sent by an agent", {{"sourceRole", "agent"}}, kActive, R + "sent by an agent"},
        {"agent role before the session check",
         {{"sourceRole", "agent"}, {"sessionId", "x"}},
         kActive,
         R + "sent by an agent"},
        {"server role", {{"sourceRole", "server"}}, kActive, std::nullopt},
        {"whole seconds now", {{"timestamp", iso(kGateNow)}}, kActive, std::nullopt},
        {"fractional now", {{"timestamp", iso(kGateNow, true)}}, kActive, std::nullopt},
        {"offset form", {{"timestamp", "2026-05-28T21:26:40+01:00"}}, kActive, std::nullopt},
        {"exactly 60 s old", {{"timestamp", iso(kGateNow - 60'000)}}, kActive, std::nullopt},
        {"exactly 60 s ahead", {{"timestamp", iso(kGateNow + 60'000)}}, kActive, std::nullopt},
        {"61 s old", {{"timestamp", iso(kGateNow - 61'000)}}, kActive, R + "stale timestamp (age 61s > 60s)"},
        {"61.9 s ahead", {{"timestamp", iso(kGateNow + 61'900, true)}}, kActive, R + "stale timestamp (age 61s > 60s)"},
        {"60.5 s old, fractional",
         {{"timestamp", iso(kGateNow - 60'500, true)}},
         kActive,
         R + "stale timestamp (age 60s > 60s)"},
        {"an hour old", {{"timestamp", iso(kGateNow - 3'600'000)}}, kActive, R + "stale timestamp (age 3600s > 60s)"},
        {"unparsable text", {{"timestamp", "yesterday"}}, kActive, R + "unparsable timestamp"},
        {"date only", {{"timestamp", "2026-05-28"}}, kActive, R + "unparsable timestamp"},
        {"a number", {{"timestamp", kGateNow / 1000}}, kActive, R + "unparsable timestamp"},
        {"an empty text", {{"timestamp", ""}}, kActive, R + "unparsable timestamp"},
        {"session checked before the timestamp",
         {{"sessionId", "sess-2"}, {"timestamp", "yesterday"}},
         kActive,
         R + "session mismatch (got sess-2, active sess-1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool admitted = command(c.members, c.session);
        EXPECT_EQ(admitted, !c.rejection);
        if (c.rejection) {
            EXPECT_EQ(lastRejection(), *c.rejection);
        }
    }
    EXPECT_EQ(gate.rememberedCount(), 0u) << "none of these carried a request id";
}

TEST_F(CommandGateTest, ExemptTypesSkipEveryCheckButTheRole) {
    ASSERT_EQ(CommandGate::exemptMessageTypes().size(), 5u);
    for (const char* type :
         {"SESSION_CREATED", "WEBRTC_OFFER", "WEBRTC_ICE_CANDIDATE", "CONTROLLER_CHANGED", "USER_SETTINGS_UPDATED"}) {
        SCOPED_TRACE(type);
        const json stale = {{"sessionId", "other"}, {"timestamp", iso(kGateNow - 600'000)}, {"requestId", "r-exempt"}};
        EXPECT_TRUE(admit(gateFrame(type, stale), std::nullopt));
        EXPECT_TRUE(admit(gateFrame(type, stale), kActive)) << "repeated ids pass too";
        EXPECT_FALSE(admit(gateFrame(type, {{"sourceRole", "agent"}}), kActive));
        EXPECT_EQ(lastRejection(), "[Signaling] 🚫 Command rejected: sent by an agent");
    }
    EXPECT_EQ(gate.rememberedCount(), 0u) << "exempt ids are not remembered";
    // A type that is not exempt needs the session.
    EXPECT_FALSE(admit(gateFrame("GET_CLIPBOARD"), std::nullopt));
    EXPECT_EQ(lastRejection(), "[Signaling] 🚫 Command rejected: no active session");
}

TEST_F(CommandGateTest, ARequestIdIsAcceptedOnceWhileItCouldStillBeFresh) {
    EXPECT_TRUE(command({{"requestId", "r-1"}, {"timestamp", iso(kGateNow)}}));
    EXPECT_FALSE(command({{"requestId", "r-1"}, {"timestamp", iso(kGateNow)}}));
    EXPECT_EQ(lastRejection(), "[Signaling] 🚫 Command rejected: duplicate requestId r-1");
    // Refused commands do not use up their id; commands without an id record nothing.
    EXPECT_FALSE(command({{"requestId", "r-2"}, {"timestamp", iso(kGateNow - 120'000)}}));
    EXPECT_FALSE(command({{"requestId", "r-3"}, {"sessionId", "sess-9"}}));
    EXPECT_FALSE(command({{"requestId", "r-4"}, {"sourceRole", "agent"}}));
    EXPECT_TRUE(command(json::object()));
    EXPECT_TRUE(command({{"requestId", 42}}));  // not text: no id
    EXPECT_EQ(gate.rememberedCount(), 1u);
    EXPECT_TRUE(command({{"requestId", "r-2"}, {"timestamp", iso(kGateNow)}}));
    EXPECT_TRUE(command({{"requestId", "r-3"}}));
    EXPECT_TRUE(command({{"requestId", "r-4"}}));
    // Ids are compared exactly.
    EXPECT_TRUE(command({{"requestId", "R-1"}}));
    EXPECT_TRUE(command({{"requestId", "r-1 "}}));
}

TEST_F(CommandGateTest, EachIdExpiresOnItsOwnAtItsWindowsEnd) {
    EXPECT_TRUE(command({{"requestId", "a"}, {"timestamp", iso(kGateNow)}}));
    clock.advance(30'000);
    EXPECT_TRUE(command({{"requestId", "b"}}));
    clock.advance(30'000);  // a: exactly 60 s; a copy of its frame would still be fresh
    EXPECT_FALSE(command({{"requestId", "a"}, {"timestamp", iso(kGateNow)}}));
    EXPECT_EQ(gate.rememberedCount(), 2u);
    clock.advance(1);
    EXPECT_EQ(gate.rememberedCount(), 1u) << "a expired, b did not";
    EXPECT_TRUE(command({{"requestId", "a"}}));
    EXPECT_FALSE(command({{"requestId", "b"}}));
    clock.advance(30'000);
    EXPECT_TRUE(command({{"requestId", "b"}}));
}

TEST_F(CommandGateTest, AnIdWithATimestampAheadIsRememberedUntilThatTimestampIsStale) {
    // The first copy says it was sent 59 s from now; 61 s later its timestamp is 2 s old, still fresh.
    const json first = {{"requestId", "ahead"}, {"timestamp", iso(kGateNow + 59'000)}};
    EXPECT_TRUE(command(first));
    clock.advance(61'000);
    EXPECT_FALSE(command(first));
    EXPECT_EQ(lastRejection(), "[Signaling] 🚫 Command rejected: duplicate requestId ahead");
    clock.advance(58'000);  // 119 s: the timestamp is exactly 60 s old
    EXPECT_FALSE(command(first));
    clock.advance(1);
    EXPECT_EQ(gate.rememberedCount(), 0u);
}

TEST_F(CommandGateTest, IdsArrivingOutOfDeadlineOrderEachExpireAtTheirOwn) {
    // Deadlines +110 s, +60 s, +80 s, +60.5 s, in that order of arrival.
    EXPECT_TRUE(command({{"requestId", "late"}, {"timestamp", iso(kGateNow + 50'000)}}));
    EXPECT_TRUE(command({{"requestId", "early"}}));
    EXPECT_TRUE(command({{"requestId", "mid"}, {"timestamp", iso(kGateNow + 20'000)}}));
    clock.advance(500);
    EXPECT_TRUE(command({{"requestId", "next"}}));
    clock.setUptime(5'000'000 + 60'000);
    EXPECT_EQ(gate.rememberedCount(), 4u);
    clock.setUptime(5'000'000 + 60'001);
    EXPECT_EQ(gate.rememberedCount(), 3u);
    EXPECT_FALSE(command({{"requestId", "next"}}));
    EXPECT_TRUE(command({{"requestId", "early"}}));
    clock.setUptime(5'000'000 + 80'001);
    EXPECT_FALSE(command({{"requestId", "late"}}));
    EXPECT_TRUE(command({{"requestId", "mid"}}));
    EXPECT_TRUE(command({{"requestId", "next"}}));
    clock.setUptime(5'000'000 + 110'000);
    EXPECT_FALSE(command({{"requestId", "late"}}));
    clock.setUptime(5'000'000 + 110'001);
    EXPECT_TRUE(command({{"requestId", "late"}}));
}

TEST_F(CommandGateTest, ChangingTheDateNeitherShortensNorStretchesTheMemory) {
    EXPECT_TRUE(command({{"requestId", "d"}}));
    clock.setWall(kGateNow + 3'600'000);
    EXPECT_FALSE(command({{"requestId", "d"}}));
    clock.setWall(kGateNow - 3'600'000);
    EXPECT_FALSE(command({{"requestId", "d"}}));
    clock.setUptime(clock.uptimeMillis() + 60'001);
    EXPECT_EQ(gate.rememberedCount(), 0u);
}

TEST_F(CommandGateTest, TheMemoryStaysBoundedUnderASteadyStream) {
    for (int i = 0; i < 5'000; ++i) {
        ASSERT_TRUE(command({{"requestId", "id-" + std::to_string(i)}, {"timestamp", iso(clock.wallMillis())}}));
        clock.advance(100);
    }
    // 60 s of ids at 10 a second.
    EXPECT_LE(gate.rememberedCount(), 601u);
    EXPECT_GE(gate.rememberedCount(), 600u);
}

// The ids of a burst go when their window ends even when no command follows to expire them; the
// count of those forgotten is what the caller gives back to the system.
TEST_F(CommandGateTest, ABurstsIdsAreForgottenWithoutAnotherCommand) {
    for (int i = 0; i < 2'000; ++i) ASSERT_TRUE(command({{"requestId", "burst-" + std::to_string(i)}}));
    clock.advance(30'000);
    EXPECT_EQ(gate.forgetExpired(), 0u);
    ASSERT_TRUE(command({{"requestId", "late"}}));
    clock.advance(30'001);
    EXPECT_EQ(gate.forgetExpired(), 2'000u);
    EXPECT_EQ(gate.rememberedCount(), 1u);
    EXPECT_FALSE(command({{"requestId", "late"}})) << "still within its own window";
    clock.advance(30'000);
    EXPECT_EQ(gate.forgetExpired(), 1u);
    EXPECT_EQ(gate.rememberedCount(), 0u);
    // Remade empty, the tables work as before.
    EXPECT_TRUE(command({{"requestId", "burst-1"}}));
    EXPECT_FALSE(command({{"requestId", "burst-1"}}));
}

TEST_F(CommandGateTest, FieldsReadFromTheFrame) {
    auto frame = protocol::InboundFrame::read(
        gateFrame("LOCK_SCREEN", {{"requestId", "r"}, {"timestamp", json::array()}, {"sourceRole", 7}}));
    ASSERT_TRUE(frame);
    const CommandFields fields = CommandFields::of(frame->root());
    EXPECT_EQ(fields.requestId, "r");
    EXPECT_EQ(fields.timestamp.form, CommandTimestamp::Form::notText);
    EXPECT_FALSE(fields.sourceRole.has_value());
    // The direct form routing uses for a request id of its own and no timestamp.
    EXPECT_TRUE(
        gate.isValidCommand(frame->message(), {"screenshot-1", CommandTimestamp::absent(), std::nullopt}, kActive));
    EXPECT_FALSE(
        gate.isValidCommand(frame->message(), {"screenshot-1", CommandTimestamp::absent(), std::nullopt}, kActive));
}

}  // namespace
}  // namespace vantorel::signaling
