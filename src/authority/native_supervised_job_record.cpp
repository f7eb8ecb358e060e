#include "authority/native_supervised_job_record.h"

#include <algorithm>

#include "authority/authority_errors.h"
#include "core/digest.h"
#include "core/failure.h"
#include "core/record.h"
#include "core/uuid.h"
#include "protocol/native_typed_operation.h"

namespace vantorel::authority {

using protocol::NativeParametersError;
using protocol::NativeTypedOperation;

namespace {

using Record = NativeSupervisedJobRecord;

constexpr std::string_view kStatusNames[] = {"scheduled", "cancelled"};

[[noreturn]] void invalidJobRecord() {
    throw NativeOperationFailure(NativeOperationError::invalidRecord);
}


}  // namespace

VT_RECORD_TABLE(NativeSupervisedJobRecord, VT_FIELD(Record, schemaVersion), VT_FIELD(Record, id),
                VT_FIELD(Record, binding), VT_FIELD(Record, parametersJson), VT_FIELD(Record, delayMinutes),
                VT_FIELD(Record, hint), VT_FIELD(Record, appName), VT_FIELD(Record, createdAt),
                VT_FIELD(Record, firesAt), VT_FIELD(Record, status).wireNames(kStatusNames),
                VT_FIELD(Record, cancelledAt), VT_FIELD(Record, cancelledBy))

VT_RECORD_TABLE(NativeSupervisedJobPage, VT_FIELD(NativeSupervisedJobPage, records),
                VT_FIELD(NativeSupervisedJobPage, truncated))

std::string_view toString(NativeSupervisedJobRecord::Status status) {
    return kStatusNames[static_cast<std::size_t>(status)];
}

std::optional<NativeSupervisedJobRecord::Status> parseJobStatus(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kStatusNames); ++i) {
        if (kStatusNames[i] == text) return static_cast<NativeSupervisedJobRecord::Status>(i);
    }
    return std::nullopt;
}

void NativeSupervisedJobRecord::validate() const {
    binding.validate();
    if (schemaVersion != kSchemaVersion) invalidJobRecord();
    if (binding.action != "jobs:submit") invalidJobRecord();
    if (!core::sameUuid(id, binding.operationId)) invalidJobRecord();
    if (core::sha256Base64Url(parametersJson) != binding.parametersHash) invalidJobRecord();

    auto decoded = NativeTypedOperation::decode("jobs:submit", parametersJson);
    if (!decoded) throw core::NativeFailure<NativeParametersError>(decoded.error());
    const NativeTypedOperation expected{NativeTypedOperation::SubmitJob{delayMinutes, hint, appName}};
    if (*decoded != expected) invalidJobRecord();

    if (createdAt < 1 || createdAt > kMaxCreatedAt) invalidJobRecord();
    std::int64_t delayMillis = 0;
    std::int64_t expectedFiresAt = 0;
    if (__builtin_mul_overflow(delayMinutes, kMillisPerMinute, &delayMillis) ||
        __builtin_add_overflow(createdAt, delayMillis, &expectedFiresAt) || firesAt != expectedFiresAt) {
        invalidJobRecord();
    }

    switch (status) {
    case Status::scheduled:
        if (cancelledAt || cancelledBy) invalidJobRecord();
        break;
    case Status::cancelled:
        if (!cancelledAt || *cancelledAt < createdAt || *cancelledAt > kMaxTimestamp) invalidJobRecord();
        if (!cancelledBy || (*cancelledBy != "owner" && !core::isUuid(*cancelledBy))) invalidJobRecord();
        break;
    }
}

std::optional<std::string> NativeSupervisedJobRecord::toJson() const {
    NativeSupervisedJobRecord written = *this;
    written.id = core::canonicalUuidOr(id);
    return core::encodeRecord(written);
}

core::Expected<NativeSupervisedJobRecord, core::DecodeError> NativeSupervisedJobRecord::fromJson(
    const core::json::Value& value) {
    auto record = core::decodeRecord<NativeSupervisedJobRecord>(value);
    if (!record) return record;
    if (!core::canonicalizeUuid(record->id)) return core::unexpected(core::DecodeError{"id", "expected UUID"});
    return record;
}

core::Expected<NativeSupervisedJobRecord, core::DecodeError> NativeSupervisedJobRecord::fromJson(
    std::string_view text) {
    auto document = core::json::parseObject(text, core::json::Limits{kMaxJsonBytes, 8});
    if (!document) {
        return core::unexpected(core::DecodeError{
            "", document.error() == core::json::ParseFailure::malformed ? "not valid JSON" : "refused"});
    }
    return fromJson(document->root());
}

bool NativeSupervisedJobRecord::operator==(const NativeSupervisedJobRecord& other) const {
    const bool sameId = id == other.id || core::sameUuid(id, other.id);
    return sameId && schemaVersion == other.schemaVersion && binding == other.binding &&
           parametersJson == other.parametersJson && delayMinutes == other.delayMinutes && hint == other.hint &&
           appName == other.appName && createdAt == other.createdAt && firesAt == other.firesAt &&
           status == other.status && cancelledAt == other.cancelledAt && cancelledBy == other.cancelledBy;
}

}  // namespace vantorel::authority
