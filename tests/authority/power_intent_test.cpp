// The power intent record, its settings, the resource owner and the cancellation reasons.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "authority/authority_errors.h"
#include "authority/capability_lease_authority.h"
#include "authority/native_power_intent.h"
#include "core/record.h"
#include "power_test_support.h"
#include "protocol/native_typed_operation.h"

namespace vantorel::authority {
namespace {

using Json = nlohmann::json;
using Record = NativePowerIntentRecord;
using Owner = NativePowerResourceOwner;
using ParametersFailure = core::NativeFailure<protocol::NativeParametersError>;

constexpr int64_t kMaxSafe = kNativePowerMaxCounter;
constexpr const char* kIntentId = "6F1C2E4A-3B5D-4E7F-8A9B-0C1D2E3F4A5B";
constexpr const char* kOtherIntentId = "0D1E2F3A-4B5C-4D6E-8F70-8192A3B4C5D6";
constexpr const char* kRuntimeId = "A0B1C2D3-E4F5-4061-8728-394A5B6C7D8E";
constexpr const char* kThirtyMinutes = R"({"enabled":true,"durationMinutes":30})";

NativeOperationBinding keepAwakeBinding(const std::string& parameters, const std::string& action = "keep-awake:set") {
    return NativeOperationBinding{"0b5e4c2a-8f1d-4c3e-9a7b-123456789abc",
                                  "acct-1",
                                  "dev-1",
                                  "human",
                                  "holder-1",
                                  action,
                                  CapabilityLeaseAuthority::digest(parameters)};
}

// A record that validates, with its deadline and expiry derived from the parameters.
Record intentFor(const std::string& parameters) {
    Record r;
    r.id = kIntentId;
    r.binding = keepAwakeBinding(parameters);
    r.executionId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    r.attempt = 1;
    r.deviceEpoch = "epoch-1";
    r.claimId = "claim-1";
    r.sourceLeaseGeneration = 3;
    r.sourceClaimRevision = 2;
    r.runtimeInstance = kRuntimeId;
    r.generation = 4;
    r.createdAt = 1'765'000'000'000;
    r.createdUptime = 5'000.25;
    r.parametersJson = parameters;
    r.settings = NativePowerSettings::decode(parameters);
    if (r.settings.durationMinutes) {
        r.deadlineUptime = r.createdUptime + double(*r.settings.durationMinutes) * 60.0;
        r.expiresAt = r.createdAt + *r.settings.durationMinutes * 60'000;
    }
    return r;
}

// Sets the uptime and moves the deadline with it.
void setUptime(Record& r, double uptime) {
    r.createdUptime = uptime;
    if (r.deadlineUptime) r.deadlineUptime = uptime + double(*r.settings.durationMinutes) * 60.0;
}

// "ok", a power error name, or the binding's or the typed decoder's own error.
std::string outcomeOf(const Record& r) {
    try {
        r.validate();
        return "ok";
    } catch (const NativePowerIntentFailure& e) {
        return std::string(toString(e.error()));
    } catch (const NativeOperationFailure& e) {
        return "binding " + std::string(toString(e.error()));
    } catch (const ParametersFailure& e) {
        return "parameters " + std::string(toString(e.error()));
    }
}

// Valid keep-awake parameters of exactly `size` bytes: blanks before the closing brace.
std::string paddedParameters(std::size_t size) {
    std::string text = R"({"enabled":true,"durationMinutes":30)";
    text.append(size - text.size() - 1, ' ');
    text += '}';
    return text;
}

Owner humanOwner() { return Owner{kIntentId, 7, kRuntimeId, "dev-1", Owner::Kind::human, std::nullopt}; }
Owner nativeOwner() { return Owner{kIntentId, 7, kRuntimeId, "dev-1", Owner::Kind::native, kOtherIntentId}; }

// ---- Record rules ----

TEST(PowerIntentRecord, ThirtyMinutesSetsDeadlineAndExpiry) {
    const Record r = intentFor(kThirtyMinutes);
    EXPECT_EQ(outcomeOf(r), "ok");
    EXPECT_EQ(r.settings.durationMinutes, 30);
    EXPECT_EQ(*r.deadlineUptime, 5'000.25 + 1'800.0);
    EXPECT_EQ(*r.expiresAt, 1'765'000'000'000 + 1'800'000);

    const double deadline = *r.deadlineUptime;
    struct Case {
        const char* name;
        std::function<void(Record&)> change;
    };
    const std::vector<Case> offBy = {
        {"deadline one step later", [&](Record& x) { x.deadlineUptime = std::nextafter(deadline, 1e300); }},
        {"deadline one step earlier", [&](Record& x) { x.deadlineUptime = std::nextafter(deadline, 0.0); }},
        {"deadline a second later", [&](Record& x) { x.deadlineUptime = deadline + 1.0; }},
        {"deadline of 30 seconds", [&](Record& x) { x.deadlineUptime = x.createdUptime + 30.0; }},
        {"deadline absent", [](Record& x) { x.deadlineUptime.reset(); }},
        {"expiry a millisecond later", [](Record& x) { *x.expiresAt += 1; }},
        {"expiry a millisecond earlier", [](Record& x) { *x.expiresAt -= 1; }},
        {"expiry in seconds", [](Record& x) { x.expiresAt = x.createdAt + 1'800; }},
        {"expiry absent", [](Record& x) { x.expiresAt.reset(); }},
    };
    for (const auto& c : offBy) {
        Record x = r;
        c.change(x);
        EXPECT_EQ(outcomeOf(x), "invalid") << c.name;
    }
}

TEST(PowerIntentRecord, DisabledIntentHasNeitherDeadlineNorExpiry) {
    const Record off = intentFor(R"({"enabled":false})");
    EXPECT_FALSE(off.settings.durationMinutes);
    EXPECT_EQ(outcomeOf(off), "ok");

    Record withDeadline = off;
    withDeadline.deadlineUptime = off.createdUptime;
    EXPECT_EQ(outcomeOf(withDeadline), "invalid");
    Record withExpiry = off;
    withExpiry.expiresAt = off.createdAt;
    EXPECT_EQ(outcomeOf(withExpiry), "invalid");
}

TEST(PowerIntentRecord, FieldRules) {
    const double subnormal = std::numeric_limits<double>::denorm_min();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string badBinding = "binding " + std::string(toString(NativeOperationError::invalidBinding));
    struct Case {
        const char* name;
        std::function<void(Record&)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"schema 0", [](Record& r) { r.schemaVersion = 0; }, "invalid"},
        {"schema 2", [](Record& r) { r.schemaVersion = 2; }, "invalid"},
        {"another action",
         [](Record& r) { r.binding = keepAwakeBinding(r.parametersJson, "keep-awake:change"); }, "invalid"},
        {"execution id not a UUID", [](Record& r) { r.executionId = "execution-1"; }, "invalid"},
        {"execution id in upper case", [](Record& r) { r.executionId = "7C9E6679-7425-40DE-944B-E07FC1F90AE7"; },
         "ok"},
        {"attempt 0", [](Record& r) { r.attempt = 0; }, "invalid"},
        {"attempt 2^53-1", [](Record& r) { r.attempt = kMaxSafe; }, "ok"},
        {"attempt 2^53", [](Record& r) { r.attempt = kMaxSafe + 1; }, "invalid"},
        {"previous equals id", [](Record& r) { r.previousEffectiveId = kIntentId; }, "invalid"},
        {"previous equals id in lower case",
         [](Record& r) { r.previousEffectiveId = "6f1c2e4a-3b5d-4e7f-8a9b-0c1d2e3f4a5b"; }, "invalid"},
        {"previous another id", [](Record& r) { r.previousEffectiveId = kOtherIntentId; }, "ok"},
        {"empty device epoch", [](Record& r) { r.deviceEpoch.clear(); }, "invalid"},
        {"claim of 128 bytes", [](Record& r) { r.claimId = std::string(128, 'c'); }, "ok"},
        {"claim of 129 bytes", [](Record& r) { r.claimId = std::string(129, 'c'); }, "invalid"},
        {"claim of 128 bytes in two-byte characters",
         [](Record& r) {
             r.claimId.clear();
             for (int i = 0; i < 64; ++i) r.claimId += "\xC3\xA9";
         },
         "ok"},
        {"claim of 129 bytes, one of them a two-byte character",
         [](Record& r) { r.claimId = std::string(127, 'c') + "\xC3\xA9"; }, "invalid"},
        {"empty claim", [](Record& r) { r.claimId.clear(); }, "invalid"},
        {"lease generation 0", [](Record& r) { r.sourceLeaseGeneration = 0; }, "invalid"},
        {"claim revision 2^53", [](Record& r) { r.sourceClaimRevision = kMaxSafe + 1; }, "invalid"},
        {"generation -1", [](Record& r) { r.generation = -1; }, "invalid"},
        {"generation 2^53-1", [](Record& r) { r.generation = kMaxSafe; }, "ok"},
        {"created at 0", [](Record& r) { r.createdAt = 0; }, "invalid"},
        {"created at its largest",
         [](Record& r) {
             r.createdAt = Record::kMaxCreatedAt;
             r.expiresAt = r.createdAt + 1'800'000;
         },
         "ok"},
        {"created at beyond its largest",
         [](Record& r) {
             r.createdAt = Record::kMaxCreatedAt + 1;
             r.expiresAt = r.createdAt + 1'800'000;
         },
         "invalid"},
        {"uptime +0", [](Record& r) { setUptime(r, 0.0); }, "ok"},
        {"uptime -0", [](Record& r) { setUptime(r, -0.0); }, "ok"},
        {"uptime subnormal", [&](Record& r) { setUptime(r, subnormal); }, "ok"},
        {"uptime at its largest", [](Record& r) { setUptime(r, Record::kMaxCreatedUptime); }, "ok"},
        {"uptime beyond its largest",
         [](Record& r) { setUptime(r, std::nextafter(Record::kMaxCreatedUptime, 1e300)); }, "invalid"},
        {"uptime negative subnormal", [&](Record& r) { setUptime(r, -subnormal); }, "invalid"},
        {"uptime -1", [](Record& r) { setUptime(r, -1.0); }, "invalid"},
        {"uptime infinite", [&](Record& r) { setUptime(r, inf); }, "invalid"},
        {"uptime minus infinite", [&](Record& r) { setUptime(r, -inf); }, "invalid"},
        {"uptime not a number", [](Record& r) { setUptime(r, std::nan("")); }, "invalid"},
        {"hash of other parameters",
         [](Record& r) { r.binding.parametersHash = CapabilityLeaseAuthority::digest(r.parametersJson + " "); },
         "invalid"},
        {"parameters that are not keep-awake ones",
         [](Record& r) {
             r.parametersJson = R"({"enabled":true})";
             r.binding.parametersHash = CapabilityLeaseAuthority::digest(r.parametersJson);
         },
         "parameters invalidArguments"},
        {"parameters that are not JSON",
         [](Record& r) {
             r.parametersJson = "{enabled}";
             r.binding.parametersHash = CapabilityLeaseAuthority::digest(r.parametersJson);
         },
         "parameters malformedJson"},
        {"binding with an upper-case operation id",
         [](Record& r) { r.binding.operationId = "0B5E4C2A-8F1D-4C3E-9A7B-123456789ABC"; },
         badBinding},
        {"binding error comes before every other rule",
         [](Record& r) {
             r.binding.actor = "robot";
             r.schemaVersion = 2;
             r.claimId.clear();
         },
         badBinding},
        {"schema before execution id",
         [](Record& r) {
             r.schemaVersion = 2;
             r.executionId = "x";
         },
         "invalid"},
    };
    const Record base = intentFor(kThirtyMinutes);
    for (const auto& c : cases) {
        Record r = base;
        c.change(r);
        EXPECT_EQ(outcomeOf(r), c.expected) << c.name;
    }
    // The state is not looked at.
    for (auto state : {Record::State::prepared, Record::State::starting, Record::State::applied,
                       Record::State::notStarted, Record::State::uncertain}) {
        Record r = base;
        r.state = state;
        EXPECT_EQ(outcomeOf(r), "ok") << toString(state);
    }
}

TEST(PowerIntentRecord, ParametersSizeRule) {
    const std::string largest = paddedParameters(Record::kMaxParametersBytes);
    ASSERT_EQ(largest.size(), 50'000u);
    const Record atLimit = intentFor(largest);
    EXPECT_EQ(outcomeOf(atLimit), "ok");

    // One byte more: the size rule answers before the digest and the decoder get to see it.
    const std::string tooLarge = paddedParameters(Record::kMaxParametersBytes + 1);
    Record overLimit = atLimit;
    overLimit.parametersJson = tooLarge;
    overLimit.binding.parametersHash = CapabilityLeaseAuthority::digest(tooLarge);
    EXPECT_EQ(outcomeOf(overLimit), "invalid");
    EXPECT_THROW(NativePowerSettings::decode(tooLarge), ParametersFailure) << "the decoder alone refuses it too";
}

TEST(PowerIntentRecord, StoredSettingsMustEqualTheDerivedOnes) {
    const Record base = intentFor(R"({"enabled":true,"durationMinutes":60})");
    ASSERT_TRUE(base.settings.preventDisplaySleep);
    struct Case {
        const char* name;
        std::function<void(NativePowerSettings&)> change;
    };
    const std::vector<Case> cases = {
        {"display sleep allowed while the parameters leave it out", [](auto& s) { s.preventDisplaySleep = false; }},
        {"clamshell", [](auto& s) { s.clamshell = true; }},
        {"dimming", [](auto& s) { s.dimWhenIdle = true; }},
        {"threshold", [](auto& s) { s.dimIdleThresholdSeconds = 31; }},
        {"disabled", [](auto& s) { s.enabled = false; }},
    };
    for (const auto& c : cases) {
        Record r = base;
        c.change(r.settings);
        EXPECT_EQ(outcomeOf(r), "invalid") << c.name;
    }
}

// ---- Settings ----

TEST(PowerSettings, DerivedFromKeepAwakeParameters) {
    struct Case {
        const char* parameters;
        NativePowerSettings expected;
    };
    const std::vector<Case> cases = {
        {R"({"enabled":true,"durationMinutes":60})",
         {.enabled = true, .durationMinutes = 60, .clamshell = false, .preventDisplaySleep = true,
          .dimWhenIdle = false, .dimIdleThresholdSeconds = 30}},
        {R"({"enabled":true,"durationMinutes":480,"clamshell":true,"preventDisplaySleep":false,)"
         R"("dimWhenIdle":true,"dimIdleThresholdSeconds":3600})",
         {.enabled = true, .durationMinutes = 480, .clamshell = true, .preventDisplaySleep = false,
          .dimWhenIdle = true, .dimIdleThresholdSeconds = 3'600}},
        {R"({"enabled":true,"durationMinutes":1,"dimIdleThresholdSeconds":30})",
         {.enabled = true, .durationMinutes = 1, .clamshell = false, .preventDisplaySleep = true,
          .dimWhenIdle = false, .dimIdleThresholdSeconds = 30}},
        {R"({"enabled":false})",
         {.enabled = false, .durationMinutes = std::nullopt, .clamshell = false, .preventDisplaySleep = false, .dimWhenIdle = false,
          .dimIdleThresholdSeconds = 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameters);
        const NativePowerSettings s = NativePowerSettings::decode(c.parameters);
        EXPECT_EQ(s, c.expected);
        EXPECT_EQ(s.durationMinutes.has_value(), s.enabled) << "present exactly when enabled";
    }
}

TEST(PowerSettings, DecoderErrorsPassUnchanged) {
    using P = protocol::NativeParametersError;
    const std::vector<std::pair<const char*, P>> cases = {
        {R"({"enabled":true})", P::invalidArguments},
        {R"({"enabled":false,"durationMinutes":5})", P::invalidArguments},
        {R"({"enabled":true,"durationMinutes":481})", P::invalidArguments},
        {R"({"enabled":true,"durationMinutes":30,"dimIdleThresholdSeconds":29})", P::invalidArguments},
        {R"({"enabled":true,"durationMinutes":30,"extra":1})", P::invalidArguments},
        {R"({"durationMinutes":30})", P::invalidArguments},
        {"[1]", P::invalidArguments},
        {"not json", P::malformedJson},
    };
    for (const auto& [parameters, expected] : cases) {
        try {
            NativePowerSettings::decode(parameters);
            ADD_FAILURE() << parameters << " decoded";
        } catch (const ParametersFailure& e) {
            EXPECT_EQ(e.error(), expected) << parameters;
        }
    }
}

TEST(PowerSettings, JsonLeavesAnAbsentDurationOut) {
    const NativePowerSettings off = NativePowerSettings::decode(R"({"enabled":false})");
    const auto text = core::encodeRecord(off);
    ASSERT_TRUE(text);
    EXPECT_EQ(Json::parse(*text), Json::parse(R"({"enabled":false,"clamshell":false,"preventDisplaySleep":false,
        "dimWhenIdle":false,"dimIdleThresholdSeconds":30})"));
    const auto back = core::decodeRecordText<NativePowerSettings>(*text, {.maxBytes = 4'096, .maxDepth = 4});
    ASSERT_TRUE(back) << back.error().description();
    EXPECT_EQ(*back, off);
}

// ---- Record JSON ----

TEST(PowerIntentRecordJson, RoundTripWritesUpperCaseUuidsAndIgnoresUnknownKeys) {
    Record r = intentFor(kThirtyMinutes);
    r.previousEffectiveId = kOtherIntentId;
    r.state = Record::State::notStarted;
    const auto text = r.toJson();
    ASSERT_TRUE(text);
    const Json written = Json::parse(*text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : written.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"attempt", "binding", "claimId", "createdAt", "createdUptime",
                                              "deadlineUptime", "deviceEpoch", "executionId", "expiresAt",
                                              "generation", "id", "parametersJson", "previousEffectiveId",
                                              "runtimeInstance", "schemaVersion", "settings",
                                              "sourceClaimRevision", "sourceLeaseGeneration", "state"}));
    EXPECT_EQ(written["state"], "notStarted");
    EXPECT_EQ(written["createdUptime"], 5'000.25);
    EXPECT_EQ(written["deadlineUptime"], 6'800.25);
    EXPECT_EQ(written["expiresAt"], 1'765'001'800'000);
    EXPECT_EQ(written["binding"]["action"], "keep-awake:set");
    EXPECT_EQ(written["settings"]["durationMinutes"], 30);

    auto back = Record::fromJson(*text);
    ASSERT_TRUE(back) << back.error().description();
    EXPECT_EQ(*back, r);

    // Read in lower case, kept and written in upper case; the binding's lower-case id is its own rule.
    Json lowered = written;
    for (const char* key : {"id", "runtimeInstance", "previousEffectiveId"}) {
        std::string value = lowered[key];
        std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
        lowered[key] = value;
    }
    lowered["future"] = {{"nested", Json::array({1, 2})}};
    lowered["settings"]["future"] = true;
    lowered["binding"]["future"] = "x";
    back = Record::fromJson(lowered.dump());
    ASSERT_TRUE(back) << back.error().description();
    EXPECT_EQ(*back, r);
    EXPECT_EQ(back->id, kIntentId);
    EXPECT_EQ(Json::parse(*back->toJson()), written);
    EXPECT_EQ(outcomeOf(*back), "ok");

    // Optional members absent: read as absent, and left out again.
    const Record off = intentFor(R"({"enabled":false})");
    const Json offWritten = Json::parse(*off.toJson());
    for (const char* key : {"previousEffectiveId", "deadlineUptime", "expiresAt"}) EXPECT_FALSE(offWritten.contains(key));
    EXPECT_FALSE(offWritten["settings"].contains("durationMinutes"));
    auto offBack = Record::fromJson(offWritten.dump());
    ASSERT_TRUE(offBack) << offBack.error().description();
    EXPECT_EQ(*offBack, off);
}

TEST(PowerIntentRecordJson, UuidsMadeInLowerCaseAreWrittenUpperCase) {
    Record r = intentFor(kThirtyMinutes);
    r.id = "6f1c2e4a-3b5d-4e7f-8a9b-0c1d2e3f4a5b";
    r.runtimeInstance = "a0b1c2d3-e4f5-4061-8728-394a5b6c7d8e";
    r.previousEffectiveId = "0d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";
    const Json written = Json::parse(*r.toJson());
    EXPECT_EQ(written["id"], kIntentId);
    EXPECT_EQ(written["runtimeInstance"], kRuntimeId);
    EXPECT_EQ(written["previousEffectiveId"], kOtherIntentId);
    EXPECT_EQ(written["binding"]["operationId"], r.binding.operationId) << "the binding keeps its lower-case id";
    EXPECT_EQ(written["executionId"], r.executionId);

    Owner owner = nativeOwner();
    owner.id = "6f1c2e4a-3b5d-4e7f-8a9b-0c1d2e3f4a5b";
    owner.intentId = "0d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";
    const Json ownerWritten = Json::parse(*owner.toJson());
    EXPECT_EQ(ownerWritten["id"], kIntentId);
    EXPECT_EQ(ownerWritten["intentId"], kOtherIntentId);
}

TEST(PowerIntentRecordJson, NumbersAndLargestParametersRoundTripExactly) {
    const double subnormal = std::numeric_limits<double>::denorm_min();
    for (double uptime : {0.0, -0.0, subnormal, 0.1, 1e-7, 123'456.789, Record::kMaxCreatedUptime - 1'800.0}) {
        Record r = intentFor(kThirtyMinutes);
        setUptime(r, uptime);
        r.createdAt = Record::kMaxCreatedAt;
        r.expiresAt = r.createdAt + 1'800'000;
        ASSERT_EQ(outcomeOf(r), "ok") << uptime;
        const auto back = Record::fromJson(*r.toJson());
        ASSERT_TRUE(back) << uptime << ": " << back.error().description();
        EXPECT_EQ(*back, r) << uptime;
        EXPECT_EQ(outcomeOf(*back), "ok") << uptime;
    }
    // Blank lines are escaped when written: the largest parameters still fit a stored record.
    std::string parameters = paddedParameters(Record::kMaxParametersBytes);
    std::replace(parameters.begin(), parameters.end(), ' ', '\n');
    const Record large = intentFor(parameters);
    ASSERT_EQ(outcomeOf(large), "ok");
    const auto text = large.toJson();
    ASSERT_TRUE(text);
    EXPECT_GT(text->size(), 2 * Record::kMaxParametersBytes - 100);
    const auto back = Record::fromJson(*text);
    ASSERT_TRUE(back) << back.error().description();
    EXPECT_EQ(*back, large);
}

TEST(PowerIntentRecordJson, EveryStateRoundTrips) {
    const std::vector<std::pair<Record::State, const char*>> states = {
        {Record::State::prepared, "prepared"},
        {Record::State::starting, "starting"},
        {Record::State::applied, "applied"},
        {Record::State::notStarted, "notStarted"},
        {Record::State::uncertain, "uncertain"},
    };
    for (size_t i = 0; i < states.size(); ++i) {
        const auto& [state, name] = states[i];
        EXPECT_EQ(static_cast<size_t>(state), i) << "declaration order";
        EXPECT_EQ(toString(state), name);
        Record r = intentFor(kThirtyMinutes);
        r.state = state;
        EXPECT_EQ(Json::parse(*r.toJson())["state"], name);
        auto back = Record::fromJson(*r.toJson());
        ASSERT_TRUE(back) << back.error().description();
        EXPECT_EQ(back->state, state);
    }
}

TEST(PowerIntentRecordJson, UnreadableRecords) {
    const Json valid = Json::parse(*intentFor(kThirtyMinutes).toJson());
    struct Case {
        std::string name;
        std::function<void(Json&)> change;
    };
    std::vector<Case> cases;
    for (const char* key : {"schemaVersion", "id", "binding", "executionId", "attempt", "deviceEpoch", "claimId",
                            "sourceLeaseGeneration", "sourceClaimRevision", "runtimeInstance", "generation",
                            "createdAt", "createdUptime", "parametersJson", "settings", "state"}) {
        cases.push_back({std::string("missing ") + key, [key](Json& j) { j.erase(key); }});
    }
    for (const char* key : {"enabled", "clamshell", "preventDisplaySleep", "dimWhenIdle", "dimIdleThresholdSeconds"}) {
        cases.push_back({std::string("missing settings.") + key, [key](Json& j) { j["settings"].erase(key); }});
    }
    const std::vector<Case> others = {
        {"missing binding.action", [](Json& j) { j["binding"].erase("action"); }},
        {"attempt as text", [](Json& j) { j["attempt"] = "1"; }},
        {"created at as a fraction", [](Json& j) { j["createdAt"] = 1.5; }},
        {"uptime as text", [](Json& j) { j["createdUptime"] = "5000.25"; }},
        {"deadline as text", [](Json& j) { j["deadlineUptime"] = "6800.25"; }},
        {"enabled as text", [](Json& j) { j["settings"]["enabled"] = "true"; }},
        {"duration as text", [](Json& j) { j["settings"]["durationMinutes"] = "30"; }},
        {"state as a number", [](Json& j) { j["state"] = 0; }},
        {"unknown state", [](Json& j) { j["state"] = "done"; }},
        {"state in another case", [](Json& j) { j["state"] = "Applied"; }},
        {"id not a UUID", [](Json& j) { j["id"] = "intent-1"; }},
        {"runtime not a UUID", [](Json& j) { j["runtimeInstance"] = ""; }},
        {"previous not a UUID", [](Json& j) { j["previousEffectiveId"] = "previous"; }},
        {"previous as a number", [](Json& j) { j["previousEffectiveId"] = 7; }},
        {"parameters as an object", [](Json& j) { j["parametersJson"] = {{"enabled", true}}; }},
    };
    cases.insert(cases.end(), others.begin(), others.end());
    for (const auto& c : cases) {
        Json j = valid;
        c.change(j);
        EXPECT_FALSE(Record::fromJson(j.dump())) << c.name;
    }
    EXPECT_FALSE(Record::fromJson("[]"));
    EXPECT_FALSE(Record::fromJson(""));
}

// ---- Resource owner ----


TEST(PowerResourceOwner, Validation) {
    struct Case {
        const char* name;
        Owner owner;
        bool valid;
    };
    const auto with = [](Owner o, const std::function<void(Owner&)>& change) {
        change(o);
        return o;
    };
    const std::vector<Case> cases = {
        {"human", humanOwner(), true},
        {"native", nativeOwner(), true},
        {"native without intent", with(nativeOwner(), [](Owner& o) { o.intentId.reset(); }), false},
        {"human with intent", with(humanOwner(), [](Owner& o) { o.intentId = kOtherIntentId; }), false},
        {"generation 0", with(humanOwner(), [](Owner& o) { o.generation = 0; }), false},
        {"generation 2^53-1", with(humanOwner(), [](Owner& o) { o.generation = kMaxSafe; }), true},
        {"generation 2^53", with(humanOwner(), [](Owner& o) { o.generation = kMaxSafe + 1; }), false},
        {"empty device", with(humanOwner(), [](Owner& o) { o.deviceId.clear(); }), false},
        {"device of 256 bytes", with(humanOwner(), [](Owner& o) { o.deviceId = std::string(256, 'd'); }), true},
        {"device of 257 bytes", with(humanOwner(), [](Owner& o) { o.deviceId = std::string(257, 'd'); }), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(powerError([&] { c.owner.validate(); }),
                  c.valid ? std::nullopt : std::optional(NativePowerIntentError::invalid))
            << c.name;
        // An owner that does not validate names no assertion either.
        EXPECT_EQ(powerError([&] { c.owner.assertionName("idle", kRuntimeId); }),
                  c.valid ? std::nullopt : std::optional(NativePowerIntentError::invalid))
            << c.name;
    }
}

TEST(PowerResourceOwner, AssertionName) {
    const std::string nonce = "c3d4e5f6-a7b8-4c9d-8e0f-112233445566";
    EXPECT_EQ(humanOwner().assertionName("idle", nonce),
              std::string("Vantorel:power:") + kIntentId + ":7:C3D4E5F6-A7B8-4C9D-8E0F-112233445566:idle");
    EXPECT_EQ(nativeOwner().assertionName("display", nonce),
              std::string("Vantorel:power:") + kIntentId + ":7:C3D4E5F6-A7B8-4C9D-8E0F-112233445566:display");

    Owner largest = humanOwner();
    largest.generation = kMaxSafe;
    EXPECT_EQ(largest.assertionName(std::string(24, 'z'), nonce).size(), 130u);

    struct Case {
        std::string purpose;
        bool valid;
    };
    const std::vector<Case> purposes = {
        {"system", true},       {"KeepAwake", true},         {std::string(24, 'a'), true},
        {"", false},            {std::string(25, 'a'), false}, {"idle1", false},
        {"id le", false},       {"idle ", false},            {"idle:", false},
        {"dim-idle", false},    {"id\xC3\xA9", false},       {std::string("id\0le", 5), false},
    };
    for (const auto& c : purposes) {
        EXPECT_EQ(powerError([&] { humanOwner().assertionName(c.purpose, nonce); }),
                  c.valid ? std::nullopt : std::optional(NativePowerIntentError::invalid))
            << "purpose \"" << c.purpose << "\"";
    }
}

TEST(PowerResourceOwner, JsonRoundTrip) {
    for (const Owner& owner : {humanOwner(), nativeOwner()}) {
        const auto text = owner.toJson();
        ASSERT_TRUE(text);
        const Json written = Json::parse(*text);
        EXPECT_EQ(written["kind"], owner.kind == Owner::Kind::human ? "human" : "native");
        EXPECT_EQ(written.contains("intentId"), owner.intentId.has_value());
        auto back = Owner::fromJson(*text);
        ASSERT_TRUE(back) << back.error().description();
        EXPECT_EQ(*back, owner);
    }
    EXPECT_EQ(toString(Owner::Kind::native), "native");
    EXPECT_EQ(toString(Owner::Kind::human), "human");

    Json lowered = Json::parse(*nativeOwner().toJson());
    lowered["id"] = "6f1c2e4a-3b5d-4e7f-8a9b-0c1d2e3f4a5b";
    lowered["intentId"] = "0d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";
    lowered["unknown"] = 1;
    const auto back = Owner::fromJson(lowered.dump());
    ASSERT_TRUE(back) << back.error().description();
    EXPECT_EQ(*back, nativeOwner());

    const Json valid = Json::parse(*nativeOwner().toJson());
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> unreadable = {
        {"missing id", [](Json& j) { j.erase("id"); }},
        {"missing kind", [](Json& j) { j.erase("kind"); }},
        {"missing device", [](Json& j) { j.erase("deviceId"); }},
        {"unknown kind", [](Json& j) { j["kind"] = "robot"; }},
        {"kind in upper case", [](Json& j) { j["kind"] = "Native"; }},
        {"generation as text", [](Json& j) { j["generation"] = "7"; }},
        {"runtime not a UUID", [](Json& j) { j["runtime"] = "run"; }},
        {"intent not a UUID", [](Json& j) { j["intentId"] = "intent"; }},
    };
    for (const auto& [name, change] : unreadable) {
        Json j = valid;
        change(j);
        EXPECT_FALSE(Owner::fromJson(j.dump())) << name;
    }
}

// ---- Cancellation reasons ----

TEST(PowerCancellationReason, RawValuesRoundTrip) {
    const std::vector<const char*> names = {"ownerStopped",  "connectionWithdrawn", "humanTakeover",
                                            "expired",       "clockInvalid",        "effectUncertain",
                                            "deviceDisconnected"};
    for (size_t i = 0; i < names.size(); ++i) {
        const auto reason = static_cast<NativePowerCancellationReason>(i);
        EXPECT_EQ(toString(reason), names[i]);
        EXPECT_EQ(nativePowerCancellationReasonFromString(names[i]), reason);
    }
    for (const char* unknown : {"", "OwnerStopped", "expired ", "cancelled", "7"}) {
        EXPECT_EQ(nativePowerCancellationReasonFromString(unknown), std::nullopt) << unknown;
    }
}

}  // namespace
}  // namespace vantorel::authority
