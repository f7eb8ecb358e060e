// The strict reader of "CHAT_ACTION" frames: a table of frames refused or taken, built by editing
// one valid frame.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "chat/chat_action_request.h"

namespace vantorel::chat {
namespace {

using nlohmann::json;

constexpr std::int64_t kNow = 1'780'000'000'000;
const std::string kSession = "session-1";
const std::string kEpoch = "epoch-7";
const std::string kVersion(64, 'a');

json frame(json request) {
    return json{{"type", "CHAT_ACTION"},
                {"sessionId", kSession},
                {"sourceRole", "server"},
                {"timestamp", "2026-01-01T00:00:00Z"},
                {"protocolVersion", "0.1.0"},
                {"requestId", "vantorel-private-chat-0f8fad5b-d9cb-469f-a165-70867728950e"},
                {"payload",
                 {{"ownerId", "owner-1"}, {"deviceEpoch", kEpoch}, {"expiresAt", kNow + 10'000}, {"request", request}}}};
}

json action(std::string name, json arguments) {
    return json{{"deviceId", "device_1"},
                {"operationId", "7C9E6679-7425-40DE-944B-E07FC1F90AE7"},
                {"action", std::move(name)},
                {"arguments", std::move(arguments)}};
}

json status() { return json{{"deviceId", "device_1"}}; }

json documentArgs() {
    return json{{"fileId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                {"expectedVersion", kVersion},
                {"connectionId", "conn_1"},
                {"scopeFingerprint", kVersion}};
}

json powerArgs(std::string command) {
    json args{{"command", command}, {"expectedVersion", kVersion}};
    if (command == "extend" || command == "replace") args["durationMinutes"] = 30;
    if (command == "preferences" || command == "replace") {
        args["clamshell"] = false;
        args["preventDisplaySleep"] = true;
        args["dimWhenIdle"] = false;
        args["dimIdleThresholdSeconds"] = 60;
    }
    return args;
}

auto decode(const std::string& text, std::optional<std::string> session = kSession,
            std::optional<std::string> epoch = kEpoch) {
    return ChatActionRequest::decode(text, session, epoch, kNow);
}
auto decode(const json& j) { return decode(j.dump()); }

TEST(ChatActionRequestDecode, TakesEachActionWithItsTypedTarget) {
    auto s = decode(frame(status()));
    ASSERT_TRUE(s);
    EXPECT_TRUE(std::holds_alternative<ChatStatusAction>(s->action.value));
    EXPECT_FALSE(s->operationId);
    EXPECT_EQ(s->deadlineMillis, kNow + 10'000);
    EXPECT_EQ(s->sessionId, kSession);

    auto show = decode(frame(action("apps:show", {{"bundleId", "org.example.Editor"},
                                                  {"windowId", "+7"},
                                                  {"expectedWindowTitle", "Notes"}})));
    ASSERT_TRUE(show);
    const auto& app = std::get<ChatPresentApp>(show->action.value);
    EXPECT_FALSE(app.open);
    EXPECT_EQ(app.target.windowId, "+7");
    // Kept as sent, upper case included.
    EXPECT_EQ(show->operationId, "7C9E6679-7425-40DE-944B-E07FC1F90AE7");
    EXPECT_EQ(show->name, "apps:show");

    auto open = decode(frame(action("documents:open", documentArgs())));
    ASSERT_TRUE(open);
    EXPECT_TRUE(std::get<ChatPresentDocument>(open->action.value).open);

    for (const auto* command : {"stop", "extend", "preferences", "replace"}) {
        auto power = decode(frame(action("power:change", powerArgs(command))));
        ASSERT_TRUE(power) << command;
        EXPECT_EQ(std::get<ChatPowerAction>(power->action.value).change.command, command);
    }
    auto replace = powerArgs("replace");
    replace["durationMinutes"] = 0;
    EXPECT_TRUE(decode(frame(action("power:change", replace))));
}

TEST(ChatActionRequestDecode, RefusesEveryBrokenRule) {
    using Edit = std::function<void(json&)>;
    auto inRequest = [](std::function<void(json&)> edit) { return [edit](json& f) { edit(f["payload"]["request"]); }; };
    auto withAction = [](std::string name, json args) {
        return [name, args](json& f) { f["payload"]["request"] = action(name, args); };
    };
    auto power = [](std::string command, std::function<void(json&)> edit) {
        return [command, edit](json& f) {
            auto args = powerArgs(command);
            edit(args);
            f["payload"]["request"] = action("power:change", args);
        };
    };
    auto doc = [](std::function<void(json&)> edit) {
        return [edit](json& f) {
            auto args = documentArgs();
            edit(args);
            f["payload"]["request"] = action("documents:show", args);
        };
    };
    const std::vector<std::pair<std::string, Edit>> cases = {
        {"extra top-level key", [](json& f) { f["extra"] = 1; }},
        {"no timestamp", [](json& f) { f.erase("timestamp"); }},
        {"other type", [](json& f) { f["type"] = "chat_action"; }},
        {"sourceRole agent", [](json& f) { f["sourceRole"] = "agent"; }},
        {"other session", [](json& f) { f["sessionId"] = "session-2"; }},
        {"other protocol", [](json& f) { f["protocolVersion"] = "0.2.0"; }},
        {"upper-case requestId",
         [](json& f) { f["requestId"] = "vantorel-private-chat-0F8FAD5B-D9CB-469F-A165-70867728950E"; }},
        {"requestId without prefix", [](json& f) { f["requestId"] = "0f8fad5b-d9cb-469f-a165-70867728950e"; }},
        {"other epoch", [](json& f) { f["payload"]["deviceEpoch"] = "epoch-8"; }},
        {"extra payload key", [](json& f) { f["payload"]["x"] = 1; }},
        {"empty owner", [](json& f) { f["payload"]["ownerId"] = ""; }},
        {"owner of 129 bytes", [](json& f) { f["payload"]["ownerId"] = std::string(129, 'o'); }},
        {"expiresAt now", [](json& f) { f["payload"]["expiresAt"] = kNow; }},
        {"expiresAt past", [](json& f) { f["payload"]["expiresAt"] = kNow - 1; }},
        {"expiresAt + 25,001 ms", [](json& f) { f["payload"]["expiresAt"] = kNow + 25'001; }},
        {"expiresAt text", [](json& f) { f["payload"]["expiresAt"] = "1780000010000"; }},
        {"expiresAt fraction", [](json& f) { f["payload"]["expiresAt"] = double(kNow) + 10'000.5; }},
        {"deviceId with a dot", inRequest([](json& r) { r["deviceId"] = "device.1"; })},
        {"deviceId with a line break", inRequest([](json& r) { r["deviceId"] = "device\n"; })},
        {"deviceId and operationId only",
         inRequest([](json& r) {
             r = json{{"deviceId", "device_1"}, {"operationId", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}};
         })},
        {"operationId in braces", [](json& f) {
             f["payload"]["request"] = action("apps:open", {{"bundleId", "org.example.Editor"}});
             f["payload"]["request"]["operationId"] = "{7c9e6679-7425-40de-944b-e07fc1f90ae7}";
         }},
        {"unknown action", withAction("apps:close", {{"bundleId", "org.example.Editor"}})},
        {"action in other case", withAction("Apps:open", {{"bundleId", "org.example.Editor"}})},
        {"apps:open with windowId", withAction("apps:open", {{"bundleId", "org.example.Editor"}, {"windowId", "7"}})},
        {"windowId 0", withAction("apps:show", {{"bundleId", "org.example.Editor"}, {"windowId", "0"}})},
        {"windowId 2^32", withAction("apps:show", {{"bundleId", "org.example.Editor"}, {"windowId", "4294967296"}})},
        {"windowId number", withAction("apps:show", {{"bundleId", "org.example.Editor"}, {"windowId", 7}})},
        {"title without windowId",
         withAction("apps:show", {{"bundleId", "org.example.Editor"}, {"expectedWindowTitle", "Notes"}})},
        {"unknown app key", withAction("apps:show", {{"bundleId", "org.example.Editor"}, {"pid", "1"}})},
        {"bundle id without a dot", withAction("apps:open", {{"bundleId", "editor"}})},
        {"bundle id with two dots", withAction("apps:open", {{"bundleId", "org..editor"}})},
        {"bundle id with underscore", withAction("apps:open", {{"bundleId", "org.my_editor"}})},
        {"bundle id ending in a line break", withAction("apps:open", {{"bundleId", "org.editor\n"}})},
        {"upper-case fileId", doc([](json& a) { a["fileId"] = "0F8FAD5B-D9CB-469F-A165-70867728950E"; })},
        {"upper-case version", doc([](json& a) { a["expectedVersion"] = std::string(64, 'A'); })},
        {"connectionId of 201", doc([](json& a) { a["connectionId"] = std::string(201, 'c'); })},
        {"missing fingerprint", doc([](json& a) { a.erase("scopeFingerprint"); })},
        {"extend 0", power("extend", [](json& a) { a["durationMinutes"] = 0; })},
        {"replace negative", power("replace", [](json& a) { a["durationMinutes"] = -1; })},
        {"duration too long", power("replace", [](json& a) { a["durationMinutes"] = 150'119'987'580LL; })},
        {"stop with a setting", power("stop", [](json& a) { a["clamshell"] = true; })},
        {"dimWhenIdle null", power("preferences", [](json& a) { a["dimWhenIdle"] = nullptr; })},
        {"threshold 2^53", power("preferences", [](json& a) { a["dimIdleThresholdSeconds"] = 9'007'199'254'740'992LL; })},
        {"unknown command", power("stop", [](json& a) { a["command"] = "pause"; })},
        {"version with line break", power("stop", [](json& a) { a["expectedVersion"] = std::string(63, 'a') + "\n"; })},
    };
    for (const auto& [what, edit] : cases) {
        auto f = frame(action("apps:open", {{"bundleId", "org.example.Editor"}}));
        ASSERT_TRUE(decode(f)) << "base of " << what;
        edit(f);
        auto decoded = decode(f);
        EXPECT_FALSE(decoded) << what;
        if (!decoded) {
            EXPECT_EQ(decoded.error(), ChatActionFailure::unavailable) << what;
        }
    }
}

TEST(ChatActionRequestDecode, DeadlineBoundsSizeAndConnection) {
    auto f = frame(status());
    f["payload"]["expiresAt"] = kNow + 25'000;
    EXPECT_TRUE(decode(f));
    f["payload"]["expiresAt"] = double(kNow + 25'000);  // an integral float converts exactly
    EXPECT_TRUE(decode(f));

    EXPECT_FALSE(decode(frame(status()).dump(), std::nullopt));
    EXPECT_FALSE(decode(frame(status()).dump(), std::string()));
    EXPECT_FALSE(decode(frame(status()).dump(), kSession, std::nullopt));

    // 8,192 bytes are refused before parsing; 8,191 are read.
    auto padded = [](std::size_t size) {
        std::string text = frame(status()).dump();
        text.insert(text.size() - 1, std::string(size - text.size(), ' '));
        return text;
    };
    EXPECT_EQ(padded(8'191).size(), 8'191u);
    EXPECT_TRUE(decode(padded(8'191)));
    EXPECT_FALSE(decode(padded(8'192)));

    // A duplicate name anywhere is refused.
    auto text = frame(status()).dump();
    text.insert(text.size() - 1, R"(,"type":"CHAT_ACTION")");
    EXPECT_FALSE(decode(text));
}

}  // namespace
}  // namespace vantorel::chat
