// The records of the input ownership journal: decoding under each version's rules, the eighteen
// validation rules, and the written form.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "authority/authority_errors.h"
#include "core/decode_error.h"
#include "core/strict_json.h"
#include "input/native_input_ownership.h"
#include "ownership_test_support.h"

namespace ownership_records_tests {

using namespace vantorel::input;
using vantorel::testing::ownership::kOwnerJson;
using vantorel::testing::ownership::operationJson;
using vantorel::testing::ownership::outcomeOf;

// The first error of decoding then validating a file body.
std::string judged(const std::string& text) {
    return outcomeOf([&] {
        auto document = vantorel::core::NativeRemoteInput::validatedObject(text);
        if (!document) throw vantorel::core::NativeFailure<vantorel::core::json::ParseFailure>(document.error());
        decodeSnapshot(document->root()).validate();
    });
}

std::string v4(const std::string& extra, const std::string& pending = "[]", const std::string& desktop = "[]",
               const std::string& acknowledged = "[]", bool operationPending = false) {
    return R"({"version":4,"pending":)" + pending + R"(,"desktop":)" + desktop + R"(,"desktopAcknowledged":)" +
           acknowledged + R"(,"operationPending":)" + (operationPending ? "true" : "false") + extra + "}";
}

std::string ids(int count, int from = 0) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "\"00000000-0000-4000-8000-%012d\"", from + i);
        out += (i ? "," : "") + std::string(id);
    }
    return out + "]";
}

std::string acknowledgements(int count, long long at = 1) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
        char entry[160];
        std::snprintf(entry, sizeof entry,
                      R"({"id":"10000000-0000-4000-8000-%012d","runtime":"20000000-0000-4000-8000-000000000000","at":%lld})",
                      i, at);
        out += (i ? "," : "") + std::string(entry);
    }
    return out + "]";
}

std::string keys(int count) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::string(R"({"kind":"key","key":)") + std::to_string(i) + "}";
    return out + "]";
}

const std::string kOwner = std::string(",\"owner\":") + kOwnerJson;

TEST(InputOwnershipRecords, EachVersionDecodesAndValidatesUnderItsOwnRules) {
    const struct {
        const char* name;
        std::string text;
        const char* outcome;
    } cases[] = {
        {"version 5", R"({"version":5,"pending":[],"desktop":[],"desktopAcknowledged":[],"operationPending":false})",
         "storage"},
        {"version 0", R"({"version":0,"pending":[]})", "storage"},
        {"version 2 holding an empty desktop", R"({"version":2,"pending":[],"desktop":[]})", "storage"},
        {"version 3 holding operationPending false",
         R"({"version":3,"pending":[],"desktop":[],"desktopAcknowledged":[],"operationPending":false})", "storage"},
        {"version 4 without operationPending", R"({"version":4,"pending":[],"desktop":[],"desktopAcknowledged":[]})",
         "decoding"},
        {"version 3 without desktopAcknowledged", R"({"version":3,"pending":[],"desktop":[]})", "decoding"},
        {"version as text", R"({"version":"4","pending":[]})", "decoding"},
        {"recovery that is no UUID", R"({"version":2,"recovery":"x","pending":[]})", "decoding"},
        {"version 1 with recovery", R"({"version":1,"recovery":"9B2B3A60-3A8F-4C4B-9E4C-8A1F2B3C4D5E","pending":[]})" ,
         "storage"},
        {"version 2 with recovery and owner",
         R"({"version":2,"recovery":"9b2b3a60-3a8f-4c4b-9e4c-8a1f2b3c4d5e","pending":[])" + kOwner + "}", "ok"},
        {"version 2 with recovery alone", R"({"version":2,"recovery":"9B2B3A60-3A8F-4C4B-9E4C-8A1F2B3C4D5E","pending":[]})",
         "storage"},
        {"version 1 free", R"({"version":1,"pending":[]})", "ok"},
        {"no owner, one pending", v4("", R"([{"kind":"key","key":4}])"), "storage"},
        {"no owner, acknowledgements", v4("", "[]", "[]", acknowledgements(2)), "ok"},
        {"owner and operation", v4(kOwner + ",\"operation\":" + operationJson("focus"), "[]", "[]", "[]", true),
         "storage"},
        {"operationPending without operation", v4("", "[]", "[]", "[]", true), "storage"},
        {"operation settled outside a recovery", v4(",\"operation\":" + operationJson("focus")), "storage"},
        {"operation of keep-awake:set", v4(",\"operation\":" + operationJson("keep-awake:set"), "[]", "[]", "[]", true),
         "invalid"},
        {"operation with a broken binding", v4(",\"operation\":" + operationJson("bogus"), "[]", "[]", "[]", true),
         "invalidBinding"},
        {"operation of focus", v4(",\"operation\":" + operationJson("focus"), "[]", "[]", "[]", true), "ok"},
        {"key 127 and a middle button at the bounds",
         v4(kOwner, R"([{"kind":"key","key":127},{"kind":"mouse","button":"middle","point":{"x":-262144,"y":262144}}])"),
         "ok"},
        {"key 128", v4(kOwner, R"([{"kind":"key","key":128}])"), "invalid"},
        {"key 65536", v4(kOwner, R"([{"kind":"key","key":65536}])"), "decoding"},
        {"key entry with a button", v4(kOwner, R"([{"kind":"key","key":4,"button":"left"}])"), "invalid"},
        {"mouse entry without point", v4(kOwner, R"([{"kind":"mouse","button":"left"}])"), "invalid"},
        {"mouse entry with a key", v4(kOwner, R"([{"kind":"mouse","key":1,"button":"left","point":{"x":0,"y":0}}])"),
         "invalid"},
        {"button back", v4(kOwner, R"([{"kind":"mouse","button":"back","point":{"x":0,"y":0}}])"), "invalid"},
        {"kind scroll", v4(kOwner, R"([{"kind":"scroll"}])"), "invalid"},
        {"point of 262,144.000001",
         v4(kOwner, R"([{"kind":"mouse","button":"left","point":{"x":262144.000001,"y":0}}])"), "invalid"},
        {"point without y", v4(kOwner, R"([{"kind":"mouse","button":"left","point":{"x":1}}])"), "decoding"},
        {"two identical keys", v4(kOwner, R"([{"kind":"key","key":4},{"kind":"key","key":4}])"), "storage"},
        {"key 4 and the left button",
         v4(kOwner, R"([{"kind":"key","key":4},{"kind":"mouse","button":"left","point":{"x":1,"y":2}}])"), "ok"},
        {"one button at two points",
         v4(kOwner,
            R"([{"kind":"mouse","button":"left","point":{"x":1,"y":2}},{"kind":"mouse","button":"left","point":{"x":3,"y":4}}])"),
         "storage"},
        {"16 pending", v4(kOwner, keys(16)), "ok"},
        {"17 pending", v4(kOwner, keys(17)), "storage"},
        {"17 desktop", v4(kOwner, "[]", ids(17)), "storage"},
        {"64 acknowledgements", v4("", "[]", "[]", acknowledgements(64)), "ok"},
        {"65 acknowledgements", v4("", "[]", "[]", acknowledgements(65)), "storage"},
        {"acknowledged at 0", v4("", "[]", "[]", acknowledgements(1, 0)), "storage"},
        {"acknowledged at 2^53", v4("", "[]", "[]", acknowledgements(1, 9007199254740992LL)), "storage"},
        {"acknowledged at 2^53 - 1", v4("", "[]", "[]", acknowledgements(1, 9007199254740991LL)), "ok"},
        {"desktop id also acknowledged",
         v4(kOwner, "[]", R"(["10000000-0000-4000-8000-000000000000"])", acknowledgements(1)), "storage"},
        {"desktop id twice", v4(kOwner, "[]", R"(["00000000-0000-4000-8000-000000000001","00000000-0000-4000-8000-000000000001"])"),
         "storage"},
        {"desktop id twice in two cases",
         v4(kOwner, "[]", R"(["abcdef00-0000-4000-8000-000000000001","ABCDEF00-0000-4000-8000-000000000001"])"), "storage"},
        {"operation id acknowledged",
         v4(",\"recovery\":\"9B2B3A60-3A8F-4C4B-9E4C-8A1F2B3C4D5E\",\"operation\":" +
                operationJson("focus", "10000000-0000-4000-8000-000000000000"),
            "[]", "[]", acknowledgements(1)),
         "storage"},
        {"owner with an empty claim",
         v4(R"(,"owner":{"runtime":"9B2B3A60-3A8F-4C4B-9E4C-8A1F2B3C4D5E","controller":"11111111-2222-4333-8444-555555555555","peer":"66666666-7777-4888-9999-aaaaaaaaaaaa","claim":"","epoch":"1:e","holder":"h","device":"dev-1"})"),
         "invalid"},
        {"owner whose device holds a dot",
         v4(R"(,"owner":{"runtime":"9B2B3A60-3A8F-4C4B-9E4C-8A1F2B3C4D5E","controller":"11111111-2222-4333-8444-555555555555","peer":"66666666-7777-4888-9999-aaaaaaaaaaaa","claim":"c","epoch":"1:e","holder":"h","device":"dev.1"})"),
         "invalid"},
        {"owner whose controller is no UUID",
         v4(R"(,"owner":{"runtime":"9B2B3A60-3A8F-4C4B-9E4C-8A1F2B3C4D5E","controller":"c","peer":"66666666-7777-4888-9999-aaaaaaaaaaaa","claim":"c","epoch":"1:e","holder":"h","device":"dev-1"})"),
         "invalid"},
        {"owner without holder",
         v4(R"(,"owner":{"runtime":"9B2B3A60-3A8F-4C4B-9E4C-8A1F2B3C4D5E","controller":"11111111-2222-4333-8444-555555555555","peer":"66666666-7777-4888-9999-aaaaaaaaaaaa","claim":"c","epoch":"1:e","device":"dev-1"})"),
         "decoding"},
        {"duplicate key inside the owner",
         v4(R"(,"owner":{"runtime":"9B2B3A60-3A8F-4C4B-9E4C-8A1F2B3C4D5E","runtime":"9B2B3A60-3A8F-4C4B-9E4C-8A1F2B3C4D5E"})"),
         "parse:invalid"},
    };
    for (const auto& c : cases) EXPECT_EQ(judged(c.text), c.outcome) << c.name;
}

TEST(InputOwnershipRecords, OwnerLimitsCountBytesNotCharacters) {
    NativeInputOwner owner = vantorel::testing::ownership::owner();
    EXPECT_TRUE(owner.isValid());
    owner.claim = std::string(128, 'c');
    EXPECT_TRUE(owner.isValid());
    owner.claim = std::string(127, 'c') + "\xC3\xA9";  // 129 bytes, 128 characters
    EXPECT_FALSE(owner.isValid());
    owner = vantorel::testing::ownership::owner();
    owner.epoch = std::string(256, 'e');
    owner.holder = std::string(256, 'h');
    owner.device = std::string(128, 'd');
    EXPECT_TRUE(owner.isValid());
    owner.device += "d";
    EXPECT_FALSE(owner.isValid());
    owner.device = "dev-1\n";
    EXPECT_FALSE(owner.isValid());
    // The runtime is compared as a UUID; the texts exactly.
    NativeInputOwner lower = vantorel::testing::ownership::owner();
    lower.runtime = "9b2b3a60-3a8f-4c4b-9e4c-8a1f2b3c4d5e";
    EXPECT_EQ(lower, vantorel::testing::ownership::owner());
    lower.holder = "H";
    EXPECT_FALSE(lower == vantorel::testing::ownership::owner());
}

TEST(InputOwnershipRecords, WritesVersionFourCompactWithUpperCaseUuids) {
    NativeInputSnapshot snapshot;
    snapshot.version = 2;
    snapshot.recovery = "9b2b3a60-3a8f-4c4b-9e4c-8a1f2b3c4d5e";
    snapshot.owner = vantorel::testing::ownership::owner();
    snapshot.pending = {NativeInputRelease::ofKey(4), NativeInputRelease::ofButton("left", {1.5, -2})};
    const auto text = encodeSnapshot(snapshot);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              std::string(R"({"version":4,"recovery":"9B2B3A60-3A8F-4C4B-9E4C-8A1F2B3C4D5E","owner":)") + kOwnerJson +
                  R"(,"pending":[{"kind":"key","key":4},{"kind":"mouse","button":"left","point":{"x":1.5,"y":-2.0}}],)"
                  R"("desktop":[],"desktopAcknowledged":[],"operationPending":false})");
    // And it reads back as the same content, now of version 4.
    auto document = vantorel::core::NativeRemoteInput::validatedObject(*text);
    ASSERT_TRUE(document);
    NativeInputSnapshot back = decodeSnapshot(document->root());
    snapshot.version = 4;
    snapshot.recovery = "9B2B3A60-3A8F-4C4B-9E4C-8A1F2B3C4D5E";
    EXPECT_EQ(back, snapshot);
}

}  // namespace ownership_records_tests
