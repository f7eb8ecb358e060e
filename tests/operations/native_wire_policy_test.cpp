// The inbound wire policy: the route table against the full list of message types, the strict
// checks of a raw envelope, the permissive mode of the signalling connection, and recognition of the
// private snapshot request.
#include "operations/native_wire_policy.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/iso8601.h"
#include "protocol/envelope.h"

namespace vantorel::operations {
namespace {

using protocol::MessageType;
using Route = NativeWirePolicy::Route;

const std::int64_t kPolicyNow = *core::parseIso8601("2026-12-16T12:00:00Z");
const std::optional<std::string> kSession = std::string("sess-1");
constexpr std::string_view kVersion = "0.1.0";
constexpr std::string_view kSnapshotId = "vantorel-private-snapshot-0f8b6c1e-3a4d-4e5f-9a7b-1c2d3e4f5a6b";

std::string jsonText(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A frame as an ordered list of members with raw JSON values, so tests can write any shape:
// wrong types, extra or repeated names, exact sizes.
struct WireFrame {
    std::vector<std::pair<std::string, std::string>> members;

    WireFrame& set(const std::string& name, std::string raw) {
        for (auto& member : members) {
            if (member.first == name) {
                member.second = std::move(raw);
                return *this;
            }
        }
        members.emplace_back(name, std::move(raw));
        return *this;
    }
    WireFrame& text(const std::string& name, std::string_view value) { return set(name, jsonText(value)); }
    WireFrame& drop(const std::string& name) {
        std::erase_if(members, [&](const auto& member) { return member.first == name; });
        return *this;
    }
    WireFrame& repeat(const std::string& name, std::string raw) {
        members.emplace_back(name, std::move(raw));
        return *this;
    }
    std::string str() const {
        std::string out = "{";
        for (const auto& [name, raw] : members) {
            if (out.size() > 1) out += ',';
            out += jsonText(name) + ":" + raw;
        }
        return out + "}";
    }
};

// A legacy envelope that passes the strict checks for a query type from the browser.
WireFrame legacy(std::string_view type, std::string_view role = "browser") {
    WireFrame frame;
    frame.text("type", type)
        .text("sessionId", "sess-1")
        .text("timestamp", "2026-12-16T12:00:00Z")
        .text("protocolVersion", kVersion)
        .text("sourceRole", role)
        .text("requestId", "req-1")
        .set("payload", "{}");
    return frame;
}

WireFrame snapshotRequest() { return legacy("SCREENSHOT_READ", "server").text("requestId", kSnapshotId); }

bool strict(const WireFrame& frame, const std::optional<std::string>& session = kSession,
            std::int64_t now = kPolicyNow) {
    return NativeWirePolicy::allowsLegacy(frame.str(), NativeWirePolicy::kStrict, session, kVersion, now);
}

bool permissive(std::string_view data, const std::optional<std::string>& session = kSession) {
    return NativeWirePolicy::allowsLegacy(data, NativeWirePolicy::kPermissive, session, kVersion, kPolicyNow);
}

std::optional<std::string> snapshotId(const WireFrame& frame, const std::optional<std::string>& session = kSession,
                                      int mode = NativeWirePolicy::kStrict, std::int64_t now = kPolicyNow) {
    return NativeWirePolicy::screenshotReadRequestID(frame.str(), mode, session, kVersion, now);
}

// ---- Route table ----

TEST(NativeWirePolicyRoutes, NineClassesCoverEveryTypeOnce) {
    const std::map<Route, std::vector<std::string_view>> expected{
        {Route::query,
         {"GET_WINDOWS", "GET_INSTALLED_APPS", "GET_APP_ICONS", "KEEP_AWAKE_STATUS", "SYSTEM_STATUS", "LIST_TASKS",
          "GET_CURSOR_POSITION", "SEARCH_FILES", "READ_FILE_CHUNK", "READ_FILE_DATA", "GET_CLIPBOARD",
          "GET_CLIPBOARD_HISTORY", "RESOLVE_TARGET"}},
        {Route::transfer, {"FILE_TRANSFER_ACK", "CANCEL_FILE_TRANSFER"}},
        {Route::scopedFiles, {"READ_FILE_METADATA", "GET_AUTHORIZED_FOLDERS", "SCOPED_FILE_ACCESS"}},
        {Route::opening, {"SESSION_CREATED"}},
        {Route::settings, {"USER_SETTINGS_UPDATED"}},
        {Route::protected_,
         {"HUMAN_PEER_OFFER", "HUMAN_PEER_ICE", "HUMAN_INPUT_FRAME", "HUMAN_INPUT_BIND", "HUMAN_INPUT_UNBIND",
          "CAPABILITY_LEASE_INSTALL", "CAPABILITY_LEASE_REVOKE", "NATIVE_OPERATION_EXECUTE", "NATIVE_OPERATION_QUERY",
          "NATIVE_POWER_WITHDRAWAL", "MCP_ACTIVITY_SNAPSHOT", "CHAT_ACTION", "SCREENSHOT_READ"}},
        {Route::peer, {"WEBRTC_OFFER", "WEBRTC_ICE_CANDIDATE"}},
        {Route::command,
         {"LAUNCH_APP", "FOCUS_WINDOW", "FOCUS_APP", "START_STREAM", "STOP_STREAM", "INPUT_CLICK",
          "INPUT_MOUSE_DOWN", "INPUT_MOUSE_MOVE", "INPUT_MOUSE_UP", "INPUT_SCROLL", "INPUT_TEXT", "INPUT_KEY",
          "KEEP_AWAKE_SET", "KEEP_AWAKE_STOP", "LOCK_SCREEN", "VOLUME_MUTE", "VOLUME_SET", "VOLUME_ADJUST",
          "SCREENSHOT", "SCREENSHOT_WA", "SCHEDULE_TASK", "CANCEL_TASK", "OPEN_FILE", "REVEAL_FILE",
          "SET_CLIPBOARD_TEXT", "RESTORE_CLIPBOARD_ITEM", "PIN_CLIPBOARD_ITEM", "TRACK_WORKFLOW",
          "UNTRACK_WORKFLOW", "UPDATE_WORKFLOW", "OPEN_APP_AND_CAPTURE", "OPEN_FILE_AND_CAPTURE",
          "REVEAL_FILE_AND_CAPTURE"}},
        {Route::outbound,
         {"REGISTER", "HEARTBEAT", "HUMAN_PEER_ANSWER", "HUMAN_DESKTOP_RESULT", "HUMAN_INPUT_FRAME_ACK",
          "HUMAN_INPUT_ACK", "CAPABILITY_LEASE_ACK", "NATIVE_OPERATION_REPLY", "NATIVE_POWER_WITHDRAWAL_ACK",
          "NATIVE_AUTHORITY_READY", "WEBRTC_ANSWER", "APPS_UPDATED", "INSTALLED_APPS_UPDATED", "APP_ICONS_UPDATED",
          "CONTROLLER_CHANGED", "PERMISSIONS_STATUS", "AGENT_READY", "PERMISSION_REQUIRED", "ACTION_RESULT",
          "SCHEDULED_TASK_TRIGGERED", "CURSOR_POSITION", "DEVICE_NOTIFICATION", "FILE_SEARCH_RESULTS",
          "FILE_TRANSFER_START", "FILE_TRANSFER_ERROR", "CLIPBOARD_SNAPSHOT", "CLIPBOARD_HISTORY_RESULT",
          "DEVICE_TELEMETRY", "DEVICE_EVENT"}},
    };
    const std::map<Route, std::size_t> counts{{Route::query, 13},    {Route::transfer, 2},    {Route::scopedFiles, 3},
                                              {Route::opening, 1},   {Route::settings, 1},    {Route::protected_, 13},
                                              {Route::peer, 2},      {Route::command, 33},    {Route::outbound, 29}};

    std::map<std::string_view, Route> expectedRoute;
    for (const auto& [route, names] : expected) {
        EXPECT_EQ(names.size(), counts.at(route)) << int(route);
        for (const auto name : names) EXPECT_TRUE(expectedRoute.emplace(name, route).second) << name;
    }

    const auto all = protocol::allMessageTypes();
    ASSERT_EQ(all.size(), 97u);
    ASSERT_EQ(expectedRoute.size(), 97u);
    std::map<Route, std::size_t> actualCounts;
    for (const auto type : all) {
        const auto name = protocol::wireName(type);
        const auto it = expectedRoute.find(name);
        ASSERT_NE(it, expectedRoute.end()) << name << " is in no class";
        EXPECT_EQ(NativeWirePolicy::route(type), it->second) << name;
        ++actualCounts[NativeWirePolicy::route(type)];
    }
    EXPECT_EQ(actualCounts, counts);
}

// ---- Modes ----

TEST(NativeWirePolicyModes, OnlyZeroAndOneAreModes) {
    const std::string valid = legacy("GET_WINDOWS").str();
    const std::string notJson = "this is not json";
    struct Case {
        int mode;
        bool allowsValid, allowsNotJson, findsSnapshot;
    };
    for (const Case c : {Case{0, true, true, false}, Case{1, true, false, true}, Case{2, false, false, false},
                         Case{-1, false, false, false}, Case{INT_MAX, false, false, false}}) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(NativeWirePolicy::allowsLegacy(valid, c.mode, kSession, kVersion, kPolicyNow), c.allowsValid);
        EXPECT_EQ(NativeWirePolicy::allowsLegacy(notJson, c.mode, kSession, kVersion, kPolicyNow), c.allowsNotJson);
        EXPECT_EQ(snapshotId(snapshotRequest(), kSession, c.mode).has_value(), c.findsSnapshot);
    }
}

// ---- Strict mode ----

struct StrictCase {
    std::string name;
    WireFrame frame;
    std::optional<std::string> session;
    bool allowed;
};

TEST(NativeWirePolicyStrict, EnvelopeFieldsAndRolePerClass) {
    const std::optional<std::string> none;
    const std::vector<StrictCase> cases{
        // Route classes and roles.
        {"query from browser", legacy("GET_WINDOWS"), kSession, true},
        {"query from server", legacy("GET_WINDOWS", "server"), kSession, true},
        {"query from agent", legacy("GET_WINDOWS", "agent"), kSession, false},
        {"query from an unknown role", legacy("GET_WINDOWS", "viewer"), kSession, false},
        {"query without request id", legacy("GET_WINDOWS").drop("requestId"), kSession, false},
        {"query for another session", legacy("GET_WINDOWS").text("sessionId", "sess-2"), kSession, false},
        {"query while no session is held", legacy("GET_WINDOWS"), none, false},
        {"transfer from browser", legacy("FILE_TRANSFER_ACK"), kSession, true},
        {"transfer without request id", legacy("CANCEL_FILE_TRANSFER").drop("requestId"), kSession, false},
        {"scoped files from server", legacy("READ_FILE_METADATA", "server"), kSession, true},
        {"scoped files from browser", legacy("READ_FILE_METADATA"), kSession, false},
        {"scoped files without request id", legacy("SCOPED_FILE_ACCESS", "server").drop("requestId"), kSession,
         false},
        {"scoped files for another session", legacy("GET_AUTHORIZED_FOLDERS", "server").text("sessionId", "x"),
         kSession, false},
        {"opening without request id", legacy("SESSION_CREATED", "server").drop("requestId"), kSession, true},
        {"opening for another session", legacy("SESSION_CREATED", "server").text("sessionId", "new"), kSession,
         true},
        {"opening while no session is held", legacy("SESSION_CREATED", "server"), none, true},
        {"opening from browser", legacy("SESSION_CREATED"), none, false},
        {"opening with an empty session", legacy("SESSION_CREATED", "server").text("sessionId", ""), none, false},
        {"settings from server", legacy("USER_SETTINGS_UPDATED", "server").drop("requestId"), kSession, true},
        {"settings for another session", legacy("USER_SETTINGS_UPDATED", "server").text("sessionId", "x"), kSession,
         false},
        {"settings while no session is held", legacy("USER_SETTINGS_UPDATED", "server"), none, false},
        {"settings from browser", legacy("USER_SETTINGS_UPDATED"), kSession, false},
        {"command", legacy("LAUNCH_APP"), kSession, false},
        {"command from server", legacy("LAUNCH_APP", "server"), kSession, false},
        {"peer", legacy("WEBRTC_OFFER", "server"), kSession, false},
        {"outbound", legacy("CONTROLLER_CHANGED", "server"), kSession, false},
        {"protected", snapshotRequest(), kSession, false},
        // Keys.
        {"an extra key", legacy("GET_WINDOWS").set("deviceEpoch", "1"), kSession, false},
        {"a key given twice", legacy("GET_WINDOWS").repeat("sourceRole", jsonText("browser")), kSession, false},
        {"type missing", legacy("GET_WINDOWS").drop("type"), kSession, false},
        {"type unknown", legacy("GET_WINDOW"), kSession, false},
        {"type in lower case", legacy("get_windows"), kSession, false},
        {"type not text", legacy("GET_WINDOWS").set("type", "24"), kSession, false},
        {"protocol version missing", legacy("GET_WINDOWS").drop("protocolVersion"), kSession, false},
        {"protocol version other", legacy("GET_WINDOWS").text("protocolVersion", "0.1.1"), kSession, false},
        {"protocol version not text", legacy("GET_WINDOWS").set("protocolVersion", "0.1"), kSession, false},
        {"session missing", legacy("GET_WINDOWS").drop("sessionId"), kSession, false},
        {"session empty", legacy("GET_WINDOWS").text("sessionId", ""), std::string(), false},
        {"session not text", legacy("GET_WINDOWS").set("sessionId", "1"), std::string("1"), false},
        {"role missing", legacy("GET_WINDOWS").drop("sourceRole"), kSession, false},
        {"role not text", legacy("GET_WINDOWS").set("sourceRole", "null"), kSession, false},
        {"timestamp missing", legacy("GET_WINDOWS").drop("timestamp"), kSession, false},
        {"timestamp not text", legacy("GET_WINDOWS").set("timestamp", "1781611200000"), kSession, false},
        {"payload missing", legacy("GET_WINDOWS").drop("payload"), kSession, false},
        {"payload a list", legacy("GET_WINDOWS").set("payload", "[]"), kSession, false},
        {"payload null", legacy("GET_WINDOWS").set("payload", "null"), kSession, false},
        {"payload content is not examined", legacy("GET_WINDOWS").set("payload", R"({"anything":[1,{"x":null}]})"),
         kSession, true},
        // Request ids are counted in bytes.
        {"request id of 128 bytes", legacy("GET_WINDOWS").text("requestId", std::string(128, 'r')), kSession, true},
        {"request id of 129 bytes", legacy("GET_WINDOWS").text("requestId", std::string(129, 'r')), kSession, false},
        {"request id empty", legacy("GET_WINDOWS").text("requestId", ""), kSession, false},
        {"request id of 64 two-byte characters", legacy("GET_WINDOWS").text("requestId", [] {
             std::string id;
             for (int i = 0; i < 64; ++i) id += "é";
             return id;
         }()),
         kSession, true},
        {"request id of 65 two-byte characters", legacy("GET_WINDOWS").text("requestId", [] {
             std::string id;
             for (int i = 0; i < 65; ++i) id += "é";
             return id;
         }()),
         kSession, false},
        {"request id not text", legacy("GET_WINDOWS").set("requestId", "7"), kSession, false},
        {"request id null", legacy("SESSION_CREATED", "server").set("requestId", "null"), kSession, false},
        {"request id too long where optional", legacy("SESSION_CREATED", "server").text("requestId",
                                                                                        std::string(129, 'r')),
         kSession, false},
    };
    for (const auto& c : cases) EXPECT_EQ(strict(c.frame, c.session), c.allowed) << c.name << ": " << c.frame.str();
}

TEST(NativeWirePolicyStrict, FrameSizeLimitAndShape) {
    // Padded inside the payload, whose content the checks do not read.
    const auto sized = [](std::size_t bytes) {
        auto frame = legacy("GET_WINDOWS").set("payload", R"({"pad":""})");
        const std::size_t base = frame.str().size();
        frame.set("payload", R"({"pad":")" + std::string(bytes - base, 'p') + "\"}");
        const std::string text = frame.str();
        EXPECT_EQ(text.size(), bytes);
        return text;
    };
    const auto allows = [](std::string_view data) {
        return NativeWirePolicy::allowsLegacy(data, NativeWirePolicy::kStrict, kSession, kVersion, kPolicyNow);
    };
    EXPECT_TRUE(allows(sized(65'536)));
    EXPECT_FALSE(allows(sized(65'537)));
    EXPECT_FALSE(allows(""));
    EXPECT_FALSE(allows("[" + legacy("GET_WINDOWS").str() + "]"));
    EXPECT_FALSE(allows(legacy("GET_WINDOWS").str() + "x"));
    EXPECT_FALSE(allows("\"GET_WINDOWS\""));
}

// ---- Timestamps (both checks) ----

TEST(NativeWirePolicyTimestamp, SixtySecondsEitherWayInBothForms) {
    struct Case {
        std::string_view timestamp;
        bool fresh;
    };
    // Now is 2026-12-16T12:00:00Z.
    const std::vector<Case> cases{
        {"2026-12-16T12:00:00Z", true},
        {"2026-12-16T12:00:00.000Z", true},
        {"2026-12-16T11:59:00Z", true},                // 60 s before
        {"2026-12-16T12:01:00Z", true},                // 60 s after
        {"2026-12-16T12:01:00.000000000Z", true},      // nine fraction digits
        {"2026-12-16T11:58:59.999Z", false},           // 60.001 s before
        {"2026-12-16T12:01:00.001Z", false},           // 60.001 s after
        {"2026-12-16T12:01:00.0004Z", false},          // 60.0004 s after: below a millisecond still counts
        {"2026-12-16T11:58:59.9996Z", false},          // 60.0004 s before
        {"2026-12-16T11:59:00.0000001Z", true},        // just inside, before
        {"2026-12-16T13:01:00+01:00", true},           // an offset, 60 s after
        {"2026-12-16T10:59:00-01:00", true},           // an offset, 60 s before
        {"2026-12-16T13:01:00.001+01:00", false},
        {"2026-12-16", false},                         // a date without a time
        {"2026-12-16T12:00:00", false},                // no zone
        {"2026-12-16 12:00:00.000", false},            // the database form
        {"2026-12-16T12:00:00.Z", false},              // a dot without digits
        {"2026-12-16T12:00:00.0000000000Z", false},    // ten fraction digits
        {"1781611200", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timestamp);
        EXPECT_EQ(strict(legacy("GET_WINDOWS").text("timestamp", c.timestamp)), c.fresh);
        EXPECT_EQ(snapshotId(snapshotRequest().text("timestamp", c.timestamp)).has_value(), c.fresh);
    }
}

TEST(NativeWirePolicyTimestamp, ExtremeClockRefusesWithoutOverflow) {
    EXPECT_FALSE(strict(legacy("GET_WINDOWS"), kSession, INT64_MIN));
    EXPECT_FALSE(strict(legacy("GET_WINDOWS"), kSession, INT64_MAX));
    EXPECT_FALSE(strict(legacy("GET_WINDOWS").text("timestamp", "0000-01-01T00:00:00Z"), kSession, INT64_MAX));
    EXPECT_FALSE(snapshotId(snapshotRequest(), kSession, NativeWirePolicy::kStrict, INT64_MIN).has_value());
}

// ---- Private snapshot request ----

TEST(NativeWirePolicySnapshot, RequestIdIsPrefixAndLowerCaseUuid) {
    EXPECT_EQ(snapshotId(snapshotRequest()), std::string(kSnapshotId));

    const std::string prefix(NativeWirePolicy::kPrivateSnapshotPrefix);
    struct Case {
        std::string id;
        bool found;
    };
    const std::vector<Case> cases{
        {prefix + "00000000-0000-0000-0000-000000000000", true},
        {prefix + "ffffffff-ffff-ffff-ffff-ffffffffffff", true},
        {prefix + "0F8B6C1E-3A4D-4E5F-9A7B-1C2D3E4F5A6B", false},  // upper case
        {prefix + "0f8b6c1e-3a4d-4e5f-9a7b-1c2d3e4f5A6b", false},  // one upper-case digit
        {prefix + "0f8b6c1e3a4d4e5f9a7b1c2d3e4f5a6b", false},      // no hyphens
        {prefix + "{0f8b6c1e-3a4d-4e5f-9a7b-1c2d3e4f5a6b}", false},
        {prefix + "0f8b6c1e-3a4d-4e5f-9a7b-1c2d3e4f5a6", false},
        {prefix + "0f8b6c1e-3a4d-4e5f-9a7b-1c2d3e4f5a6b0", false},
        {prefix + "0f8b6c1e-3a4d-4e5f-9a7b-1c2d3e4f5a6g", false},
        {prefix + "0f8b6c1e-3a4d-4e5f-9a7b-1c2d3e4f5a6b ", false},
        {prefix, false},
        {"0f8b6c1e-3a4d-4e5f-9a7b-1c2d3e4f5a6b", false},
        {"Vantorel-private-snapshot-0f8b6c1e-3a4d-4e5f-9a7b-1c2d3e4f5a6b", false},
        {"x" + std::string(kSnapshotId), false},
    };
    for (const auto& c : cases) {
        const auto found = snapshotId(snapshotRequest().text("requestId", c.id));
        EXPECT_EQ(found.has_value(), c.found) << c.id;
        if (c.found && found) {
            EXPECT_EQ(*found, c.id);
        }
    }
}

TEST(NativeWirePolicySnapshot, ExactEnvelopeOnly) {
    const std::optional<std::string> none;
    const std::vector<StrictCase> cases{
        {"valid", snapshotRequest(), kSession, true},
        {"payload with a member", snapshotRequest().set("payload", R"({"a":1})"), kSession, false},
        {"payload a list", snapshotRequest().set("payload", "[]"), kSession, false},
        {"payload missing", snapshotRequest().drop("payload"), kSession, false},
        {"request id missing", snapshotRequest().drop("requestId"), kSession, false},
        {"request id not text", snapshotRequest().set("requestId", "1"), kSession, false},
        {"an extra key", snapshotRequest().set("deviceEpoch", "1"), kSession, false},
        {"a key given twice", snapshotRequest().repeat("type", jsonText("SCREENSHOT_READ")), kSession, false},
        {"another type", snapshotRequest().text("type", "SCREENSHOT"), kSession, false},
        {"from browser", snapshotRequest().text("sourceRole", "browser"), kSession, false},
        {"from agent", snapshotRequest().text("sourceRole", "agent"), kSession, false},
        {"another session", snapshotRequest().text("sessionId", "sess-2"), kSession, false},
        {"no session held", snapshotRequest(), none, false},
        {"empty session held", snapshotRequest().text("sessionId", ""), std::string(), false},
        {"another protocol version", snapshotRequest().text("protocolVersion", "0.2.0"), kSession, false},
        {"timestamp missing", snapshotRequest().drop("timestamp"), kSession, false},
        {"timestamp stale", snapshotRequest().text("timestamp", "2026-12-16T11:50:00Z"), kSession, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(snapshotId(c.frame, c.session).has_value(), c.allowed) << c.name << ": " << c.frame.str();
    EXPECT_FALSE(snapshotId(snapshotRequest(), kSession, NativeWirePolicy::kPermissive).has_value());
}

// ---- Permissive mode: the signalling connection's, with the shared inbound rules ----

TEST(NativeWirePolicyPermissive, AllowsAllButAgentsAndUnreadableTimestamps) {
    const std::optional<std::string> none;
    const auto command = [](std::string_view type, std::string_view role = "browser") {
        // What the connection passes on unchecked: extra keys, no request id.
        return legacy(type, role).drop("requestId").set("deviceEpoch", "3");
    };
    struct Case {
        std::string name;
        std::string data;
        std::optional<std::string> session;
        bool allowed;
    };
    const std::vector<Case> cases{
        {"not JSON", "this is not json", kSession, true},
        {"a list", "[1,2]", kSession, true},
        {"a key given twice", legacy("GET_WINDOWS", "agent").repeat("sourceRole", jsonText("agent")).str(), kSession,
         true},
        {"command", command("LAUNCH_APP").str(), kSession, true},
        {"command while no session is held", command("LAUNCH_APP").str(), none, true},
        {"protected type", snapshotRequest().str(), kSession, true},
        {"role not text", command("LAUNCH_APP").set("sourceRole", "1").str(), kSession, true},
        {"unknown type", command("NOT_A_TYPE").str(), kSession, true},
        // Our own role is never a command.
        {"query from agent", command("GET_WINDOWS", "agent").str(), kSession, false},
        {"exempt type from agent", command("SESSION_CREATED", "agent").str(), none, false},
        {"outbound type from agent", command("HEARTBEAT", "agent").str(), kSession, false},
        // Timestamps, when present, in either form; the 60 s window is the connection's.
        {"no timestamp", command("LAUNCH_APP").drop("timestamp").str(), kSession, true},
        {"whole seconds", command("LAUNCH_APP").text("timestamp", "2026-12-16T12:00:00Z").str(), kSession, true},
        {"fraction", command("LAUNCH_APP").text("timestamp", "2026-12-16T12:00:00.123456Z").str(), kSession, true},
        {"ten minutes old", command("LAUNCH_APP").text("timestamp", "2026-12-16T11:50:00Z").str(), kSession, true},
        {"unparsable", command("LAUNCH_APP").text("timestamp", "yesterday").str(), kSession, false},
        {"date only", command("GET_WINDOWS").text("timestamp", "2026-12-16").str(), kSession, false},
        {"a number", command("LAUNCH_APP").set("timestamp", "1781611200").str(), kSession, false},
        {"null", command("LAUNCH_APP").set("timestamp", "null").str(), kSession, false},
        {"unknown type, unparsable", command("NOT_A_TYPE").text("timestamp", "x").str(), kSession, false},
        {"missing type, unparsable", command("LAUNCH_APP").drop("type").text("timestamp", "x").str(), kSession,
         false},
        // The exempt types keep their relaxation.
        {"SESSION_CREATED, unparsable", command("SESSION_CREATED", "server").text("timestamp", "x").str(), none,
         true},
        {"WEBRTC_OFFER, unparsable", command("WEBRTC_OFFER").set("timestamp", "0").str(), kSession, true},
        {"WEBRTC_ICE_CANDIDATE, unparsable", command("WEBRTC_ICE_CANDIDATE").text("timestamp", "x").str(), kSession,
         true},
        {"CONTROLLER_CHANGED, unparsable", command("CONTROLLER_CHANGED", "server").text("timestamp", "x").str(),
         kSession, true},
        {"USER_SETTINGS_UPDATED, unparsable",
         command("USER_SETTINGS_UPDATED", "server").text("timestamp", "x").str(), kSession, true},
    };
    for (const auto& c : cases) EXPECT_EQ(permissive(c.data, c.session), c.allowed) << c.name << ": " << c.data;
}

TEST(NativeWirePolicyPermissive, ReadsFramesBeyondTheStrictLimit) {
    // The connection reads frames up to 2 MiB; the rules apply to them too.
    const std::string big = R"({"pad":")" + std::string(200'000, 'p') + "\"}";
    EXPECT_TRUE(permissive(legacy("SEARCH_FILES").set("payload", big).str()));
    EXPECT_FALSE(permissive(legacy("SEARCH_FILES", "agent").set("payload", big).str()));
    EXPECT_FALSE(permissive(legacy("SEARCH_FILES").set("payload", big).text("timestamp", "x").str()));
}

TEST(NativeWirePolicyPermissive, AFrameAlreadyReadIsJudgedAsItsText) {
    // Routing asks with the frame it has read; the answer must be the text's own.
    const std::string big = R"({"pad":")" + std::string(200'000, 'p') + "\"}";
    const std::string texts[] = {
        legacy("LAUNCH_APP").str(),
        legacy("LAUNCH_APP").drop("requestId").set("deviceEpoch", "3").str(),
        legacy("GET_WINDOWS", "agent").str(),
        legacy("SESSION_CREATED", "agent").str(),
        legacy("LAUNCH_APP").set("sourceRole", "1").str(),
        legacy("LAUNCH_APP").drop("sourceRole").str(),
        legacy("LAUNCH_APP").drop("timestamp").str(),
        legacy("LAUNCH_APP").text("timestamp", "2026-12-16T12:00:00.123456Z").str(),
        legacy("LAUNCH_APP").text("timestamp", "yesterday").str(),
        legacy("LAUNCH_APP").set("timestamp", "1781611200").str(),
        legacy("LAUNCH_APP").set("timestamp", "null").str(),
        legacy("WEBRTC_OFFER").set("timestamp", "0").str(),
        legacy("USER_SETTINGS_UPDATED", "server").text("timestamp", "x").str(),
        legacy("SEARCH_FILES").set("payload", big).text("timestamp", "x").str(),
        legacy("SEARCH_FILES").set("payload", big).str(),
    };
    for (const std::string& text : texts) {
        const auto frame = protocol::InboundFrame::read(text);
        ASSERT_TRUE(frame) << text.substr(0, 200);
        for (const auto& session : {kSession, std::optional<std::string>()}) {
            EXPECT_EQ(NativeWirePolicy::allowsLegacy(*frame, NativeWirePolicy::kPermissive, session, kVersion,
                                                     kPolicyNow),
                      permissive(text, session))
                << text.substr(0, 200);
        }
        EXPECT_EQ(NativeWirePolicy::allowsLegacy(*frame, NativeWirePolicy::kStrict, kSession, kVersion, kPolicyNow),
                  NativeWirePolicy::allowsLegacy(text, NativeWirePolicy::kStrict, kSession, kVersion, kPolicyNow))
            << text.substr(0, 200);
    }
}

}  // namespace
}  // namespace vantorel::operations
