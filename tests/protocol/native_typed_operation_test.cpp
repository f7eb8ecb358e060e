// The strict per-action decoder: one table per action with its valid sets and the sets just
// past each bound, then the rules every action shares (key twice, non-scalar values, credentials).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "authority/native_operation_binding.h"
#include "protocol/native_typed_operation.h"

namespace vantorel::protocol {
namespace {

using Op = NativeTypedOperation;

const std::string kTypedV1(64, 'a');
const std::string kTypedV2 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kTypedUuid = "6f9619ff-8b86-4011-b42d-00c04fc964ff";

// "$V" and "$W" stand for two versions, "$U" for a lower-case UUID.
std::string typedText(std::string text) {
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"$V", kTypedV1},
                                      {"$W", kTypedV2},
                                      {"$U", kTypedUuid}}) {
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
            text.replace(at, mark.size(), value);
        }
    }
    return text;
}

std::string repeated(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

struct ValidSet {
    std::string json;
    Op expected;
};

struct ActionTable {
    std::string action;
    std::vector<ValidSet> valid;
    std::vector<std::string> invalid;
};

std::vector<ActionTable> actionTables() {
    using KA = Op::KeepAwake;
    using HP = Op::HumanPower;
    const std::string long201 = repeated("a", 201);
    const std::string emoji40 = repeated("\xF0\x9F\x98\x80", 40);  // 80 UTF-16 units, 160 bytes
    const std::string accented80 = repeated("\xC3\xA9", 80);       // 80 units, 160 bytes
    return {
        {"focus",
         {{R"({"windowId":"4294967295"})", {Op::Focus{"4294967295"}}}, {R"({"windowId":"7"})", {Op::Focus{"7"}}}},
         {R"({"windowId":"4294967296"})", R"({"windowId":"0"})", R"({"windowId":"07"})", R"({"windowId":"+7"})",
          R"({"windowId":"12345678901"})", R"({"windowId":""})", R"({"windowId":7})", R"({"windowId":"7\n"})",
          R"({})", R"({"windowId":"7","x":"y"})"}},
        {"apps:open",
         {{R"({"bundleId":"com.example.app"})", {Op::OpenApp{"com.example.app"}}},
          {R"({"bundleId":"a.b"})", {Op::OpenApp{"a.b"}}},
          {R"({"bundleId":")" + repeated("a", 254) + R"(.b"})", {Op::OpenApp{repeated("a", 254) + ".b"}}}},
         {R"({"bundleId":"ab"})", R"({"bundleId":"com"})", R"({"bundleId":"com..app"})", R"({"bundleId":"com.app."})",
          R"({"bundleId":"com_x.app"})", R"({"bundleId":"com.app\n"})",
          R"({"bundleId":")" + repeated("a", 255) + R"(.b"})", R"({"bundleId":3})", R"({})"}},
        {"files:open",
         {{typedText(R"({"fileId":"file_1-A","expectedVersion":"$V"})"), {Op::OpenFile{"file_1-A", kTypedV1}}},
          {typedText(R"({"fileId":"$U","expectedVersion":"$V","connectionId":"conn-1","scopeFingerprint":"$W"})"),
           {Op::ScopedFile{true, {kTypedUuid, kTypedV1, "conn-1", kTypedV2}}}}},
         {typedText(R"({"fileId":"","expectedVersion":"$V"})"),
          typedText(R"({"fileId":")" + long201 + R"(","expectedVersion":"$V"})"),
          typedText(R"({"fileId":"a/b","expectedVersion":"$V"})"),
          typedText(R"({"fileId":"f","expectedVersion":"$V0"})"),
          R"({"fileId":"f","expectedVersion":")" + repeated("A", 64) + R"("})",
          R"({"fileId":"f","expectedVersion":")" + repeated("a", 63) + R"("})", R"({"fileId":"f"})",
          typedText(R"({"fileId":"f","expectedVersion":"$V","x":"y"})"),
          // "connectionId" alone switches to the scoped form, which then misses its fingerprint.
          typedText(R"({"fileId":"$U","expectedVersion":"$V","connectionId":"c"})"),
          typedText(R"({"fileId":"$U","expectedVersion":"$V","scopeFingerprint":"$W"})"),
          typedText(R"({"fileId":"6F9619FF-8B86-4011-B42D-00C04FC964FF","expectedVersion":"$V","connectionId":"c",)"
                    R"("scopeFingerprint":"$W"})"),
          typedText(R"({"fileId":"file_1-A","expectedVersion":"$V","connectionId":"c","scopeFingerprint":"$W"})"),
          typedText(R"({"fileId":"$U","expectedVersion":"$V","connectionId":")" + long201 +
                    R"(","scopeFingerprint":"$W"})"),
          typedText(R"({"fileId":"$U","expectedVersion":"$V","connectionId":"c","scopeFingerprint":"abc"})")}},
        {"files:reveal",
         {{typedText(R"({"fileId":"f","expectedVersion":"$V"})"), {Op::RevealFile{"f", kTypedV1}}},
          {typedText(R"({"fileId":"$U","expectedVersion":"$V","connectionId":"c","scopeFingerprint":"$W"})"),
           {Op::ScopedFile{false, {kTypedUuid, kTypedV1, "c", kTypedV2}}}}},
         {R"({"fileId":"f"})", typedText(R"({"fileId":"f","expectedVersion":"$V","connectionId":"c"})")}},
        {"screen:lock", {{"{}", {Op::LockScreen{}}}, {" { } ", {Op::LockScreen{}}}}, {R"({"x":1})", R"({"x":true})"}},
        {"clipboard:clear", {{"{}", {Op::ClearClipboard{}}}}, {R"({"text":""})"}},
        {"clipboard:set",
         {{R"({"text":""})", {Op::SetClipboard{""}}}, {R"({"text":"\"key\": 1"})", {Op::SetClipboard{"\"key\": 1"}}}},
         {R"({"text":5})", R"({"text":false})", R"({})", R"({"text":"a","x":"b"})"}},
        {"clipboard:delete",
         {{R"({"itemId":"9223372036854775807"})", {Op::DeleteClipboard{9'223'372'036'854'775'807}}},
          {R"({"itemId":"1"})", {Op::DeleteClipboard{1}}}},
         {R"({"itemId":"9223372036854775808"})", R"({"itemId":"0"})", R"({"itemId":"01"})", R"({"itemId":"-1"})",
          R"({"itemId":""})", R"({"itemId":"12345678901234567890"})", R"({"itemId":5})", R"({})"}},
        {"clipboard:restore",
         {{typedText(R"({"itemId":"12","expectedVersion":"$V","mode":"richText"})"),
           {Op::RestoreClipboard{12, kTypedV1, "richText"}}},
          {typedText(R"({"itemId":"12","expectedVersion":"$V","mode":"original"})"),
           {Op::RestoreClipboard{12, kTypedV1, "original"}}}},
         {typedText(R"({"itemId":"12","expectedVersion":"$V","mode":"rich"})"),
          typedText(R"({"itemId":"12","expectedVersion":"$V","mode":"Text"})"),
          typedText(R"({"itemId":"12","expectedVersion":"$V","mode":""})"),
          typedText(R"({"itemId":"12","expectedVersion":"$V"})"),
          typedText(R"({"itemId":"12","expectedVersion":"$V0","mode":"text"})"),
          typedText(R"({"itemId":"0","expectedVersion":"$V","mode":"text"})"),
          typedText(R"({"itemId":"12","expectedVersion":"$V","mode":"text","pinned":true})")}},
        {"clipboard:pin",
         {{typedText(R"({"itemId":"42","expectedVersion":"$V","pinned":true})"), {Op::PinClipboard{42, kTypedV1, true}}}},
         {typedText(R"({"itemId":"42","expectedVersion":"$V","pinned":1})"),
          typedText(R"({"itemId":"42","expectedVersion":"$V","pinned":"true"})"),
          typedText(R"({"itemId":"42","expectedVersion":"$V"})"),
          typedText(R"({"itemId":"42","expectedVersion":"$W0","pinned":true})")}},
        {"keep-awake:set",
         {{R"({"enabled":false})", {KA{false, {}, {}, {}, {}, {}}}},
          {R"({"enabled":true,"durationMinutes":480,"clamshell":true,"preventDisplaySleep":false,"dimWhenIdle":true,)"
           R"("dimIdleThresholdSeconds":3600})",
           {KA{true, 480, true, false, true, 3'600}}},
          {R"({"enabled":true,"durationMinutes":30.0,"dimIdleThresholdSeconds":30})", {KA{true, 30, {}, {}, {}, 30}}},
          {R"({"enabled":true,"durationMinutes":1})", {KA{true, 1, {}, {}, {}, {}}}}},
         {R"({"enabled":false,"clamshell":true})", R"({"enabled":true})", R"({"enabled":true,"durationMinutes":481})",
          R"({"enabled":true,"durationMinutes":0})", R"({"enabled":true,"durationMinutes":30.5})",
          R"({"enabled":true,"durationMinutes":"30"})", R"({"enabled":true,"durationMinutes":true})",
          R"({"enabled":false,"durationMinutes":30})", R"({"enabled":1,"durationMinutes":30})",
          R"({"enabled":true,"durationMinutes":30,"dimIdleThresholdSeconds":29})",
          R"({"enabled":true,"durationMinutes":30,"dimIdleThresholdSeconds":3601})",
          R"({"enabled":true,"durationMinutes":30,"preventDisplaySleep":0})",
          R"({"enabled":true,"durationMinutes":30,"minutes":30})", R"({"durationMinutes":30})", R"({})"}},
        {"keep-awake:change",
         {{typedText(R"({"command":"replace","expectedVersion":"$V","durationMinutes":0,"clamshell":false,)"
                     R"("preventDisplaySleep":true,"dimWhenIdle":false,"dimIdleThresholdSeconds":0})"),
           {HP{"replace", kTypedV1, 0, false, true, false, 0}}},
          {typedText(R"({"command":"extend","expectedVersion":"$V","durationMinutes":150119987579})"),
           {HP{"extend", kTypedV1, 150'119'987'579, {}, {}, {}, {}}}},
          {typedText(R"({"command":"stop","expectedVersion":"$V"})"), {HP{"stop", kTypedV1, {}, {}, {}, {}, {}}}},
          {typedText(R"({"command":"preferences","expectedVersion":"$V","clamshell":true,"preventDisplaySleep":true,)"
                     R"("dimWhenIdle":true,"dimIdleThresholdSeconds":9007199254740991})"),
           {HP{"preferences", kTypedV1, {}, true, true, true, 9'007'199'254'740'991}}}},
         {typedText(R"({"command":"stop","expectedVersion":"$V","durationMinutes":5})"),
          typedText(R"({"command":"extend","expectedVersion":"$V","durationMinutes":0})"),
          typedText(R"({"command":"extend","expectedVersion":"$V","durationMinutes":150119987580})"),
          typedText(R"({"command":"extend","expectedVersion":"$V"})"),
          typedText(R"({"command":"pause","expectedVersion":"$V"})"),
          typedText(R"({"command":"Stop","expectedVersion":"$V"})"),
          typedText(R"({"command":"stop","expectedVersion":"$V0"})"), R"({"command":"stop"})",
          typedText(R"({"command":"replace","expectedVersion":"$V","durationMinutes":5,"clamshell":false,)"
                    R"("preventDisplaySleep":true,"dimIdleThresholdSeconds":0})"),
          typedText(R"({"command":"preferences","expectedVersion":"$V","durationMinutes":5,"clamshell":true,)"
                    R"("preventDisplaySleep":true,"dimWhenIdle":true,"dimIdleThresholdSeconds":0})"),
          typedText(R"({"command":"preferences","expectedVersion":"$V","clamshell":true,"preventDisplaySleep":true,)"
                    R"("dimWhenIdle":true,"dimIdleThresholdSeconds":9007199254740992})"),
          typedText(R"({"command":"preferences","expectedVersion":"$V","clamshell":true,"preventDisplaySleep":true,)"
                    R"("dimWhenIdle":true,"dimIdleThresholdSeconds":-1})")}},
        {"audio:set",
         {{R"({"mute":true})", {Op::Audio{{}, true}}}, {R"({"volume":100,"mute":false})", {Op::Audio{100, false}}},
          {R"({"volume":0})", {Op::Audio{0, {}}}}},
         {R"({})", R"({"volume":101})", R"({"volume":-1})", R"({"volume":50.5})", R"({"mute":0})",
          R"({"volume":"5"})", R"({"mute":true,"muted":true})"}},
        {"jobs:submit",
         {{R"({"delayMinutes":5,"hint":"Check the deploy","appName":"Terminal"})",
           {Op::SubmitJob{5, "Check the deploy", "Terminal"}}},
          {R"({"delayMinutes":60.0,"hint":"x"})", {Op::SubmitJob{60, "x", {}}}}},
         {R"({"delayMinutes":4,"hint":"x"})", R"({"delayMinutes":61,"hint":"x"})", R"({"delayMinutes":5,"hint":""})",
          R"({"delayMinutes":5,"hint":" lead"})", R"({"delayMinutes":5,"hint":"trail\n"})",
          R"({"delayMinutes":5,"hint":")" + repeated("h", 2'001) + R"("})",
          R"({"delayMinutes":5,"hint":"x","appName":""})", R"({"delayMinutes":5,"hint":"x","appName":" T"})",
          R"({"delayMinutes":5,"hint":"x","appName":")" + long201 + R"("})", R"({"delayMinutes":5})",
          R"({"hint":"x"})", R"({"delayMinutes":5,"hint":"x","client":"chat"})"}},
        {"jobs:cancel",
         {{R"({"taskId":"6f9619ff-8b86-4011-b42d-00c04fc964ff"})",
           {Op::CancelJob{"6F9619FF-8B86-4011-B42D-00C04FC964FF"}}},
          {R"({"taskId":"6F9619FF-8B86-4011-B42D-00c04fc964ff"})",
           {Op::CancelJob{"6F9619FF-8B86-4011-B42D-00C04FC964FF"}}}},
         {R"({"taskId":"6f9619ff8b864011b42d00c04fc964ff"})", R"({"taskId":"{6f9619ff-8b86-4011-b42d-00c04fc964ff}"})",
          R"({"taskId":"6f9619ff-8b86-4011-b42d-00c04fc964fg"})", R"({"taskId":""})", R"({"taskId":5})", R"({})"}},
        {"device:rename",
         {{R"({"name":"Office Desk"})", {Op::Rename{"Office Desk"}}},
          {R"({"name":")" + emoji40 + R"("})", {Op::Rename{emoji40}}},
          {R"({"name":")" + accented80 + R"("})", {Op::Rename{accented80}}}},
         {R"({"name":" Office"})", R"({"name":"Office "})", R"({"name":"Off\tice"})", R"({"name":"Off\u007Fice"})",
          R"({"name":"Office\u00A0"})", R"({"name":""})", R"({"name":")" + repeated("n", 81) + R"("})",
          R"({"name":")" + emoji40 + R"(x"})", R"({"name":")" + accented80 + R"(x"})"}},
        {"workflows:track",
         {{typedText(R"({"sessionId":"s-1","expectedVersion":"$V"})"), {Op::WorkflowTrack{"s-1", kTypedV1, true}}}},
         {typedText(R"({"sessionId":"","expectedVersion":"$V"})"),
          typedText(R"({"sessionId":"a\u0000b","expectedVersion":"$V"})"),
          typedText(R"({"sessionId":")" + repeated("s", 301) + R"(","expectedVersion":"$V"})"),
          R"({"sessionId":"s-1"})", typedText(R"({"sessionId":"s-1","expectedVersion":"$V","tracked":true})")}},
        {"workflows:untrack",
         {{typedText(R"({"sessionId":"s-1","expectedVersion":"$V"})"), {Op::WorkflowTrack{"s-1", kTypedV1, false}}}},
         {typedText(R"({"expectedVersion":"$V"})")}},
        {"workflows:update",
         {{typedText(R"({"sessionId":"s","expectedVersion":"$V","name":""})"),
           {Op::WorkflowUpdate{"s", kTypedV1, "", {}, {}}}},
          {typedText(R"({"sessionId":"s","expectedVersion":"$V","kind":"ai_agent","description":"d"})"),
           {Op::WorkflowUpdate{"s", kTypedV1, {}, "d", "ai_agent"}}}},
         {typedText(R"({"sessionId":"s","expectedVersion":"$V"})"),
          typedText(R"({"sessionId":"s","expectedVersion":"$V","kind":"other"})"),
          typedText(R"({"sessionId":"s","expectedVersion":"$V","kind":""})"),
          typedText(R"({"sessionId":"s","expectedVersion":"$V","description":")" + repeated("d", 2'001) + R"("})"),
          typedText(R"({"sessionId":"s","expectedVersion":"$V","name":")" + repeated("n", 301) + R"("})"),
          typedText(R"({"sessionId":"s","expectedVersion":"$V","name":"a\u0000"})"),
          typedText(R"({"sessionId":"s","expectedVersion":"$V","name":"n","tracked":true})")}},
        {"workflows:configure",
         {{typedText(R"({"sessionId":"s","expectedVersion":"$V","tracked":false})"),
           {Op::WorkflowConfigure{"s", kTypedV1, {}, false, {}, {}, {}}}},
          {typedText(R"({"sessionId":"s","expectedVersion":"$V","windowFingerprint":"fp","name":"n"})"),
           {Op::WorkflowConfigure{"s", kTypedV1, "fp", {}, "n", {}, {}}}}},
         {typedText(R"({"sessionId":"s","expectedVersion":"$V"})"),
          typedText(R"({"sessionId":"s","expectedVersion":"$V","windowFingerprint":"fp","tracked":true})"),
          typedText(R"({"sessionId":"s","expectedVersion":"$V","windowFingerprint":"fp"})"),
          typedText(R"({"sessionId":"s","expectedVersion":"$V","windowFingerprint":"","name":"n"})"),
          typedText(R"({"sessionId":"s","expectedVersion":"$V","tracked":"yes"})"),
          typedText(R"({"sessionId":"s","expectedVersion":"$V","tracked":true,"window":"w"})")}},
    };
}

TEST(NativeTypedOperationDecode, EveryActionHasATable) {
    const auto tables = actionTables();
    for (const std::string_view action : authority::NativeOperationBinding::actions) {
        const bool covered = std::any_of(tables.begin(), tables.end(), [&](const ActionTable& t) {
            return t.action == action && !t.valid.empty() && !t.invalid.empty();
        });
        EXPECT_TRUE(covered) << action;
    }
}

TEST(NativeTypedOperationDecode, ValidSetsGiveTheirOperation) {
    for (const ActionTable& table : actionTables()) {
        for (const ValidSet& set : table.valid) {
            const auto decoded = Op::decode(table.action, set.json);
            ASSERT_TRUE(decoded) << table.action << " " << set.json.substr(0, 200);
            EXPECT_EQ(*decoded, set.expected) << table.action << " " << set.json.substr(0, 200);
        }
    }
}

TEST(NativeTypedOperationDecode, BoundaryInvalidSetsAreInvalidArguments) {
    for (const ActionTable& table : actionTables()) {
        for (const std::string& json : table.invalid) {
            const auto decoded = Op::decode(table.action, json);
            ASSERT_FALSE(decoded) << table.action << " " << json.substr(0, 200);
            EXPECT_EQ(decoded.error(), NativeParametersError::invalidArguments) << table.action << " " << json;
        }
    }
}

// Each action's first valid set with one member changed in every way the shared rules forbid.
TEST(NativeTypedOperationDecode, SharedRulesHoldForEveryKeyOfEveryAction) {
    const std::vector<std::string> forbiddenValues = {
        "null", "[]", R"(["a"])", R"({"a":1})", "{}",
        R"("-----BEGIN PRIVATE KEY-----\nMIIEvQ")", R"("x -----BEGIN RSA PRIVATE KEY----- y")",
        R"("-----BEGIN EC PRIVATE KEY-----")", R"("-----BEGIN OPENSSH PRIVATE KEY-----")",
        R"("sk_live_abcdefABCDEF12")", R"("token rk_live_0123456789ab")", R"("whsec_abcdefghijkl")"};
    for (const ActionTable& table : actionTables()) {
        const auto original = nlohmann::ordered_json::parse(table.valid.front().json);
        for (const auto& [key, value] : original.items()) {
            // A key written twice, once plainly and once with an escaped letter.
            std::string twice = table.valid.front().json;
            twice.insert(twice.rfind('}'), ",\"\\u" + [&] {
                char hex[8];
                std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned char>(key[0]));
                return std::string(hex);
            }() + key.substr(1) + "\":" + value.dump());
            const auto duplicated = Op::decode(table.action, twice);
            ASSERT_FALSE(duplicated) << table.action << " " << twice;
            EXPECT_EQ(duplicated.error(), NativeParametersError::invalidArguments) << twice;

            for (const std::string& bad : forbiddenValues) {
                auto changed = original;
                changed[key] = nlohmann::ordered_json::parse(bad);
                const std::string json = changed.dump();
                const auto decoded = Op::decode(table.action, json);
                ASSERT_FALSE(decoded) << table.action << " " << json;
                EXPECT_EQ(decoded.error(), NativeParametersError::invalidArguments) << table.action << " " << json;
            }
        }
    }
    // Also under optional keys of objects that are otherwise valid.
    EXPECT_FALSE(Op::decode("audio:set", R"({"volume":{"v":1}})"));
    EXPECT_FALSE(Op::decode("keep-awake:set", R"({"enabled":false,"clamshell":null})"));
}

TEST(NativeTypedOperationDecode, CredentialScreenBoundaries) {
    struct Case {
        std::string text;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"-----BEGIN PRIVATE KEY-----", true},
        {"-----BEGIN PUBLIC KEY-----", false},
        {"-----BEGIN CERTIFICATE-----", false},
        {"-----BEGIN DSA PRIVATE KEY-----", false},  // not one of the screened forms
        {"sk_live_abcdefghijkl", true},
        {"sk_live_abcdefghijk", false},  // eleven after the prefix
        {"sk_test_abcdefghijklmnop", false},
        {"rk_live_ABCDEFGHIJKL", true},
        {"whsec_0123456789AB", true},
        {"whsec_0123456789A-", false},
        {"pk_live_abcdefghijklmnop", false},  // a publishable key is no secret
    };
    for (const Case& c : cases) {
        const nlohmann::json params = {{"text", c.text}};
        EXPECT_EQ(!Op::decode("clipboard:set", params.dump()), c.refused) << c.text;
    }
}

TEST(NativeTypedOperationDecode, SizeLimitIsFiftyThousandBytes) {
    const std::string head = R"({"text":")";
    const std::string tail = R"("})";
    const std::string atLimit = head + std::string(50'000 - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(atLimit.size(), 50'000u);
    const auto accepted = Op::decode("clipboard:set", atLimit);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(std::get<Op::SetClipboard>(accepted->payload).text.size(), 50'000 - head.size() - tail.size());

    const std::string overLimit = head + std::string(50'001 - head.size() - tail.size(), 'x') + tail;
    const auto refused = Op::decode("clipboard:set", overLimit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), NativeParametersError::invalidArguments);

    // Padding counts like any other byte.
    std::string padded = R"({"enabled":false})";
    padded.append(50'000 - padded.size(), ' ');
    EXPECT_TRUE(Op::decode("keep-awake:set", padded));
    padded += ' ';
    EXPECT_FALSE(Op::decode("keep-awake:set", padded));
}

TEST(NativeTypedOperationDecode, TopLevelAndSyntax) {
    struct Case {
        std::string json;
        NativeParametersError error;
    };
    const std::vector<Case> cases = {
        {"[]", NativeParametersError::invalidArguments},
        {R"([{"enabled":false}])", NativeParametersError::invalidArguments},
        {"not json", NativeParametersError::malformedJson},
        {"", NativeParametersError::malformedJson},
        {"  ", NativeParametersError::malformedJson},
        {"5", NativeParametersError::malformedJson},
        {R"("enabled")", NativeParametersError::malformedJson},
        {R"({"enabled":false)", NativeParametersError::malformedJson},
        {R"({"enabled":false,})", NativeParametersError::malformedJson},
        {"{\"enabled\":false}\xff", NativeParametersError::malformedJson},
        {R"({"enabled":false,"enabled":false})", NativeParametersError::invalidArguments},
    };
    for (const Case& c : cases) {
        const auto decoded = Op::decode("keep-awake:set", c.json);
        ASSERT_FALSE(decoded) << c.json;
        EXPECT_EQ(decoded.error(), c.error) << c.json;
    }
}

TEST(NativeTypedOperationDecode, ActionNamesAreExact) {
    for (const std::string_view action : {"Focus", "focus ", "keep-awake", "screen:unlock", ""}) {
        const auto decoded = Op::decode(action, "{}");
        ASSERT_FALSE(decoded) << action;
        EXPECT_EQ(decoded.error(), NativeParametersError::invalidArguments);
    }
}

TEST(NativeTypedOperationDecode, EqualityIsByCaseAndPayload) {
    const auto a = Op::decode("keep-awake:set", R"({"enabled":true,"durationMinutes":30})");
    const auto b = Op::decode("keep-awake:set", R"({ "durationMinutes" : 30.0, "enabled" : true })");
    const auto c = Op::decode("keep-awake:set", R"({"enabled":true,"durationMinutes":30,"clamshell":false})");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(*a, *b);
    EXPECT_NE(*a, *c);
    const auto track = Op::decode("workflows:track", typedText(R"({"sessionId":"s","expectedVersion":"$V"})"));
    const auto untrack = Op::decode("workflows:untrack", typedText(R"({"sessionId":"s","expectedVersion":"$V"})"));
    ASSERT_TRUE(track && untrack);
    EXPECT_NE(*track, *untrack);
    EXPECT_EQ(track->kind(), Op::Kind::workflowTrack);
    EXPECT_EQ(toString(track->kind()), "workflowTrack");
    const auto open = Op::decode("files:open", typedText(R"({"fileId":"f","expectedVersion":"$V"})"));
    const auto reveal = Op::decode("files:reveal", typedText(R"({"fileId":"f","expectedVersion":"$V"})"));
    ASSERT_TRUE(open && reveal);
    EXPECT_NE(*open, *reveal);  // same fields, different case
}

}  // namespace
}  // namespace vantorel::protocol
