// Supervised job records: validation against the submitting operation, and the JSON form.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "authority/authority_errors.h"
#include "core/digest.h"
#include "core/json.h"
#include "core/record.h"
#include "operations/native_supervised_job_record.h"
#include "operations/native_typed_operation_ref.h"

namespace vantorel::operations {
namespace {

using Status = NativeSupervisedJobRecord::Status;
using authority::NativeOperationError;

constexpr const char* kOperationId = "0b5e4c2a-8f1d-4c3e-9a7b-123456789abc";
constexpr const char* kUpperOperationId = "0B5E4C2A-8F1D-4C3E-9A7B-123456789ABC";
constexpr const char* kParameters = R"({"delayMinutes":15,"hint":"Check the build","appName":"Xcode"})";
constexpr std::int64_t kMaxSafe = 9'007'199'254'740'991;

NativeSupervisedJobRecord scheduledJob() {
    NativeSupervisedJobRecord r;
    r.id = kUpperOperationId;
    r.binding = {kOperationId, "acct/1", "dev-1", "agent", "holder-1", "jobs:submit",
                 "IoEpmFNwVSYKeNTs_GzWrgFpL1o0heQYSlgZwm4ts_0"};
    r.parametersJson = kParameters;
    r.delayMinutes = 15;
    r.hint = "Check the build";
    r.appName = "Xcode";
    r.createdAt = 1'000;
    r.firesAt = 901'000;
    return r;
}

NativeSupervisedJobRecord cancelledJob() {
    NativeSupervisedJobRecord r = scheduledJob();
    r.status = Status::cancelled;
    r.cancelledAt = 2'000;
    r.cancelledBy = "owner";
    return r;
}

// Replaces the parameters and rehashes them into the binding.
void setParameters(NativeSupervisedJobRecord& r, const std::string& text) {
    r.parametersJson = text;
    r.binding.parametersHash = core::sha256Base64Url(text);
}

enum class Outcome { valid, invalidBinding, invalidRecord, decodeError };

std::ostream& operator<<(std::ostream& out, Outcome outcome) {
    constexpr const char* kNames[] = {"valid", "invalidBinding", "invalidRecord", "decodeError"};
    return out << kNames[static_cast<int>(outcome)];
}

Outcome validation(const NativeSupervisedJobRecord& r) {
    try {
        r.validate();
    } catch (const authority::NativeOperationFailure& e) {
        return e.error() == NativeOperationError::invalidBinding ? Outcome::invalidBinding : Outcome::invalidRecord;
    } catch (const core::NativeFailure<NativeParametersError>&) {
        return Outcome::decodeError;
    }
    return Outcome::valid;
}

struct ValidationCase {
    const char* label;
    NativeSupervisedJobRecord (*start)();
    std::function<void(NativeSupervisedJobRecord&)> change;
    Outcome outcome;
};

TEST(SupervisedJobValidation, RulesInOrder) {
    const ValidationCase cases[] = {
        {"scheduled as built", scheduledJob, [](auto&) {}, Outcome::valid},
        {"cancelled by owner", cancelledJob, [](auto&) {}, Outcome::valid},
        {"id in lower case", scheduledJob, [](auto& r) { r.id = kOperationId; }, Outcome::valid},
        {"binding invalid", scheduledJob, [](auto& r) { r.binding.actor = "robot"; }, Outcome::invalidBinding},
        {"binding invalid wins over schema", scheduledJob,
         [](auto& r) {
             r.binding.operationId = kUpperOperationId;
             r.schemaVersion = 2;
         },
         Outcome::invalidBinding},
        {"schema version 2", scheduledJob, [](auto& r) { r.schemaVersion = 2; }, Outcome::invalidRecord},
        {"cancel action", scheduledJob, [](auto& r) { r.binding.action = "jobs:cancel"; }, Outcome::invalidRecord},
        {"id of another operation", scheduledJob, [](auto& r) { r.id = "0B5E4C2A-8F1D-4C3E-9A7B-123456789ABD"; },
         Outcome::invalidRecord},
        {"id not a UUID", scheduledJob, [](auto& r) { r.id = "job-1"; }, Outcome::invalidRecord},
        {"parameters differ in whitespace", scheduledJob,
         [](auto& r) { r.parametersJson = R"({"delayMinutes":15, "hint":"Check the build","appName":"Xcode"})"; },
         Outcome::invalidRecord},
        {"parameters differ in key order", scheduledJob,
         [](auto& r) { r.parametersJson = R"({"hint":"Check the build","delayMinutes":15,"appName":"Xcode"})"; },
         Outcome::invalidRecord},
        {"parameters refused by the decoder", scheduledJob, [](auto& r) { setParameters(r, R"({"hint":"x"})"); },
         Outcome::decodeError},
        {"hint differs from parameters", scheduledJob, [](auto& r) { r.hint = "Check the tests"; },
         Outcome::invalidRecord},
        {"delay differs from parameters", scheduledJob,
         [](auto& r) {
             r.delayMinutes = 16;
             r.firesAt = 961'000;
         },
         Outcome::invalidRecord},
        {"app dropped", scheduledJob, [](auto& r) { r.appName.reset(); }, Outcome::invalidRecord},
        {"app absent on both sides", scheduledJob,
         [](auto& r) {
             setParameters(r, R"({"delayMinutes":15,"hint":"Check the build"})");
             r.appName.reset();
         },
         Outcome::valid},
        {"app invented", scheduledJob,
         [](auto& r) { setParameters(r, R"({"delayMinutes":15,"hint":"Check the build"})"); }, Outcome::invalidRecord},
        {"createdAt 0", scheduledJob,
         [](auto& r) {
             r.createdAt = 0;
             r.firesAt = 900'000;
         },
         Outcome::invalidRecord},
        {"createdAt at its bound", scheduledJob,
         [](auto& r) {
             setParameters(r, R"({"delayMinutes":60,"hint":"Check the build","appName":"Xcode"})");
             r.delayMinutes = 60;
             r.createdAt = NativeSupervisedJobRecord::kMaxCreatedAt;
             r.firesAt = kMaxSafe;
         },
         Outcome::valid},
        {"createdAt past its bound", scheduledJob,
         [](auto& r) {
             r.createdAt = NativeSupervisedJobRecord::kMaxCreatedAt + 1;
             r.firesAt = r.createdAt + 900'000;
         },
         Outcome::invalidRecord},
        {"firesAt one late", scheduledJob, [](auto& r) { r.firesAt = 901'001; }, Outcome::invalidRecord},
        {"firesAt as createdAt", scheduledJob, [](auto& r) { r.firesAt = 1'000; }, Outcome::invalidRecord},
        {"delay below the schema's", scheduledJob,
         [](auto& r) {
             setParameters(r, R"({"delayMinutes":4,"hint":"Check the build","appName":"Xcode"})");
             r.delayMinutes = 4;
             r.firesAt = 241'000;
         },
         Outcome::decodeError},
        {"delay written as 15.0", scheduledJob,
         [](auto& r) { setParameters(r, R"({"delayMinutes":15.0,"hint":"Check the build","appName":"Xcode"})"); },
         Outcome::valid},
        {"scheduled with cancelledAt", scheduledJob, [](auto& r) { r.cancelledAt = 2'000; }, Outcome::invalidRecord},
        {"scheduled with cancelledBy", scheduledJob, [](auto& r) { r.cancelledBy = "owner"; }, Outcome::invalidRecord},
        {"cancelled without cancelledBy", cancelledJob, [](auto& r) { r.cancelledBy.reset(); }, Outcome::invalidRecord},
        {"cancelled without cancelledAt", cancelledJob, [](auto& r) { r.cancelledAt.reset(); }, Outcome::invalidRecord},
        {"cancelled by Owner", cancelledJob, [](auto& r) { r.cancelledBy = "Owner"; }, Outcome::invalidRecord},
        {"cancelled by an upper-case UUID", cancelledJob,
         [](auto& r) { r.cancelledBy = "7D9F1C2B-3A4E-4F5D-9B6C-8E7F6A5B4C3D"; }, Outcome::valid},
        {"cancelled by a lower-case UUID", cancelledJob,
         [](auto& r) { r.cancelledBy = "7d9f1c2b-3a4e-4f5d-9b6c-8e7f6a5b4c3d"; }, Outcome::valid},
        {"cancelled by other text", cancelledJob, [](auto& r) { r.cancelledBy = "agent"; }, Outcome::invalidRecord},
        {"cancelled before created", cancelledJob, [](auto& r) { r.cancelledAt = 999; }, Outcome::invalidRecord},
        {"cancelled as created", cancelledJob, [](auto& r) { r.cancelledAt = 1'000; }, Outcome::valid},
        {"cancelled at the last safe millisecond", cancelledJob, [](auto& r) { r.cancelledAt = kMaxSafe; },
         Outcome::valid},
        {"cancelled past the last safe millisecond", cancelledJob, [](auto& r) { r.cancelledAt = kMaxSafe + 1; },
         Outcome::invalidRecord},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        NativeSupervisedJobRecord r = c.start();
        c.change(r);
        EXPECT_EQ(validation(r), c.outcome);
    }
}

constexpr const char* kScheduledJson =
    R"({"schemaVersion":1,"id":"0B5E4C2A-8F1D-4C3E-9A7B-123456789ABC",)"
    R"("binding":{"accountId":"acct/1","action":"jobs:submit","actor":"agent","deviceId":"dev-1",)"
    R"("holder":"holder-1","operationId":"0b5e4c2a-8f1d-4c3e-9a7b-123456789abc",)"
    R"("parametersHash":"IoEpmFNwVSYKeNTs_GzWrgFpL1o0heQYSlgZwm4ts_0"},)"
    R"("parametersJson":"{\"delayMinutes\":15,\"hint\":\"Check the build\",\"appName\":\"Xcode\"}",)"
    R"("delayMinutes":15,"hint":"Check the build","appName":"Xcode","createdAt":1000,"firesAt":901000,)"
    R"("status":"scheduled"})";

TEST(SupervisedJobJson, GoldenFormInDeclarationOrder) {
    NativeSupervisedJobRecord lower = scheduledJob();
    lower.id = kOperationId;  // written upper case whatever it holds
    EXPECT_EQ(lower.toJson(), std::optional<std::string>(kScheduledJson));
    EXPECT_EQ(core::encodeRecord(scheduledJob()), std::optional<std::string>(kScheduledJson));

    NativeSupervisedJobRecord cancelled = cancelledJob();
    cancelled.appName.reset();
    const auto text = cancelled.toJson();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find(R"("appName")"), std::string::npos);
    EXPECT_NE(text->find(R"("hint":"Check the build","createdAt":1000,"firesAt":901000,)"
                         R"("status":"cancelled","cancelledAt":2000,"cancelledBy":"owner"})"),
              std::string::npos);

    NativeSupervisedJobRecord broken = scheduledJob();
    broken.hint = std::string("\xff");
    EXPECT_FALSE(broken.toJson());
}

TEST(SupervisedJobJson, ReDecodingKeepsRecordAndDigest) {
    for (const auto& original : {scheduledJob(), cancelledJob()}) {
        const auto text = original.toJson();
        ASSERT_TRUE(text);
        const auto decoded = NativeSupervisedJobRecord::fromJson(*text);
        ASSERT_TRUE(decoded) << decoded.error().description();
        EXPECT_EQ(*decoded, original);
        EXPECT_EQ(validation(*decoded), Outcome::valid);
        const auto again = decoded->toJson();
        ASSERT_TRUE(again);
        EXPECT_EQ(core::sha256Hex(*again), core::sha256Hex(*text));
    }
}

TEST(SupervisedJobJson, ReadsEitherCaseOfIdAndHoldsItUpper) {
    std::string text = kScheduledJson;
    text.replace(text.find(kUpperOperationId), 36, kOperationId);
    const auto decoded = NativeSupervisedJobRecord::fromJson(text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->id, kUpperOperationId);
    EXPECT_EQ(decoded->toJson(), std::optional<std::string>(kScheduledJson));
    // Equality treats the id as a UUID.
    NativeSupervisedJobRecord lower = *decoded;
    lower.id = kOperationId;
    EXPECT_EQ(lower, *decoded);
    lower.id = "0B5E4C2A-8F1D-4C3E-9A7B-123456789ABD";
    EXPECT_NE(lower, *decoded);
}

TEST(SupervisedJobJson, RefusesMalformedRecords) {
    auto replaced = [](std::string_view from, std::string_view to) {
        std::string text = kScheduledJson;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        const char* label;
        std::string text;
        const char* path;
    };
    const Case cases[] = {
        {"id not a UUID", replaced(kUpperOperationId, "job-1"), "id"},
        {"firesAt missing", replaced(R"(,"firesAt":901000)", ""), "firesAt"},
        {"createdAt fractional", replaced(R"("createdAt":1000)", R"("createdAt":1000.5)"), "createdAt"},
        {"status unknown", replaced(R"("status":"scheduled")", R"("status":"done")"), "status"},
        {"status upper case", replaced(R"("status":"scheduled")", R"("status":"Scheduled")"), "status"},
        {"binding member missing", replaced(R"("holder":"holder-1",)", ""), "binding.holder"},
        {"hint not text", replaced(R"("hint":"Check the build")", R"("hint":7)"), "hint"},
        {"cancelledAt not an integer", replaced(R"("status":"scheduled")", R"("status":"scheduled","cancelledAt":"x")"),
         "cancelledAt"},
        {"not JSON", "{", ""},
        {"oversize", std::string(kScheduledJson).insert(1, std::string(16'384, ' ')), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto decoded = NativeSupervisedJobRecord::fromJson(c.text);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().path, c.path);
    }
    // Optional members may be missing or null.
    EXPECT_TRUE(NativeSupervisedJobRecord::fromJson(replaced(R"("appName":"Xcode",)", "")));
    EXPECT_TRUE(NativeSupervisedJobRecord::fromJson(replaced(R"("appName":"Xcode")", R"("appName":null)")));
}

TEST(SupervisedJobPage, RoundTripsThroughItsTable) {
    NativeSupervisedJobPage page{{scheduledJob(), cancelledJob()}, true};
    const auto text = core::encodeRecord(page);
    ASSERT_TRUE(text);
    const auto decoded = core::decodeRecordText<NativeSupervisedJobPage>(*text, {});
    ASSERT_TRUE(decoded) << decoded.error().description();
    EXPECT_EQ(*decoded, page);
    EXPECT_EQ(toString(Status::cancelled), "cancelled");
    EXPECT_EQ(parseJobStatus("scheduled"), Status::scheduled);
    EXPECT_FALSE(parseJobStatus("Scheduled"));
}

}  // namespace
}  // namespace vantorel::operations
