#include "authority/capability_lease_records.h"

#include "core/record.h"
#include "core/strict_json.h"

namespace vantorel::authority {

// Fields in byte order of their names: the order these records have always been written in.
using Lease = CapabilityLeaseInstall::Lease;
VT_RECORD_TABLE_WITH(Lease, core::IntegerPolicy::integralFloat,  //
                     VT_FIELD(Lease, expires), VT_FIELD(Lease, generation), VT_FIELD(Lease, owner),
                     VT_FIELD(Lease, resource))

VT_RECORD_TABLE_WITH(CapabilityLeaseInstall, core::IntegerPolicy::integralFloat,
                     VT_FIELD(CapabilityLeaseInstall, accountId), VT_FIELD(CapabilityLeaseInstall, actions),
                     VT_FIELD(CapabilityLeaseInstall, actor), VT_FIELD(CapabilityLeaseInstall, authorizationRevision),
                     VT_FIELD(CapabilityLeaseInstall, claimId), VT_FIELD(CapabilityLeaseInstall, deviceEpoch),
                     VT_FIELD(CapabilityLeaseInstall, deviceId), VT_FIELD(CapabilityLeaseInstall, holder),
                     VT_FIELD(CapabilityLeaseInstall, leases),
                     VT_FIELD(CapabilityLeaseInstall, operationId).writeNullWhenAbsent(),
                     VT_FIELD(CapabilityLeaseInstall, parametersHash).writeNullWhenAbsent(),
                     VT_FIELD(CapabilityLeaseInstall, reviewedPowerStop), VT_FIELD(CapabilityLeaseInstall, revision),
                     VT_FIELD(CapabilityLeaseInstall, tokenHash))

VT_RECORD_TABLE_WITH(Watermark, core::IntegerPolicy::integralFloat,  //
                     VT_FIELD(Watermark, claimId), VT_FIELD(Watermark, generation), VT_FIELD(Watermark, revision))

core::Expected<CapabilityLeaseInstall, core::DecodeError> CapabilityLeaseInstall::fromJson(
    const core::json::Value& value) {
    return core::decodeRecord<CapabilityLeaseInstall>(value);
}

core::Expected<CapabilityLeaseInstall, core::DecodeError> CapabilityLeaseInstall::fromJson(std::string_view text) {
    return core::decodeRecordText<CapabilityLeaseInstall>(text, core::NativeRemoteInput::kLimits);
}

std::optional<std::string> CapabilityLeaseInstall::toJson() const { return core::encodeRecord(*this); }

core::Expected<Watermark, core::DecodeError> Watermark::fromJson(const core::json::Value& value) {
    return core::decodeRecord<Watermark>(value);
}

core::Expected<Watermark, core::DecodeError> Watermark::fromJson(std::string_view text) {
    return core::decodeRecordText<Watermark>(text, core::NativeRemoteInput::kLimits);
}

std::optional<std::string> Watermark::toJson() const { return core::encodeRecord(*this); }

}  // namespace vantorel::authority
