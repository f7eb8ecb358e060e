#pragma once
// A supervised job: the durable record of a "jobs:submit" operation, re-checked against the
// operation that created it whenever the journal saves, loads or prepares it. It lives with the
// authority store that keeps it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authority/native_operation_binding.h"
#include "core/decode_error.h"
#include "core/expected.h"
#include "core/record_decl.h"

namespace vantorel::core::json {
class Value;
}

namespace vantorel::authority {

struct NativeSupervisedJobRecord {
    enum class Status { scheduled, cancelled };

    static constexpr std::int64_t kSchemaVersion = 1;
    // 2^53 - 1 less the longest delay (60 minutes), so firesAt stays an exact JSON number.
    static constexpr std::int64_t kMaxCreatedAt = 9'007'199'251'140'991;
    static constexpr std::int64_t kMaxTimestamp = 9'007'199'254'740'991;
    static constexpr std::int64_t kMillisPerMinute = 60'000;
    // The journal stores the JSON form in a row of at most this many bytes.
    static constexpr std::size_t kMaxJsonBytes = 16'384;

    std::int64_t schemaVersion = kSchemaVersion;
    // UUID text; the JSON form writes it upper case.
    std::string id;
    NativeOperationBinding binding;
    std::string parametersJson;
    std::int64_t delayMinutes = 0;
    std::string hint;
    std::optional<std::string> appName;
    std::int64_t createdAt = 0;
    std::int64_t firesAt = 0;
    Status status = Status::scheduled;
    std::optional<std::int64_t> cancelledAt;
    std::optional<std::string> cancelledBy;

    // Throws the binding's NativeOperationFailure(invalidBinding), the parameters decoder's error
    // as core::NativeFailure<NativeParametersError>, or NativeOperationFailure(invalidRecord) on
    // the first other rule that fails.
    void validate() const;

    // Members in declaration order, the id upper case; none when a text is not UTF-8.
    std::optional<std::string> toJson() const;
    // The id must be UUID text of either case (held upper case after decoding); does not validate.
    static core::Expected<NativeSupervisedJobRecord, core::DecodeError> fromJson(const core::json::Value& value);
    // The same from text, through the strict reader, at most kMaxJsonBytes.
    static core::Expected<NativeSupervisedJobRecord, core::DecodeError> fromJson(std::string_view text);

    // Ids compare as UUIDs, whatever their letter case.
    bool operator==(const NativeSupervisedJobRecord& other) const;
};

VT_RECORD(NativeSupervisedJobRecord);

std::string_view toString(NativeSupervisedJobRecord::Status status);
std::optional<NativeSupervisedJobRecord::Status> parseJobStatus(std::string_view text);

// One listing of the journal's jobs; `truncated` when more exist than it holds.
struct NativeSupervisedJobPage {
    std::vector<NativeSupervisedJobRecord> records;
    bool truncated = false;

    bool operator==(const NativeSupervisedJobPage&) const = default;
};

VT_RECORD(NativeSupervisedJobPage);

}  // namespace vantorel::authority
