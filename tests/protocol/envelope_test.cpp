#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "protocol/records.h"

namespace vantorel::protocol {
namespace {

using nlohmann::json;

// 2025-03-14T09:26:53.987Z: the fraction must not show in what the agent writes.
constexpr std::int64_t kNow = 1741944413987;

// "yyyy-MM-ddTHH:mm:ssZ" and nothing else.
bool isWholeSecondUtc(std::string_view text) {
    constexpr std::string_view kForm = "0000-00-00T00:00:00Z";
    if (text.size() != kForm.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kForm[i] == '0' ? !digit : text[i] != kForm[i]) return false;
    }
    return true;
}

std::string frame(std::string_view type, const json& payload, const json& extra = json::object()) {
    json j = {{"type", type},
              {"sessionId", "session-1"},
              {"timestamp", "2025-03-14T09:26:53Z"},
              {"protocolVersion", "0.1.0"},
              {"sourceRole", "server"},
              {"payload", payload}};
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        if (it.value().is_null() && it.key() != "requestId") {
            j.erase(it.key());
        } else {
            j[it.key()] = it.value();
        }
    }
    return j.dump();
}

TEST(EnvelopeWriterTest, AgentEnvelopeShape) {
    auto text = encodeEnvelope(makeAgentEnvelope(MessageType::register_, "", kNow, std::nullopt, RegisterPayload{}));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find_first_of(" \n"), std::string::npos) << "compact output";
    const json j = json::parse(*text);
    EXPECT_EQ(j.size(), 6u);
    EXPECT_EQ(j["type"], "REGISTER");
    EXPECT_EQ(j["sessionId"], "");
    EXPECT_TRUE(isWholeSecondUtc(j["timestamp"].get<std::string>()));
    EXPECT_FALSE(isWholeSecondUtc("2025-03-14T09:26:53.987Z"));
    EXPECT_EQ(j["timestamp"], "2025-03-14T09:26:53Z");
    EXPECT_EQ(j["protocolVersion"], "0.1.0");
    EXPECT_EQ(j["sourceRole"], "agent");
    EXPECT_FALSE(j.contains("requestId"));
    EXPECT_EQ(j["payload"], json({{"humanWebRTCVersion", 1}, {"chatActionVersion", 1}, {"mcpActivityVersion", 1}}));
}

TEST(EnvelopeWriterTest, AnswerCarriesTheRequestIdAndEmptyPayloadIsAnObject) {
    auto answer = encodeEnvelope(makeAgentEnvelope(MessageType::actionResult, "session-1", kNow,
                                                   std::optional<std::string>("req-7"),
                                                   ActionResultPayload::succeeded("LAUNCH_APP")));
    ASSERT_TRUE(answer);
    const json a = json::parse(*answer);
    EXPECT_EQ(a["requestId"], "req-7");
    EXPECT_EQ(a["sessionId"], "session-1");
    EXPECT_EQ(a["payload"], json({{"success", true}, {"command", "LAUNCH_APP"}}));

    auto empty = encodeEnvelope(makeAgentEnvelope(MessageType::getWindows, "s", kNow, std::nullopt, EmptyPayload{}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(json::parse(*empty)["payload"], json::object());
}

TEST(EnvelopeWriterTest, UnencodableEnvelopeIsLoggedAndNotWritten) {
    core::LogCapture log;
    ActionResultPayload nan = ActionResultPayload::succeeded("SCREENSHOT");
    nan.durationMs = std::nan("");
    EXPECT_EQ(encodeEnvelope(makeAgentEnvelope(MessageType::actionResult, "s", kNow, std::nullopt, nan)), std::nullopt);
    EXPECT_TRUE(log.contains("[Signaling] Failed to encode ACTION_RESULT"));

    CursorPositionPayload inf{INFINITY, 0.5};
    EXPECT_EQ(encodeEnvelope(makeAgentEnvelope(MessageType::cursorPosition, "s", kNow, std::nullopt, inf)), std::nullopt);
    EXPECT_TRUE(log.contains("[Signaling] Failed to encode CURSOR_POSITION"));

    SetClipboardTextPayload notUtf8{std::string("\xff\xfe", 2)};
    EXPECT_EQ(encodeEnvelope(makeAgentEnvelope(MessageType::setClipboardText, "s", kNow, std::nullopt, notUtf8)),
              std::nullopt);
    EXPECT_TRUE(log.contains("[Signaling] Failed to encode SET_CLIPBOARD_TEXT"));

    // A time the ISO-8601 writer refuses (outside years 0000-9999) leaves no timestamp to send.
    auto outOfRange = makeAgentEnvelope(MessageType::register_, "", std::numeric_limits<std::int64_t>::min(),
                                        std::nullopt, RegisterPayload{});
    EXPECT_EQ(encodeEnvelope(outOfRange), std::nullopt);
    EXPECT_TRUE(log.contains("[Signaling] Failed to encode REGISTER"));
    EXPECT_EQ(log.lines().size(), 4u);
}

TEST(EnvelopeReaderTest, DecodesEitherTimestampFormAndNullRequestId) {
    for (const char* ts : {"2025-03-14T09:26:53Z", "2025-03-14T09:26:53.250Z", "not parsed here"}) {
        auto e = decodeEnvelope<UserSettingsUpdatedPayload>(
            frame("USER_SETTINGS_UPDATED", {{"language", "es"}}, {{"timestamp", ts}, {"requestId", nullptr}}));
        ASSERT_TRUE(e) << e.error().description();
        EXPECT_EQ(e->timestamp, ts);
        EXPECT_EQ(e->type, MessageType::userSettingsUpdated);
        EXPECT_EQ(e->sourceRole, SourceRole::server);
        EXPECT_EQ(e->requestId, std::nullopt);
        EXPECT_EQ(e->payload.language, "es");
    }
    auto withId = decodeEnvelope<EmptyPayload>(frame("GET_WINDOWS", json::object(), {{"requestId", "r1"}}));
    ASSERT_TRUE(withId);
    EXPECT_EQ(withId->requestId, "r1");
}

TEST(EnvelopeReaderTest, RefusesBrokenEnvelopes) {
    struct Case {
        const char* name;
        std::string text;
        const char* path;
    };
    const json ok = json::object();
    const Case cases[] = {
        {"role out of set", frame("GET_WINDOWS", ok, {{"sourceRole", "Server"}}), "sourceRole"},
        {"role missing", frame("GET_WINDOWS", ok, {{"sourceRole", nullptr}}), "sourceRole"},
        {"unknown type", frame("register", ok), "type"},
        {"session not text", frame("GET_WINDOWS", ok, {{"sessionId", 5}}), "sessionId"},
        {"timestamp number", frame("GET_WINDOWS", ok, {{"timestamp", 1741944413}}), "timestamp"},
        {"version missing", frame("GET_WINDOWS", ok, {{"protocolVersion", nullptr}}), "protocolVersion"},
        {"request id number", frame("GET_WINDOWS", ok, {{"requestId", 7}}), "requestId"},
        {"payload missing", frame("GET_WINDOWS", nullptr), "payload"},
        {"payload array", frame("GET_WINDOWS", json::array()), "payload"},
        {"payload string", frame("GET_WINDOWS", "x"), "payload"},
        {"not json", "{\"type\":", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = decodeEnvelope<EmptyPayload>(c.text);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().path, c.path);
    }
}

TEST(EnvelopeReaderTest, EmptyPayloadIgnoresWhatTheObjectHolds) {
    auto e = decodeEnvelope<EmptyPayload>(frame("KEEP_AWAKE_STATUS", {{"anything", {1, 2}}, {"x", nullptr}}));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, MessageType::keepAwakeStatus);
}

TEST(EnvelopeReaderTest, NestedFailureNamesItsPath) {
    const json apps = json::parse(R"({"apps":[
        {"appName":"A","pid":1,"capabilities":{"hasVisibleWindow":true,"hasAXWindow":true,"canBeFocused":true,
         "activationPolicy":"regular"},"windows":[],"isForeground":true},
        {"appName":"B","pid":2,"capabilities":{"hasVisibleWindow":true,"hasAXWindow":true,"canBeFocused":true,
         "activationPolicy":"regular"},"isForeground":false,"windows":[
          {"windowId":"4127","appName":"B","windowTitle":"t","bounds":{"x":0,"y":0,"width":60,"height":60},
           "pid":"2","layer":0,"isOnScreen":true}]}]})");
    auto e = decodeEnvelope<AppsUpdatedPayload>(frame("APPS_UPDATED", apps));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().path, "payload.apps[1].windows[0].pid");
    EXPECT_EQ(e.error().description(), "payload.apps[1].windows[0].pid: expected integer");
}

TEST(EnvelopeReaderTest, SixtyFourBitIntegersSurviveTheTextExactly) {
    for (std::int64_t big : {std::int64_t{9007199254740993}, std::numeric_limits<std::int64_t>::max(),
                             std::numeric_limits<std::int64_t>::min()}) {
        NativeAuthorityReadyPayload p;
        p.deviceEpoch = "epoch";
        p.nativeConnectionSequence = big;
        auto text = encodeEnvelope(makeAgentEnvelope(MessageType::nativeAuthorityReady, "s", kNow, std::nullopt, p));
        ASSERT_TRUE(text);
        EXPECT_NE(text->find("\"nativeConnectionSequence\":" + std::to_string(big)), std::string::npos);
        auto back = decodeEnvelope<NativeAuthorityReadyPayload>(*text);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->payload.nativeConnectionSequence, big);
    }
    // 2^63 does not fit a signed 64-bit integer; a fraction is not an integer.
    for (const char* bad : {"9223372036854775808", "1.0", "1e3"}) {
        const std::string text = std::string(R"({"type":"VOLUME_SET","sessionId":"s","timestamp":"t",)") +
                                 R"("protocolVersion":"0.1.0","sourceRole":"server","payload":{"volume":)" + bad + "}}";
        auto e = decodeEnvelope<VolumeSetPayload>(text);
        EXPECT_FALSE(e) << bad;
    }
}

class InboundFrameTest : public ::testing::Test {
protected:
    core::LogCapture log;
};

TEST_F(InboundFrameTest, UnrecognisedTypesAreLoggedAndDropped) {
    for (const char* type : {"register", "Heartbeat", "STREAM_STOPPED"}) {
        EXPECT_FALSE(InboundFrame::read(frame(type, json::object())));
        EXPECT_TRUE(log.contains(std::string("[Signaling] ⚠️ Unrecognized message type: ") + type)) << type;
    }
    // A known type without a string session id does not make an AnyMessage either.
    EXPECT_FALSE(InboundFrame::read(R"({"type":"GET_WINDOWS","payload":{}})"));
    EXPECT_TRUE(log.contains("[Signaling] ⚠️ Unrecognized message type: GET_WINDOWS"));
    EXPECT_EQ(log.lines().size(), 4u);
}

TEST_F(InboundFrameTest, FramesWithoutAStringTypeAreDroppedSilently) {
    for (const char* text : {"", "not json", "[1,2]", "\"REGISTER\"", "{}", R"({"type":5,"sessionId":"s"})",
                             R"({"type":null})", "{\"type\":\"REGISTER\"", "\xff\xfe"}) {
        EXPECT_FALSE(InboundFrame::read(text)) << text;
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(InboundFrameTest, LoggedTypeTextCannotForgeLogLines) {
    EXPECT_FALSE(InboundFrame::read(R"({"type":"X\n[Signaling] forged","sessionId":"s"})"));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].find('\n'), std::string::npos);
    EXPECT_TRUE(log.contains("X\\u000a[Signaling] forged"));
}

TEST_F(InboundFrameTest, PeekThenDecode) {
    auto f = InboundFrame::read(frame("INPUT_MOUSE_MOVE", {{"x", 0.5}, {"y", 0.25}}, {{"requestId", "r"}}));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message().type, MessageType::inputMouseMove);
    EXPECT_EQ(f->message().sessionId, "session-1");
    const auto requestId = f->root().find("requestId");
    ASSERT_TRUE(requestId);
    EXPECT_EQ(requestId->string(), "r");
    auto e = f->decode<InputMouseMovePayload>();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->payload.x, 0.5);
    EXPECT_EQ(e->payload.y, 0.25);
    EXPECT_EQ(e->payload.coordinateType, std::nullopt);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(InboundFrameTest, ABorrowedEnvelopeDecidesReadsAndLogsAsAnOwnedOne) {
    // Handlers get envelopes whose texts view into the frame; only the copies may differ.
    const json payload = {{"sessionId", "w-1"}};
    const json extras[] = {
        json::object(),
        {{"requestId", "r-9"}},
        {{"requestId", 9}},
        {{"timestamp", nullptr}},
        {{"timestamp", 1}},
        {{"protocolVersion", nullptr}},
        {{"protocolVersion", json::array()}},
        {{"sourceRole", "robot"}},
        {{"payload", {{"sessionId", 1}}}},
        {{"payload", json::object()}},
        {{"payload", "w-1"}},
    };
    for (const json& extra : extras) {
        SCOPED_TRACE(extra.dump());
        const std::string text = frame("TRACK_WORKFLOW", payload, extra);
        auto f = InboundFrame::read(text);
        ASSERT_TRUE(f);
        log.clear();
        const auto owned = f->decode<TrackWorkflowPayload>();
        const auto ownedLines = log.lines();
        log.clear();
        const auto borrowed = f->decodeBorrowed<TrackWorkflowPayload>();
        EXPECT_EQ(log.lines(), ownedLines);
        ASSERT_EQ(borrowed.has_value(), owned.has_value());
        if (!owned) {
            EXPECT_EQ(ownedLines.size(), 1u);
            continue;
        }
        EXPECT_EQ(borrowed->type, owned->type);
        EXPECT_EQ(borrowed->sessionId, owned->sessionId);
        EXPECT_EQ(borrowed->timestamp, owned->timestamp);
        EXPECT_EQ(borrowed->protocolVersion, owned->protocolVersion);
        EXPECT_EQ(borrowed->sourceRole, owned->sourceRole);
        EXPECT_EQ(borrowed->requestId, owned->requestId);
        EXPECT_EQ(borrowed->payload.sessionId, owned->payload.sessionId);
    }
}

TEST_F(InboundFrameTest, DecodingFailuresAreLoggedForTheSixWorkflowAndCaptureTypesOnly) {
    struct Case {
        const char* type;
        bool logged;
    };
    const Case cases[] = {
        {"TRACK_WORKFLOW", true},        {"UNTRACK_WORKFLOW", true},      {"UPDATE_WORKFLOW", true},
        {"OPEN_APP_AND_CAPTURE", true},  {"OPEN_FILE_AND_CAPTURE", true}, {"REVEAL_FILE_AND_CAPTURE", true},
        {"LAUNCH_APP", false},           {"FOCUS_WINDOW", false},         {"SCHEDULE_TASK", false},
    };
    const json bad = {{"sessionId", 5}, {"fileId", 5}, {"captureMode", 5}, {"bundleId", 5}, {"windowId", 5},
                      {"delayMinutes", "5"}, {"uid", 5}, {"hint", 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        log.clear();
        auto f = InboundFrame::read(frame(c.type, bad));
        ASSERT_TRUE(f);
        bool failed = false;
        switch (f->message().type) {
            case MessageType::trackWorkflow: failed = !f->decode<TrackWorkflowPayload>(); break;
            case MessageType::untrackWorkflow: failed = !f->decode<UntrackWorkflowPayload>(); break;
            case MessageType::updateWorkflow: failed = !f->decode<UpdateWorkflowPayload>(); break;
            case MessageType::openAppAndCapture: failed = !f->decode<OpenAppAndCapturePayload>(); break;
            case MessageType::openFileAndCapture: failed = !f->decode<OpenFileAndCapturePayload>(); break;
            case MessageType::revealFileAndCapture: failed = !f->decode<RevealFileAndCapturePayload>(); break;
            case MessageType::launchApp: failed = !f->decode<LaunchAppPayload>(); break;
            case MessageType::focusWindow: failed = !f->decode<FocusWindowPayload>(); break;
            case MessageType::scheduleTask: failed = !f->decode<ScheduleTaskPayload>(); break;
            default: FAIL();
        }
        EXPECT_TRUE(failed);
        if (c.logged) {
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].rfind(std::string("[SignalingService] Error decoding ") + c.type + ": payload.", 0),
                      0u)
                << log.lines()[0];
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

TEST(EnvelopeWriterTest, KeysInTableOrder) {
    ActionResultPayload result = ActionResultPayload::failed("RESOLVE_TARGET", "No match");
    result.durationMs = 12.5;
    result.jsonPayload = R"({"status":"not_found"})";
    EXPECT_EQ(encodeEnvelope(makeAgentEnvelope(MessageType::actionResult, "session-1", kNow,
                                               std::optional<std::string>("req-7"), result)),
              R"({"type":"ACTION_RESULT","sessionId":"session-1","timestamp":"2025-03-14T09:26:53Z",)"
              R"("protocolVersion":"0.1.0","sourceRole":"agent","requestId":"req-7","payload":{"success":false,)"
              R"("command":"RESOLVE_TARGET","error":"No match","durationMs":12.5,)"
              R"("jsonPayload":"{\"status\":\"not_found\"}"}})");

    // The summary writes its three absent keys as null, where its table has them.
    MonitoredAppSummary s;
    s.appName = "Xcode";
    s.state = "computing";
    s.activityScore = 72;
    s.confidence = 0.75;
    s.attentionRequired = "none";
    s.cpuPercent = 1.0;
    s.sessionId = "sess-1";
    s.track = true;
    s.configurationVersion = "abc";
    EXPECT_EQ(core::encodeRecord(s),
              R"({"appName":"Xcode","state":"computing","activityScore":72,"averageActivityScore":0,)"
              R"("confidence":0.75,"attentionRequired":"none","cpuPercent":1.0,"netBytesPerSec":0.0,)"
              R"("diskBytesPerSec":0.0,"sessionId":"sess-1","track":true,"anchorWindowTitle":null,)"
              R"("currentWindowTitle":null,"windowContexts":null,"configurationVersion":"abc"})");
}

// The reader picks the members named by kEnvelopeMembers and hands them to BaseEnvelope's table by
// position, so the two lists must be the same names in the same order, and EnvelopeMember must
// index them.
template <typename E>
void expectTableIsTheMembers(const char* form) {
    const auto fields = core::tableOf<E>().fields();
    ASSERT_EQ(fields.size(), std::size(kEnvelopeMembers)) << form;
    for (std::size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(fields[i].name, kEnvelopeMembers[i]) << form << " " << i;
}

TEST_F(InboundFrameTest, PickedMembersAreTheEnvelopeTableInItsOrder) {
    expectTableIsTheMembers<BaseEnvelope<EmptyPayload>>("owned");
    expectTableIsTheMembers<BorrowedEnvelope<EmptyPayload>>("borrowed");
    expectTableIsTheMembers<BaseEnvelope<InputMouseMovePayload>>("owned, with a payload");
    expectTableIsTheMembers<BorrowedEnvelope<InputMouseMovePayload>>("borrowed, with a payload");
    const struct {
        EnvelopeMember member;
        std::string_view name;
    } members[] = {{EnvelopeMember::type, "type"},
                   {EnvelopeMember::sessionId, "sessionId"},
                   {EnvelopeMember::timestamp, "timestamp"},
                   {EnvelopeMember::protocolVersion, "protocolVersion"},
                   {EnvelopeMember::sourceRole, "sourceRole"},
                   {EnvelopeMember::requestId, "requestId"},
                   {EnvelopeMember::payload, "payload"}};
    ASSERT_EQ(std::size(members), std::size(kEnvelopeMembers));
    for (const auto& m : members) EXPECT_EQ(kEnvelopeMembers[static_cast<std::size_t>(m.member)], m.name);
}

// The mends of the inbound reader: a frame bound, a nesting bound and no member name twice.
class InboundLimitsTest : public ::testing::Test {
protected:
    // A GET_WINDOWS frame of exactly `size` bytes, padded inside an undeclared payload key.
    static std::string frameOfSize(std::size_t size) {
        const std::string empty = frame("GET_WINDOWS", {{"pad", ""}});
        return frame("GET_WINDOWS", {{"pad", std::string(size - empty.size(), 'a')}});
    }
    // A GET_WINDOWS frame whose open objects and arrays reach `depth` (the envelope counts one, the
    // payload object two).
    static std::string frameOfDepth(std::size_t depth) {
        const std::string nested = std::string(depth - 2, '[') + std::string(depth - 2, ']');
        return R"({"type":"GET_WINDOWS","sessionId":"s","timestamp":"t","protocolVersion":"0.1.0",)"
               R"("sourceRole":"server","payload":{"x":)" +
               nested + "}}";
    }

    core::LogCapture log;
};

TEST_F(InboundLimitsTest, FramesAboveTwoMebibytesAreDropped) {
    const std::string atLimit = frameOfSize(2'097'152);
    ASSERT_EQ(atLimit.size(), 2'097'152u);
    auto f = InboundFrame::read(atLimit);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->decode<EmptyPayload>());

    const std::string over = frameOfSize(2'097'153);
    ASSERT_EQ(over.size(), 2'097'153u);
    EXPECT_FALSE(InboundFrame::read(over));
    auto e = decodeEnvelope<EmptyPayload>(over);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().description(), "refused");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(InboundLimitsTest, NestingBeyondTheLimitIsDropped) {
    EXPECT_TRUE(InboundFrame::read(frameOfDepth(256)));
    EXPECT_FALSE(InboundFrame::read(frameOfDepth(257)));
    // Nearly a million levels, inside the size bound: refused without recursing that deep.
    const std::string deep = frameOfDepth(1'000'000);
    ASSERT_LE(deep.size(), 2'097'152u);
    EXPECT_FALSE(InboundFrame::read(deep));
    EXPECT_FALSE(decodeEnvelope<EmptyPayload>(deep));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(InboundLimitsTest, AMemberNameGivenTwiceAnywhereDropsTheFrame) {
    const std::string head = R"({"sessionId":"s","timestamp":"t","protocolVersion":"0.1.0","sourceRole":"server",)";
    const std::pair<const char*, std::string> cases[] = {
        {"two types", head + R"("type":"GET_WINDOWS","type":"REGISTER","payload":{}})"},
        {"same type twice", head + R"("type":"GET_WINDOWS","type":"GET_WINDOWS","payload":{}})"},
        {"escaped spelling", head + R"("type":"GET_WINDOWS","\u0074ype":"REGISTER","payload":{}})"},
        {"two request ids", head + R"("type":"GET_WINDOWS","requestId":"a","requestId":"b","payload":{}})"},
        {"inside the payload", head + R"("type":"INPUT_MOUSE_MOVE","payload":{"x":0.5,"y":0.5,"x":0.9}})"},
        {"deep inside the payload", head + R"("type":"GET_WINDOWS","payload":{"a":[{"k":1,"k":2}]}})"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(InboundFrame::read(text));
        auto e = decodeEnvelope<EmptyPayload>(text);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().description(), "refused");
    }
    EXPECT_TRUE(log.lines().empty());
    // The same frames without the second name pass.
    EXPECT_TRUE(InboundFrame::read(head + R"("type":"INPUT_MOUSE_MOVE","payload":{"x":0.5,"y":0.5}})"));
}

// The envelope is read from members picked while the frame's names were checked: a name given
// twice in a member nobody reads still drops the frame silently, before any decoding failure is
// logged, and names spelt with escapes are the names they spell.
TEST_F(InboundLimitsTest, ARefusalAnywhereBeatsADecodingFailure) {
    const std::string head = R"({"type":"TRACK_WORKFLOW","sessionId":"s","protocolVersion":"0.1.0","sourceRole":"server",)";
    const std::string badTimestamp = head + R"("timestamp":5,"payload":{})";
    const std::string badPayload = head + R"("timestamp":"t","payload":{"sessionId":5)";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"envelope fails, twice in an unread member", badTimestamp + R"(,"extra":{"a":[{"k":1,"k":2}]}})"},
        {"envelope fails, unread member twice", badTimestamp + R"(,"extra":1,"extra":2})"},
        {"payload fails, twice in its unread member", badPayload + R"(,"extra":[[{"k":1,"\u006b":2}]]}})"},
        {"payload fails, twice after it", badPayload + R"(},"extra":{"k":{},"k":[]}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(InboundFrame::read(c.text));
        EXPECT_TRUE(log.lines().empty());
    }
    // Without the name given twice, the same frames are read and their decoding failure is logged.
    for (const std::string& text : {badTimestamp + "}", badPayload + "}}"}) {
        log.clear();
        auto f = InboundFrame::read(text);
        ASSERT_TRUE(f) << text;
        EXPECT_FALSE(f->decode<TrackWorkflowPayload>());
        ASSERT_EQ(log.lines().size(), 1u) << text;
        EXPECT_EQ(log.lines()[0].rfind("[SignalingService] Error decoding TRACK_WORKFLOW: ", 0), 0u);
    }

    log.clear();
    auto f = InboundFrame::read(R"({"\u0074ype":"INPUT_MOUSE_MOVE","\u0073essionId":"s","timestamp":"t",)"
                                R"("protocolVersion":"0.1.0","sourceRole":"server","request\u0049d":"r",)"
                                R"("p\u0061yload":{"x":0.5,"\u0079":0.25}})");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message().sessionId, "s");
    auto e = f->decode<InputMouseMovePayload>();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sessionId, "s");
    EXPECT_EQ(e->requestId, "r");
    EXPECT_EQ(e->payload.y, 0.25);
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace vantorel::protocol
