// The typed-operation receipt: validation, allowed outcomes and its JSON form.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "authority/authority_errors.h"
#include "authority/native_operation_receipt.h"
#include "core/record.h"
#include "lease_test_support.h"

namespace vantorel::authority {
namespace {

using nlohmann::json;
using S = NativeOperationState;
using E = NativeOperationEvidence;

constexpr int64_t kMax = 9'007'199'254'740'991;
constexpr const char* kReference = "5F0C3B1E-2D4A-4E6B-8C9D-0A1B2C3D4E5F";

NativeOperationReceipt validReceipt() {
    NativeOperationReceipt r;
    r.binding = NativeOperationBinding{"0b5e4c2a-8f1d-4c3e-9a7b-123456789abc",
                                       "acct/1",
                                       "dev-1",
                                       "agent",
                                       "holder-1",
                                       "jobs:submit",
                                       "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"};
    r.executionId = "7d9f1c2b-3a4e-4f5d-9b6c-8e7f6a5b4c3d";
    r.deviceEpoch = "3:0F6A1D55-4B6E-4C3B-9A8D-2F1E0C9B8A7D";
    r.attempt = 1;
    r.version = 2;
    r.state = S::succeeded;
    r.evidence = E::synchronousReturn;
    r.reference = kReference;
    r.createdAt = 1'765'000'000'000;
    r.updatedAt = 1'765'000'000'500;
    return r;
}

std::optional<NativeOperationError> receiptError(const NativeOperationReceipt& r) {
    try {
        r.validate();
    } catch (const NativeOperationFailure& e) {
        return e.error();
    }
    return std::nullopt;
}

TEST(OperationReceipt, ValidationRules) {
    const std::optional<NativeOperationError> ok;
    const auto invalid = NativeOperationError::invalidRecord;
    struct Case {
        const char* name;
        std::function<void(NativeOperationReceipt&)> change;
        std::optional<NativeOperationError> error;
    } cases[] = {
        {"as built", [](auto&) {}, ok},
        {"upper-case execution id", [](auto& r) { r.executionId = "7D9F1C2B-3A4E-4F5D-9B6C-8E7F6A5B4C3D"; }, ok},
        {"execution id not a UUID", [](auto& r) { r.executionId = "exec-1"; }, invalid},
        {"schema version 2", [](auto& r) { r.schemaVersion = 2; }, invalid},
        {"device epoch of 128 bytes", [](auto& r) { r.deviceEpoch = std::string(128, 'e'); }, ok},
        {"device epoch of 129 bytes", [](auto& r) { r.deviceEpoch = std::string(129, 'e'); }, invalid},
        {"empty device epoch", [](auto& r) { r.deviceEpoch.clear(); }, invalid},
        {"attempt 0", [](auto& r) { r.attempt = 0; }, invalid},
        {"version below attempt", [](auto& r) { r.attempt = 3; }, invalid},
        {"updated before created", [](auto& r) { r.updatedAt = r.createdAt - 1; }, invalid},
        {"updated equal to created", [](auto& r) { r.updatedAt = r.createdAt; }, ok},
        {"created 0", [](auto& r) { r.createdAt = 0; }, invalid},
        {"counters at 2^53 - 1",
         [](auto& r) {
             r.attempt = r.version = r.createdAt = r.updatedAt = kMax;
         },
         ok},
        {"version 2^53", [](auto& r) { r.version = kMax + 1; }, invalid},
        {"updated 2^53", [](auto& r) { r.updatedAt = kMax + 1; }, invalid},
        {"negative attempt", [](auto& r) { r.attempt = -1; }, invalid},
        {"reference not a UUID", [](auto& r) { r.reference = "job-1"; }, invalid},
        {"lower-case reference", [](auto& r) { r.reference = "5f0c3b1e-2d4a-4e6b-8c9d-0a1b2c3d4e5f"; }, ok},
        {"outcome not allowed", [](auto& r) { r.evidence = E::reserved; }, invalid},
        // The binding is judged first and keeps its own error.
        {"invalid binding besides a bad schema",
         [](auto& r) {
             r.binding.actor = "robot";
             r.schemaVersion = 7;
         },
         NativeOperationError::invalidBinding},
    };
    for (const auto& c : cases) {
        auto r = validReceipt();
        c.change(r);
        EXPECT_EQ(receiptError(r), c.error) << c.name;
    }
}

TEST(OperationReceipt, AllowedOutcomes) {
    // Every (state, evidence) pair that is allowed, and whether it may carry a reference.
    struct Allowed {
        S state;
        E evidence;
        bool reference;
    };
    const Allowed allowed[] = {
        {S::executing, E::reserved, false},          {S::accepted, E::synchronousReturn, true},
        {S::succeeded, E::synchronousReturn, true},  {S::succeeded, E::nativeCallback, true},
        {S::notStarted, E::authorityDenied, false},  {S::uncertain, E::effectFailure, true},
        {S::uncertain, E::interrupted, true},
    };
    int valid = 0;
    for (S state : {S::executing, S::accepted, S::succeeded, S::notStarted, S::uncertain}) {
        for (E evidence : {E::reserved, E::synchronousReturn, E::nativeCallback, E::authorityDenied, E::effectFailure,
                           E::interrupted}) {
            for (bool withReference : {false, true}) {
                bool expected = false;
                for (const auto& a : allowed) {
                    if (a.state == state && a.evidence == evidence && (a.reference || !withReference)) expected = true;
                }
                const std::optional<std::string> reference =
                    withReference ? std::optional<std::string>(kReference) : std::nullopt;
                EXPECT_EQ(NativeOperationReceipt::validOutcome(state, evidence, reference), expected)
                    << toString(state) << "/" << toString(evidence) << (withReference ? " with" : " without")
                    << " reference";
                auto r = validReceipt();
                r.state = state;
                r.evidence = evidence;
                r.reference = reference;
                EXPECT_EQ(receiptError(r), expected ? std::nullopt
                                                    : std::optional(NativeOperationError::invalidRecord))
                    << toString(state) << "/" << toString(evidence);
                valid += expected;
            }
        }
    }
    EXPECT_EQ(valid, 12);
}

// The receipt decoded from a fixture; a failed decoding fails the test.
NativeOperationReceipt decodedReceipt(const json& j) {
    auto receipt = NativeOperationReceipt::fromJson(j.dump());
    EXPECT_TRUE(receipt) << receipt.error().description();
    return receipt ? *receipt : NativeOperationReceipt{};
}

TEST(OperationReceipt, JsonFormAndRoundTrip) {
    auto r = validReceipt();
    const std::string text = *r.toJson();
    const json written = json::parse(text);
    // The written text is already the canonical form.
    EXPECT_EQ(core::encodeRecord(r, {.canonical = true}), text);
    EXPECT_EQ(text,
              R"({"attempt":1,"binding":{"accountId":"acct/1","action":"jobs:submit","actor":"agent",)"
              R"("deviceId":"dev-1","holder":"holder-1","operationId":"0b5e4c2a-8f1d-4c3e-9a7b-123456789abc",)"
              R"("parametersHash":"47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"},"createdAt":1765000000000,)"
              R"("deviceEpoch":"3:0F6A1D55-4B6E-4C3B-9A8D-2F1E0C9B8A7D","evidence":"synchronousReturn",)"
              R"("executionId":"7d9f1c2b-3a4e-4f5d-9b6c-8e7f6a5b4c3d","reference":")" +
                  std::string(kReference) +
                  R"(","schemaVersion":1,"state":"succeeded","updatedAt":1765000000500,"version":2})");
    EXPECT_EQ(decodedReceipt(written), r);

    // Without a reference: the member is still written, as null; missing and null read alike.
    r.reference.reset();
    EXPECT_TRUE(json::parse(*r.toJson()).at("reference").is_null());
    json missing = json::parse(*r.toJson());
    missing.erase("reference");
    EXPECT_EQ(decodedReceipt(missing), r);
    EXPECT_EQ(NativeOperationReceipt::fromJson(*r.toJson()).value(), r);
    EXPECT_TRUE(json::parse(*decodedReceipt(missing).toJson()).at("reference").is_null());

    // Every case name is its JSON value.
    for (S state : {S::executing, S::accepted, S::succeeded, S::notStarted, S::uncertain}) {
        EXPECT_EQ(nativeOperationStateFromString(toString(state)), state);
    }
    for (E evidence : {E::reserved, E::synchronousReturn, E::nativeCallback, E::authorityDenied, E::effectFailure,
                       E::interrupted}) {
        EXPECT_EQ(nativeOperationEvidenceFromString(toString(evidence)), evidence);
    }
}

TEST(OperationReceipt, DecodingRefusesWrongShapes) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
    } cases[] = {
        {"unknown state", [](json& j) { j["state"] = "Succeeded"; }},
        {"unknown evidence", [](json& j) { j["evidence"] = "callback"; }},
        {"missing executionId", [](json& j) { j.erase("executionId"); }},
        {"missing updatedAt", [](json& j) { j.erase("updatedAt"); }},
        {"binding without holder", [](json& j) { j["binding"].erase("holder"); }},
        {"binding not an object", [](json& j) { j["binding"] = "x"; }},
        {"fractional attempt", [](json& j) { j["attempt"] = 1.5; }},
        {"attempt as text", [](json& j) { j["attempt"] = "1"; }},
        {"version beyond 64 bits", [](json& j) { j["version"] = json::parse("18446744073709551615"); }},
        {"reference a number", [](json& j) { j["reference"] = 7; }},
        {"state null", [](json& j) { j["state"] = nullptr; }},
    };
    for (const auto& c : cases) {
        json j = json::parse(*validReceipt().toJson());
        c.change(j);
        EXPECT_FALSE(NativeOperationReceipt::fromJson(j.dump())) << c.name;
    }
    EXPECT_FALSE(NativeOperationReceipt::fromJson(json::array().dump()));
    // Decoding does not validate: a record that reads is judged by validate().
    json j = json::parse(*validReceipt().toJson());
    j["schemaVersion"] = 2;
    EXPECT_EQ(receiptError(decodedReceipt(j)), NativeOperationError::invalidRecord);
    // An integral float within 2^53 reads as its integer, as it always has.
    j["schemaVersion"] = 1.0;
    j["createdAt"] = 1765000000000.0;
    EXPECT_EQ(decodedReceipt(j), validReceipt());
}

TEST(OperationReceipt, DecodingErrorsNameThePath) {
    json j = json::parse(*validReceipt().toJson());
    j["binding"].erase("holder");
    const auto missingHolder = NativeOperationReceipt::fromJson(j.dump());
    ASSERT_FALSE(missingHolder);
    EXPECT_EQ(missingHolder.error().description(), "binding.holder: missing required key");

    // A stored receipt with a member twice is refused, not read as either value.
    const std::string text = *validReceipt().toJson();
    const auto twice = NativeOperationReceipt::fromJson(R"({"state":"uncertain",)" + text.substr(1));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().problem, "refused");
}

}  // namespace
}  // namespace vantorel::authority
