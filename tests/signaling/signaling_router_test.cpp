// Inbound routing over all 97 message types on a connected service with its authority prepared,
// and the rules of the general path: wire policy, remote-input gate, command checks, the offer,
// browser and session rules, and the protected families.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "authority/capability_lease_authority.h"
#include "authority/native_operation_binding.h"
#include "connection_fixture.h"
#include "core/record.h"
#include "protocol/message_type.h"

namespace vantorel::signaling {
namespace {

using nlohmann::json;
using vantorel::testing::ConnectionFixture;
using vantorel::testing::RecordingHandlers;

template <typename P>
json sample() {
    return json::parse(*core::encodeRecord(P{}));
}

// Every type: the payload it is sent with and what the delegates record for it ("" = nothing).
struct RouteCase {
    std::string type;
    json payload;
    std::string expected;
};

std::vector<RouteCase> routeCases() {
    using namespace protocol;
    const json empty = json::object();
    std::vector<RouteCase> cases = {
        {"WEBRTC_OFFER", {{"sdp", "v=0"}}, "WEBRTC_OFFER:-"},
        {"WEBRTC_ICE_CANDIDATE", sample<WebrtcIceCandidatePayload>(), "WEBRTC_ICE_CANDIDATE:-"},
        {"GET_WINDOWS", empty, "inventory:R"},
        {"LAUNCH_APP", sample<LaunchAppPayload>(), "LAUNCH_APP:R"},
        {"GET_INSTALLED_APPS", empty, "GET_INSTALLED_APPS:R"},
        {"GET_APP_ICONS", sample<GetAppIconsPayload>(), "GET_APP_ICONS:R"},
        {"FOCUS_WINDOW", sample<FocusWindowPayload>(), "FOCUS_WINDOW:R"},
        {"FOCUS_APP", sample<FocusAppPayload>(), "FOCUS_APP:R"},
        {"START_STREAM", empty, "START_STREAM:R"},
        {"CONTROLLER_CHANGED", empty, "CONTROLLER_CHANGED:-"},
        {"STOP_STREAM", empty, "STOP_STREAM:R"},
        {"INPUT_CLICK", sample<InputClickPayload>(), "INPUT_CLICK:R"},
        {"INPUT_MOUSE_DOWN", sample<InputMouseDownPayload>(), "INPUT_MOUSE_DOWN:R"},
        {"INPUT_MOUSE_MOVE", sample<InputMouseMovePayload>(), "INPUT_MOUSE_MOVE:R"},
        {"INPUT_MOUSE_UP", sample<InputMouseUpPayload>(), "INPUT_MOUSE_UP:R"},
        {"INPUT_SCROLL", sample<InputScrollPayload>(), "INPUT_SCROLL:R"},
        {"INPUT_TEXT", sample<InputTextPayload>(), "INPUT_TEXT:R"},
        {"INPUT_KEY", sample<InputKeyPayload>(), "INPUT_KEY:R"},
        {"KEEP_AWAKE_SET", sample<KeepAwakeSetPayload>(), "KEEP_AWAKE_SET:R"},
        {"KEEP_AWAKE_STOP", empty, "KEEP_AWAKE_STOP:R"},
        {"KEEP_AWAKE_STATUS", empty, ""},  // answered with ACTION_RESULT (checked below)
        {"LOCK_SCREEN", empty, "LOCK_SCREEN:R"},
        {"VOLUME_MUTE", sample<VolumeMutePayload>(), "VOLUME_MUTE:R"},
        {"VOLUME_SET", sample<VolumeSetPayload>(), "VOLUME_SET:R"},
        {"VOLUME_ADJUST", sample<VolumeAdjustPayload>(), "VOLUME_ADJUST:R"},
        {"SCREENSHOT", empty, "capture:R:websocket"},
        {"SCREENSHOT_WA", empty, "capture:R:websocket"},
        {"SYSTEM_STATUS", empty, "SYSTEM_STATUS:R"},
        {"SCHEDULE_TASK", sample<ScheduleTaskPayload>(), "SCHEDULE_TASK:R"},
        {"CANCEL_TASK", sample<CancelTaskPayload>(), "CANCEL_TASK:R"},
        {"LIST_TASKS", empty, "LIST_TASKS:R"},
        {"GET_CURSOR_POSITION", empty, "GET_CURSOR_POSITION:R"},
        {"USER_SETTINGS_UPDATED", sample<UserSettingsUpdatedPayload>(), "USER_SETTINGS_UPDATED:-"},
        {"SEARCH_FILES", sample<SearchFilesPayload>(), "SEARCH_FILES:R"},
        {"OPEN_FILE", sample<OpenFilePayload>(), "OPEN_FILE:R"},
        {"REVEAL_FILE", sample<RevealFilePayload>(), "REVEAL_FILE:R"},
        {"READ_FILE_CHUNK", sample<ReadFileChunkPayload>(), "READ_FILE_CHUNK:R"},
        {"READ_FILE_METADATA", sample<FileMetadataPayload>(), "READ_FILE_METADATA:R"},
        {"GET_AUTHORIZED_FOLDERS", empty, "GET_AUTHORIZED_FOLDERS:folders-1"},
        {"SCOPED_FILE_ACCESS", empty, "SCOPED_FILE_ACCESS:session-1"},
        {"READ_FILE_DATA", sample<ReadFileDataPayload>(), "READ_FILE_DATA:R"},
        {"CANCEL_FILE_TRANSFER", sample<CancelFileTransferPayload>(), "CANCEL_FILE_TRANSFER:R"},
        {"GET_CLIPBOARD", sample<GetClipboardPayload>(), "GET_CLIPBOARD:R"},
        {"SET_CLIPBOARD_TEXT", sample<SetClipboardTextPayload>(), "SET_CLIPBOARD_TEXT:R"},
        {"GET_CLIPBOARD_HISTORY", sample<GetClipboardHistoryPayload>(), "GET_CLIPBOARD_HISTORY:R"},
        {"RESTORE_CLIPBOARD_ITEM", sample<RestoreClipboardItemPayload>(), "RESTORE_CLIPBOARD_ITEM:R"},
        {"PIN_CLIPBOARD_ITEM", sample<PinClipboardItemPayload>(), "PIN_CLIPBOARD_ITEM:R"},
        {"RESOLVE_TARGET", sample<ResolveTargetPayload>(), "RESOLVE_TARGET:R"},
        {"TRACK_WORKFLOW", sample<TrackWorkflowPayload>(), "TRACK_WORKFLOW:R"},
        {"UNTRACK_WORKFLOW", sample<UntrackWorkflowPayload>(), "UNTRACK_WORKFLOW:R"},
        {"UPDATE_WORKFLOW", sample<UpdateWorkflowPayload>(), "UPDATE_WORKFLOW:R"},
        {"OPEN_APP_AND_CAPTURE", sample<OpenAppAndCapturePayload>(), "OPEN_APP_AND_CAPTURE:R"},
        {"OPEN_FILE_AND_CAPTURE", sample<OpenFileAndCapturePayload>(), "OPEN_FILE_AND_CAPTURE:R"},
        {"REVEAL_FILE_AND_CAPTURE", sample<RevealFileAndCapturePayload>(), "REVEAL_FILE_AND_CAPTURE:R"},
        {"CHAT_ACTION", empty, "CHAT_ACTION:-"},
        // Always ignored at policy level 0.
        {"SCREENSHOT_READ", empty, ""},
        // Refused by the strict decoder (no snapshot member): dropped silently.
        {"MCP_ACTIVITY_SNAPSHOT", empty, ""},
        // The peer gate admits nobody: dropped silently.
        {"HUMAN_INPUT_FRAME", empty, ""},
    };
    for (const char* ignored :
         {"REGISTER", "HEARTBEAT", "HUMAN_PEER_ANSWER", "HUMAN_DESKTOP_RESULT", "HUMAN_INPUT_FRAME_ACK", "HUMAN_INPUT_ACK",
          "CAPABILITY_LEASE_ACK", "NATIVE_OPERATION_REPLY", "NATIVE_POWER_WITHDRAWAL_ACK", "NATIVE_AUTHORITY_READY",
          "WEBRTC_ANSWER", "APPS_UPDATED", "INSTALLED_APPS_UPDATED", "APP_ICONS_UPDATED", "PERMISSIONS_STATUS",
          "AGENT_READY", "PERMISSION_REQUIRED", "ACTION_RESULT", "SCHEDULED_TASK_TRIGGERED", "CURSOR_POSITION",
          "DEVICE_NOTIFICATION", "FILE_SEARCH_RESULTS", "FILE_TRANSFER_START", "FILE_TRANSFER_ERROR",
          "FILE_TRANSFER_ACK", "CLIPBOARD_SNAPSHOT", "CLIPBOARD_HISTORY_RESULT", "DEVICE_TELEMETRY", "DEVICE_EVENT"})
        cases.push_back({ignored, json::object(), ""});
    return cases;
}

// The protected families with an unreadable payload: each receiver refuses with its own line.
const std::map<std::string, std::string> kProtectedLines = {
    {"HUMAN_PEER_OFFER", "[Signaling] Private human peer envelope rejected"},
    {"HUMAN_PEER_ICE", "[Signaling] Private human peer envelope rejected"},
    {"HUMAN_INPUT_BIND", "[Signaling] Private human input envelope rejected"},
    {"HUMAN_INPUT_UNBIND", "[Signaling] Private human input envelope rejected"},
    {"CAPABILITY_LEASE_INSTALL", "[Signaling] Lease envelope rejected"},
    {"CAPABILITY_LEASE_REVOKE", "[Signaling] Lease envelope rejected"},
    {"NATIVE_OPERATION_QUERY", "[Signaling] Operation query envelope rejected"},
    {"NATIVE_POWER_WITHDRAWAL", "[Signaling] Power withdrawal envelope rejected"},
    {"NATIVE_OPERATION_EXECUTE", "[Signaling] Typed operation envelope rejected"},
};

class SignalingRouter : public ConnectionFixture {};

TEST_F(SignalingRouter, EveryTypeReachesItsHandlerOrIsIgnoredOrRefusedAsItsRouteSays) {
    connectWithSession();
    ASSERT_TRUE(authority->hasLeaseTransport());
    EXPECT_TRUE(router->missingEntries().empty());
    auto cases = routeCases();
    std::set<std::string> covered;
    for (const auto& c : cases) covered.insert(c.type);
    for (const auto& [type, line] : kProtectedLines) covered.insert(type);
    covered.insert("SESSION_CREATED");
    ASSERT_EQ(covered.size(), protocol::kMessageTypeCount);

    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        delegate->calls.clear();
        logs.clear();
        const std::string requestId = "req-" + std::to_string(++n);
        deliver(envelope(c.type, kSession, "server", c.payload, requestId));
        scheduler.runPending();
        std::string expected = c.expected;
        if (auto at = expected.find(":R"); at != std::string::npos) expected.replace(at, 2, ":" + requestId);
        EXPECT_EQ(delegate->calls, expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected});
        EXPECT_EQ(logs.count("[Signaling]") + logs.count("[SignalingService]") + logs.count("[Input]"), 0u)
            << (logs.lines().empty() ? "" : logs.lines().front());
    }
    // KEEP_AWAKE_STATUS answered through the thin handler.
    EXPECT_EQ(sentOfType("ACTION_RESULT"), 1u);

    for (const auto& [type, line] : kProtectedLines) {
        SCOPED_TRACE(type);
        logs.clear();
        deliver(envelope(type, kSession, "server", json::object(), "p-" + type));
        scheduler.runPending();
        EXPECT_EQ(logs.count(line), 1u);
        EXPECT_TRUE(delegate->calls.empty() || delegate->calls.back().rfind("CHAT", 0) == 0);
    }
    EXPECT_EQ(authority->nativeOperationTaskCount(), 0u);
}

// The table holds one entry per inbound type: one without an entry is named before anything
// starts, and an entry given twice, through the wrong form or for a type that never arrives is a
// wiring fault at once.
TEST_F(SignalingRouter, TheTableNamesEveryInboundTypeWithoutAnEntryAndRefusesWrongEntries) {
    vantorel::signaling::ConnectionAuthority bareAuthority(*service);
    vantorel::signaling::SignalingRouter bare(*service, bareAuthority);
    const auto missing = bare.missingEntries();
    std::vector<std::string> names;
    for (const auto type : missing) names.emplace_back(protocol::wireName(type));
    // The signalling area's own entries are there: the session, the protected families, the
    // protected frames and MCP activity.
    for (const char* own : {"SESSION_CREATED", "HUMAN_INPUT_FRAME", "MCP_ACTIVITY_SNAPSHOT", "HUMAN_INPUT_BIND",
                            "CAPABILITY_LEASE_INSTALL", "NATIVE_OPERATION_EXECUTE", "NATIVE_POWER_WITHDRAWAL"})
        EXPECT_EQ(std::count(names.begin(), names.end(), own), 0) << own;
    for (const char* other : {"GET_APP_ICONS", "CONTROLLER_CHANGED", "HUMAN_PEER_OFFER", "INPUT_MOUSE_MOVE",
                              "WEBRTC_ICE_CANDIDATE"})
        EXPECT_EQ(std::count(names.begin(), names.end(), other), 1) << other;
    EXPECT_EQ(std::count(names.begin(), names.end(), "ACTION_RESULT"), 0) << "outbound only";
    try {
        bare.requireEveryInboundType();
        ADD_FAILURE() << "a table with gaps was accepted";
    } catch (const std::logic_error& fault) {
        const std::string text = fault.what();
        EXPECT_EQ(text.rfind("no handler for the inbound message types HUMAN_PEER_OFFER, HUMAN_PEER_ICE, WEBRTC_OFFER, "
                             "WEBRTC_ICE_CANDIDATE, ",
                             0),
                  0u)
            << text;
        EXPECT_NE(text.find("GET_APP_ICONS"), std::string::npos);
    }
    // Complete, nothing is named; a second entry for a type is refused.
    auto handlers = std::make_shared<RecordingHandlers>();
    RecordingHandlers::install(handlers, bare, bareAuthority, {});
    EXPECT_NO_THROW(bare.requireEveryInboundType());
    EXPECT_THROW(bare.request(protocol::MessageType::getAppIcons, handlers,
                              &RecordingHandlers::payload<protocol::GetAppIconsPayload>),
                 std::logic_error);

    vantorel::signaling::ConnectionAuthority wrongAuthority(*service);
    vantorel::signaling::SignalingRouter wrong(*service, wrongAuthority);
    // Remote input only through its fast path, the browser's requests only with their rule, and no
    // entry for what only the agent sends.
    EXPECT_THROW(wrong.request(protocol::MessageType::inputClick, handlers,
                               &RecordingHandlers::payload<protocol::InputClickPayload>),
                 std::logic_error);
    EXPECT_THROW(wrong.request(protocol::MessageType::launchApp, handlers,
                               &RecordingHandlers::payload<protocol::LaunchAppPayload>),
                 std::logic_error);
    EXPECT_THROW(wrong.request(protocol::MessageType::actionResult, handlers, &RecordingHandlers::plain),
                 std::logic_error);
    const auto left = wrong.missingEntries();
    EXPECT_NE(std::find(left.begin(), left.end(), protocol::MessageType::inputClick), left.end())
        << "the refused entry was not made";
}

TEST_F(SignalingRouter, UnusableFramesEndWithAtMostOneLine) {
    connectWithSession();
    delegate->calls.clear();
    struct Case {
        std::string text;
        std::string line;
    };
    const std::vector<Case> cases = {
        {R"({"type":"FOO","sessionId":"x"})", "[Signaling] ⚠️ Unrecognized message type: FOO"},
        {R"({"type":"launch_app","sessionId":"x"})", "[Signaling] ⚠️ Unrecognized message type: launch_app"},
        {R"({"type":"LAUNCH_APP"})", "[Signaling] ⚠️ Unrecognized message type: LAUNCH_APP"},
        {"not json", ""},
        {R"({"type":3,"sessionId":"x"})", ""},
        {R"([1,2])", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        logs.clear();
        deliverText(c.text);
        EXPECT_EQ(logs.lines().size(), c.line.empty() ? 0u : 1u);
        if (!c.line.empty()) {
            EXPECT_TRUE(logs.contains(c.line));
        }
    }
    EXPECT_TRUE(delegate->calls.empty());

    // Once the coordinator is gone a request is a no-op.
    auto held = std::move(delegate);
    held.reset();
    deliver(envelope("LOCK_SCREEN", kSession, "server", json::object(), "gone-1"));
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(SignalingRouter, DecodingFailuresAreLoggedOnlyForTheSixWorkflowAndCaptureTypes) {
    connectWithSession();
    deliver(envelope("TRACK_WORKFLOW", kSession, "server", json{{"unexpected", true}}, "t-1"));
    EXPECT_EQ(logs.count("[SignalingService] Error decoding TRACK_WORKFLOW: "), 1u);
    logs.clear();
    deliver(envelope("LAUNCH_APP", kSession, "server", json{{"bundleId", 5}}, "t-2"));
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_TRUE(delegate->calls.empty());
    // Both request ids were used up by the command checks.
    deliver(envelope("LAUNCH_APP", kSession, "server", sample<protocol::LaunchAppPayload>(), "t-2"));
    EXPECT_TRUE(logs.contains("duplicate requestId t-2"));
    EXPECT_TRUE(delegate->calls.empty());
}

TEST_F(SignalingRouter, RemoteInputThatFailsTheStrictDecodingIsRejectedBeforeItsIdIsRecorded) {
    connectWithSession();
    remoteInputValid = false;
    deliver(envelope("INPUT_CLICK", kSession, "server", sample<protocol::InputClickPayload>(), "click-1"));
    EXPECT_EQ(logs.count("[Signaling] Invalid remote input rejected"), 1u);
    EXPECT_TRUE(delegate->calls.empty());
    remoteInputValid = true;
    deliver(envelope("INPUT_CLICK", kSession, "server", sample<protocol::InputClickPayload>(), "click-1"));
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"INPUT_CLICK:click-1"});
}

// A request id longer than any request may carry ends the frame at its first reading, silently,
// whatever its family: it reaches no handler or receiver and is not remembered.
TEST_F(SignalingRouter, ARequestIdOverTheBoundDropsTheFrameBeforeAnythingReadsIt) {
    connectWithSession();
    logs.clear();
    const std::string longest(128, 'r');
    // 43 three-byte characters: 129 bytes of UTF-8.
    std::string multibyte;
    for (int i = 0; i < 43; ++i) multibyte += "\xE2\x82\xAC";
    const std::string cases[] = {std::string(129, 'r'), multibyte, std::string(60 * 1024, 'r')};
    for (const auto& id : cases) {
        SCOPED_TRACE(id.size());
        deliver(envelope("LOCK_SCREEN", kSession, "server", json::object(), id));
        deliver(envelope("CAPABILITY_LEASE_REVOKE", kSession, "server", json::object(), id));
    }
    EXPECT_TRUE(delegate->calls.empty());
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(router->commandGate().rememberedCount(), 0u);

    deliver(envelope("LOCK_SCREEN", kSession, "server", json::object(), longest));
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"LOCK_SCREEN:" + longest});
    EXPECT_EQ(router->commandGate().rememberedCount(), 1u);
}

TEST_F(SignalingRouter, InboundRulesOnRoleSessionAndTheBrowser) {
    connect();  // no session yet
    // While no session is held only the exempt types pass.
    deliver(envelope("LOCK_SCREEN", "any", "server", json::object(), "l-1"));
    deliver(envelope("WEBRTC_OFFER", "any", "browser", json{{"sdp", "v=0"}}));
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"WEBRTC_OFFER:-"});
    delegate->calls.clear();

    deliver(envelope("SESSION_CREATED", kSession, "server", json{{"agentId", "d"}, {"clientId", "o"}}));
    // The agent's own role is dropped, whatever the type.
    deliver(envelope("LOCK_SCREEN", kSession, "agent", json::object(), "l-2"));
    deliver(envelope("USER_SETTINGS_UPDATED", kSession, "agent", sample<protocol::UserSettingsUpdatedPayload>()));
    // The browser needs the current session; the server gets fromBrowser false.
    deliver(envelope("LAUNCH_APP", "other", "browser", sample<protocol::LaunchAppPayload>(), "b-1"));
    deliver(envelope("LAUNCH_APP", kSession, "browser", sample<protocol::LaunchAppPayload>(), "b-2"));
    deliver(envelope("FOCUS_APP", kSession, "server", sample<protocol::FocusAppPayload>(), "b-3"));
    // An offer carrying a VM session from the browser is ignored; from the server it is used.
    const json vm = json::parse(*core::encodeRecord(protocol::VmHumanSession{}));
    deliver(envelope("WEBRTC_OFFER", kSession, "browser", json{{"sdp", "v=0"}, {"vmSession", vm}}));
    deliver(envelope("WEBRTC_OFFER", kSession, "server", json{{"sdp", "v=1"}, {"vmSession", vm}}));
    // CONTROLLER_CHANGED for another session is ignored.
    deliver(envelope("CONTROLLER_CHANGED", "other", "server", json{{"connectionId", "c-1"}}));
    deliver(envelope("CONTROLLER_CHANGED", kSession, "server", json{{"connectionId", "c-2"}}));
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"LAUNCH_APP:b-2:browser", "FOCUS_APP:b-3",
                                                          "WEBRTC_OFFER:-:vm", "CONTROLLER_CHANGED:c-2"}));
    EXPECT_EQ(delegate->lastSdp, "v=1");
}

TEST_F(SignalingRouter, ANinthConcurrentTypedOperationIsIgnoredAndRepliesGoOnlyToTheirOwnConnection) {
    connectWithSession();
    for (int i = 0; i < 9; ++i)
        deliver(envelope("NATIVE_OPERATION_EXECUTE", kSession, "server", json::object(), "op-" + std::to_string(i)));
    EXPECT_EQ(authority->nativeOperationTaskCount(), 8u);
    // A new connection before the tasks run: every one is cancelled and none answers.
    connectWithSession("session-2");
    EXPECT_EQ(authority->nativeOperationTaskCount(), 0u);
    scheduler.runPending();
    EXPECT_EQ(sentOfType("NATIVE_OPERATION_REPLY"), 0u);
    EXPECT_EQ(logs.count("Typed operation envelope rejected"), 0u);
}

TEST_F(SignalingRouter, AValidTypedOperationIsAnsweredWithADenialOnlyOnItsOwnConnection) {
    connectWithSession();
    std::string epoch = authority->nativeConnectionEpoch()->id;
    authority::NativeOperationBinding binding{"0b5e4c2a-8f1d-4c3e-9a7b-123456789abc",
                                              "owner-1",
                                              "device-1",
                                              "agent",
                                              "holder-1",
                                              "keep-awake:set",
                                              authority::CapabilityLeaseAuthority::digest(R"({"enabled":false})")};
    auto execute = [&](const std::string& requestId) {
        return envelope("NATIVE_OPERATION_EXECUTE", kSession, "server",
                        json{{"deviceEpoch", epoch},
                             {"binding", json::parse(*binding.toJson())},
                             {"command",
                              {{"claimId", "claim-1"},
                               {"revision", 1},
                               {"token", "bearer-token-1"},
                               {"holder", "holder-1"},
                               {"action", "keep-awake:set"},
                               {"operationId", binding.operationId},
                               {"parametersJson", R"({"enabled":false})"}}}},
                        requestId);
    };
    deliver(execute("exec-1"));
    EXPECT_EQ(authority->nativeOperationTaskCount(), 1u);
    EXPECT_EQ(sentOfType("NATIVE_OPERATION_REPLY"), 0u) << "answered from its own task, not inline";
    scheduler.runPending();
    EXPECT_EQ(authority->nativeOperationTaskCount(), 0u);
    ASSERT_EQ(sentOfType("NATIVE_OPERATION_REPLY"), 1u) << (logs.lines().empty() ? "" : logs.lines().back());
    json reply;
    for (const auto& j : sentAfterRegister())
        if (j.at("type") == "NATIVE_OPERATION_REPLY") reply = j;
    EXPECT_EQ(reply.at("requestId"), "exec-1");
    EXPECT_EQ(reply.at("payload").at("status"), "denied");
    EXPECT_TRUE(reply.at("payload").at("receipt").is_null());

    // The socket drops while the operation waits: nothing is answered on the next connection.
    deliver(execute("exec-2"));
    sockets.last().deliver(socket_event::Disconnected{"gone", 1006});
    connectWithSession();
    scheduler.runPending();
    EXPECT_EQ(sentOfType("NATIVE_OPERATION_REPLY"), 1u);

    // A second SESSION_CREATED on the same connection while the operation waits: the reply belongs
    // to the earlier session and goes nowhere.
    ASSERT_EQ(service->sessionId(), kSession);
    epoch = authority->nativeConnectionEpoch()->id;
    deliver(execute("exec-3"));
    ASSERT_EQ(authority->nativeOperationTaskCount(), 1u);
    deliver(envelope("SESSION_CREATED", "session-2", "server", json{{"agentId", "device-1"}, {"clientId", "owner-1"}}));
    ASSERT_EQ(service->sessionId(), "session-2");
    ASSERT_TRUE(service->isConnected());
    scheduler.runPending();
    EXPECT_EQ(sentOfType("NATIVE_OPERATION_REPLY"), 1u);
}

}  // namespace
}  // namespace vantorel::signaling
