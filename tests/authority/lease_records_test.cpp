// Lease records, digests, resource keys and the operation binding.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "authority/authority_errors.h"
#include "authority/capability_lease_authority.h"
#include "authority/capability_lease_persistence.h"
#include "authority/native_operation_binding.h"
#include "core/json.h"
#include "core/record.h"
#include "core/strict_json.h"
#include "lease_test_support.h"

namespace vantorel::authority {
namespace {

using nlohmann::json;

TEST(LeaseDigest, GoldenValuesAndAlphabet) {
    EXPECT_EQ(CapabilityLeaseAuthority::digest(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
    EXPECT_EQ(CapabilityLeasePersistence::deviceKey("dev-1"), "dpxjN967mDQ0v1f8nUWUHBlP2_K5TyGzkh8LfSDdcfQ");
    // Inputs whose standard base64 would contain "+", "/" and padding.
    for (const std::string& input :
         std::vector<std::string>{"", "a", "power", "\xff\xfe", std::string(1000, 'x'), "gr\xc3\xbc\xc3\x9f"}) {
        const std::string d = CapabilityLeaseAuthority::digest(input);
        EXPECT_EQ(d.size(), 43u) << input;
        EXPECT_EQ(d.find_first_of("+/="), std::string::npos) << d;
        EXPECT_TRUE(isDigestText(d));
    }
}

TEST(LeaseResourceKey, CanonicalFormOrNone) {
    struct Case {
        const char* text;
        std::optional<std::string> key;
    } cases[] = {
        {R"(["a/b","power"])", R"(["a/b","power"])"},
        {R"(["a\/b","power"])", R"(["a/b","power"])"},
        {R"(  [ "dev-1" ,	"power" ]  )", R"(["dev-1","power"])"},
        {R"(["d\u00e9v","q\"t"])", "[\"d\xc3\xa9v\",\"q\\\"t\"]"},
        {R"(["dev","line\nbreak"])", R"(["dev","line\nbreak"])"},
        {R"(["only-one"])", std::nullopt},
        {R"(["a","b","c"])", std::nullopt},
        {R"("power")", std::nullopt},
        {R"([1,2])", std::nullopt},
        {R"(["a",null])", std::nullopt},
        {R"(["a","b"] trailing)", std::nullopt},
        {"", std::nullopt},
        {"[\"\xff\",\"b\"]", std::nullopt},
        // Read alone, not as part of the reader's wrapper object.
        {R"("a","b")", std::nullopt},
        {R"(["a","b"]},"w":{)", std::nullopt},
        {R"(["a","b"],"w":1)", std::nullopt},
        {R"(["a","b"]} {"v":1)", std::nullopt},
        {R"([["a"],"b"])", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CapabilityLeaseAuthority::resourceKey(c.text), c.key) << c.text;
    }
}

TEST(LeaseTables, ActionsAndHumanSets) {
    const auto& table = CapabilityLeaseAuthority::resources();
    EXPECT_EQ(table.size(), 23u);
    EXPECT_EQ(table.at("screen:lock"), (std::set<std::string>{"desktop", "power"}));
    EXPECT_EQ(table.at("device:rename"), (std::set<std::string>{"metadata"}));
    EXPECT_FALSE(table.count("power-stop"));
    EXPECT_EQ(CapabilityLeaseAuthority::humanOnly(), (std::set<std::string>{"input", "stream:start", "stream:stop"}));
    EXPECT_EQ(CapabilityLeaseAuthority::humanMutationOnly(),
              (std::set<std::string>{"keep-awake:change", "workflows:configure"}));
    // Every typed action of a binding is an action a lease can allow.
    for (auto action : NativeOperationBinding::actions) EXPECT_TRUE(table.count(std::string(action))) << action;
}

json minimalInstallJson() {
    return json::parse(R"({
        "claimId": "claim-1", "accountId": "acct-1", "deviceId": "dev-1", "deviceEpoch": "1:E",
        "authorizationRevision": "auth-1", "holder": "holder-1", "actor": "human", "revision": 3,
        "tokenHash": "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU", "actions": ["keep-awake:set"],
        "leases": [{"resource": "[\"dev-1\",\"power\"]", "owner": "claim-1", "generation": 2, "expires": 1780000030000}],
        "unknownKey": {"ignored": true}
    })");
}

// The record decoded from a fixture; a failed decoding fails the test.
CapabilityLeaseInstall decoded(const json& j) {
    auto install = CapabilityLeaseInstall::fromJson(j.dump());
    EXPECT_TRUE(install) << install.error().description();
    return install ? *install : CapabilityLeaseInstall{};
}

TEST(LeaseInstallJson, RoundTripWritesNullsAndOmitsReviewedStop) {
    const auto install = decoded(minimalInstallJson());
    EXPECT_EQ(install.revision, 3);
    EXPECT_FALSE(install.operationId);
    ASSERT_EQ(install.leases.size(), 1u);
    EXPECT_EQ(install.leases[0].expires, 1780000030000);

    const json written = json::parse(*install.toJson());
    EXPECT_TRUE(written.contains("operationId"));
    EXPECT_TRUE(written["operationId"].is_null());
    EXPECT_TRUE(written["parametersHash"].is_null());
    EXPECT_FALSE(written.contains("reviewedPowerStop"));
    EXPECT_FALSE(written.contains("unknownKey"));
    EXPECT_EQ(decoded(written), install);

    // Null reads as absent; present optionals survive the round trip.
    json withOptionals = minimalInstallJson();
    withOptionals["operationId"] = "0b5e4c2a-8f1d-4c3e-9a7b-123456789abc";
    withOptionals["parametersHash"] = nullptr;
    withOptionals["reviewedPowerStop"] = std::string(64, 'a');
    const auto second = decoded(withOptionals);
    EXPECT_EQ(second.operationId, "0b5e4c2a-8f1d-4c3e-9a7b-123456789abc");
    EXPECT_FALSE(second.parametersHash);
    EXPECT_EQ(json::parse(*second.toJson())["reviewedPowerStop"], std::string(64, 'a'));
    EXPECT_EQ(CapabilityLeaseInstall::fromJson(*second.toJson()).value(), second);
}

TEST(LeaseInstallJson, WrittenTextIsSortedCompactAndReadsBackFromAValue) {
    auto install = decoded(minimalInstallJson());
    install.reviewedPowerStop = std::string(64, 'b');
    install.holder = "holder/1";
    const std::string text = *install.toJson();
    // Members in byte order of their names, as the stored and hashed forms always had them.
    EXPECT_EQ(text, json::parse(text).dump());
    EXPECT_EQ(text, core::encodeRecord(install, {.canonical = true}));
    EXPECT_NE(text.find(R"("holder":"holder/1")"), std::string::npos) << "slash left unescaped";

    auto document = core::json::parseObject(text, core::NativeRemoteInput::kLimits);
    ASSERT_TRUE(document);
    EXPECT_EQ(CapabilityLeaseInstall::fromJson(document->root()).value(), install);

    // Text that is not UTF-8 has no JSON form.
    install.holder = "\xff";
    EXPECT_FALSE(install.toJson());
}

TEST(LeaseInstallJson, RefusesDuplicateNamesAndTextThatIsNotAnObject) {
    const std::string text = minimalInstallJson().dump();
    ASSERT_TRUE(CapabilityLeaseInstall::fromJson(text));
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        // Two readers of one install must never see different claims.
        {"claimId twice", R"({"claimId":"claim-2",)" + text.substr(1)},
        {"generation twice in a lease",
         std::string(text).replace(text.find(R"("generation":2)"), 14, R"("generation":2,"generation":9)")},
        {"an array", "[" + text + "]"},
        {"not JSON", text.substr(0, text.size() - 1)},
        {"over 64 KiB", R"({"padding":")" + std::string(65'536, 'x') + "\"," + text.substr(1)},
    };
    for (const auto& c : cases) {
        const auto result = CapabilityLeaseInstall::fromJson(c.text);
        EXPECT_FALSE(result) << c.name;
    }
}

TEST(LeaseInstallJson, RefusesWrongTypes) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
    } cases[] = {
        {"fractional revision", [](json& j) { j["revision"] = 1.5; }},
        {"string revision", [](json& j) { j["revision"] = "1"; }},
        {"revision beyond 64 bits", [](json& j) { j["revision"] = json::parse("9223372036854775808"); }},
        {"fractional generation", [](json& j) { j["leases"][0]["generation"] = 2.25; }},
        {"missing claimId", [](json& j) { j.erase("claimId"); }},
        {"missing leases", [](json& j) { j.erase("leases"); }},
        {"null holder", [](json& j) { j["holder"] = nullptr; }},
        {"action not a string", [](json& j) { j["actions"] = json::array({1}); }},
        {"operationId a number", [](json& j) { j["operationId"] = 5; }},
        {"lease not an object", [](json& j) { j["leases"] = json::array({"x"}); }},
    };
    for (const auto& c : cases) {
        json j = minimalInstallJson();
        c.change(j);
        EXPECT_FALSE(CapabilityLeaseInstall::fromJson(j.dump())) << c.name;
    }
    json big = minimalInstallJson();
    big["revision"] = json::parse("9223372036854775807");
    EXPECT_EQ(decoded(big).revision, INT64_MAX);
    // An integral float within 2^53 reads as its integer, as it always has.
    json integral = minimalInstallJson();
    integral["revision"] = 4.0;
    integral["leases"][0]["expires"] = 1780000030000.0;
    EXPECT_EQ(decoded(integral).revision, 4);
    EXPECT_EQ(decoded(integral).leases[0].expires, 1780000030000);
    integral["revision"] = 9007199254740994.0;
    EXPECT_FALSE(CapabilityLeaseInstall::fromJson(integral.dump())) << "beyond 2^53";
}

TEST(LeaseWatermarkJson, RoundTrip) {
    const Watermark w{7, "claim/x", 9};
    EXPECT_EQ(json::parse(*w.toJson()), json::parse(R"({"generation":7,"claimId":"claim/x","revision":9})"));
    EXPECT_EQ(*w.toJson(), R"({"claimId":"claim/x","generation":7,"revision":9})");
    EXPECT_EQ(Watermark::fromJson(*w.toJson()).value(), w);
    EXPECT_FALSE(Watermark::fromJson(R"({"generation":1.5,"claimId":"c","revision":1})"));
}

TEST(StoreScope, EscapedSlashGoldenAndIdentifierBounds) {
    // The scope text escapes "/", unlike the resource key.
    EXPECT_EQ(CapabilityLeasePersistence::scope("proj/x", "acct-1", "dev-1"),
              "r3iAH-kIRd-_bzjxvOjSZUYZx-7ailxC5V3fo3nasv8");
    EXPECT_EQ(CapabilityLeasePersistence::scope("proj/x\xc3\xa9", "acct\n1", "dev\"1\\"),
              "jFjPkkobdNqtAur-6GNM1ckZsxuw4YuoKzKdN05XPNc")
        << "escapes as the earlier canonical writer did";
    EXPECT_EQ(CapabilityLeasePersistence::scope("p", "a", "d"), CapabilityLeasePersistence::scope("p", "a", "d"));
    EXPECT_NE(CapabilityLeasePersistence::scope("p", "a", "d"), CapabilityLeasePersistence::scope("p", "d", "a"));

    const std::string euro = "\xe2\x82\xac";
    std::string threeByte;
    for (int i = 0; i < 100; ++i) threeByte += euro;  // 100 characters, 300 bytes
    EXPECT_NO_THROW(CapabilityLeasePersistence::scope(std::string(256, 'p'), "a", "d"));
    for (const std::string& bad :
         std::vector<std::string>{std::string(257, 'p'), std::string(), threeByte, "not UTF-8 \xff"}) {
        try {
            CapabilityLeasePersistence::scope("p", bad, "d");
            ADD_FAILURE() << "accepted identifier of " << bad.size() << " bytes";
        } catch (const CapabilityLeaseFailure& e) {
            EXPECT_EQ(e.error(), CapabilityLeaseError::invalidAuthority);
        }
    }
    EXPECT_THROW(CapabilityLeasePersistence::deviceKey(""), CapabilityLeaseFailure);
    EXPECT_THROW(CapabilityLeasePersistence::deviceKey(std::string(257, 'd')), CapabilityLeaseFailure);
}

// ---- Operation binding ----

NativeOperationBinding validBinding() {
    return NativeOperationBinding{"0b5e4c2a-8f1d-4c3e-9a7b-123456789abc",
                                  "acct/1",
                                  "dev-1",
                                  "agent",
                                  "holder-1",
                                  "clipboard:set",
                                  "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"};
}

TEST(OperationBinding, CanonicalJsonGolden) {
    const auto b = validBinding();
    EXPECT_EQ(b.encoded(),
              R"({"accountId":"acct/1","action":"clipboard:set","actor":"agent","deviceId":"dev-1",)"
              R"("holder":"holder-1","operationId":"0b5e4c2a-8f1d-4c3e-9a7b-123456789abc",)"
              R"("parametersHash":"47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"})");
    // Member order on arrival does not matter.
    const auto reordered = NativeOperationBinding::fromJson(
        R"({"parametersHash":"47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU","holder":"holder-1","actor":"agent",)"
        R"("action":"clipboard:set","deviceId":"dev-1","accountId":"acct/1",)"
        R"("operationId":"0b5e4c2a-8f1d-4c3e-9a7b-123456789abc"})");
    ASSERT_TRUE(reordered);
    EXPECT_EQ(*reordered, b);
    EXPECT_EQ(reordered->encoded(), b.encoded());
    EXPECT_EQ(NativeOperationBinding::fromJson(*b.toJson()).value(), b);
    EXPECT_FALSE(NativeOperationBinding::fromJson(R"({"operationId":"x"})"));
}

TEST(OperationBinding, CanonicalDigestsMatchTheEarlierWriter) {
    // Digests computed with the canonical writer these texts were first defined by.
    EXPECT_EQ(CapabilityLeaseAuthority::digest(validBinding().encoded()),
              "werNr0uBhf6M-uobS_n1VIOvnWFvEkl6fGuEbi6QLns");
    auto b = validBinding();
    b.holder = "tab\there \"quoted\" back\\slash \x01 gr\xc3\xbc\xc3\x9f \x7f";
    const std::string text = b.encoded();
    EXPECT_NE(text.find("\"holder\":\"tab\\there \\\"quoted\\\" back\\\\slash \\u0001 gr\xc3\xbc\xc3\x9f \x7f\""),
              std::string::npos)
        << text;
    EXPECT_EQ(CapabilityLeaseAuthority::digest(text), "6FG6yUTuNVwp1HARXAi4l_Uj_BQMr0FApWWZl0v3zh4");

    // Text that is not UTF-8 has no canonical form.
    b.holder = "holder-\xff";
    try {
        b.encoded();
        ADD_FAILURE() << "a holder that is not UTF-8 was encoded";
    } catch (const NativeOperationFailure& e) {
        EXPECT_EQ(e.error(), NativeOperationError::invalidBinding);
    }
}

TEST(OperationBinding, ValidationRules) {
    struct Case {
        const char* name;
        std::function<void(NativeOperationBinding&)> change;
        bool valid;
    } cases[] = {
        {"as built", [](auto&) {}, true},
        {"upper-case operation id", [](auto& b) { b.operationId = "0B5E4C2A-8F1D-4C3E-9A7B-123456789ABC"; }, false},
        {"braced operation id", [](auto& b) { b.operationId = "{0b5e4c2a-8f1d-4c3e-9a7b-123456789abc}"; }, false},
        {"account of 256 bytes", [](auto& b) { b.accountId = std::string(256, 'a'); }, true},
        {"account of 257 bytes", [](auto& b) { b.accountId = std::string(257, 'a'); }, false},
        {"holder of 86 three-byte characters",
         [](auto& b) {
             b.holder.clear();
             for (int i = 0; i < 86; ++i) b.holder += "\xe2\x82\xac";
         },
         false},
        {"empty device", [](auto& b) { b.deviceId.clear(); }, false},
        {"actor Human", [](auto& b) { b.actor = "Human"; }, false},
        {"actor HUMAN", [](auto& b) { b.actor = "HUMAN"; }, false},
        {"empty actor", [](auto& b) { b.actor.clear(); }, false},
        {"lease-only action", [](auto& b) { b.action = "input"; }, false},
        {"keep-awake:change by agent", [](auto& b) { b.action = "keep-awake:change"; }, false},
        {"workflows:configure by agent", [](auto& b) { b.action = "workflows:configure"; }, false},
        {"keep-awake:change by human",
         [](auto& b) {
             b.action = "keep-awake:change";
             b.actor = "human";
         },
         true},
        {"hash of 42", [](auto& b) { b.parametersHash.pop_back(); }, false},
        {"hash of 44", [](auto& b) { b.parametersHash += "A"; }, false},
        {"hash with +", [](auto& b) { b.parametersHash[0] = '+'; }, false},
        {"hash with /", [](auto& b) { b.parametersHash[0] = '/'; }, false},
        {"hash with =", [](auto& b) { b.parametersHash[42] = '='; }, false},
    };
    for (const auto& c : cases) {
        auto b = validBinding();
        c.change(b);
        if (c.valid) {
            EXPECT_NO_THROW(b.validate()) << c.name;
        } else {
            try {
                b.encoded();
                ADD_FAILURE() << c.name << " was accepted";
            } catch (const NativeOperationFailure& e) {
                EXPECT_EQ(e.error(), NativeOperationError::invalidBinding) << c.name;
            }
        }
    }
}

}  // namespace
}  // namespace vantorel::authority
