#include "authority/capability_lease_records.h"

#include <nlohmann/json.hpp>

#include "authority/authority_errors.h"
#include "authority/record_json.h"

namespace vantorel::authority {

using nlohmann::json;
using namespace record_json;

CapabilityLeaseInstall CapabilityLeaseInstall::fromJson(const json& input) {
    const json& o = objectValue(input, "install");
    CapabilityLeaseInstall r;
    r.claimId = stringMember(o, "claimId");
    r.accountId = stringMember(o, "accountId");
    r.deviceId = stringMember(o, "deviceId");
    r.deviceEpoch = stringMember(o, "deviceEpoch");
    r.authorizationRevision = stringMember(o, "authorizationRevision");
    r.holder = stringMember(o, "holder");
    r.actor = stringMember(o, "actor");
    r.revision = integerMember(o, "revision");
    r.tokenHash = stringMember(o, "tokenHash");
    const json& actions = member(o, "actions");
    if (!actions.is_array()) throw RecordDecodingError("member \"actions\" is not an array");
    for (const json& a : actions) {
        if (!a.is_string()) throw RecordDecodingError("an action is not a string");
        r.actions.push_back(a.get<std::string>());
    }
    r.operationId = optionalStringMember(o, "operationId");
    r.parametersHash = optionalStringMember(o, "parametersHash");
    const json& leases = member(o, "leases");
    if (!leases.is_array()) throw RecordDecodingError("member \"leases\" is not an array");
    for (const json& entry : leases) {
        const json& l = objectValue(entry, "lease");
        Lease lease;
        lease.resource = stringMember(l, "resource");
        lease.owner = stringMember(l, "owner");
        lease.generation = integerMember(l, "generation");
        lease.expires = integerMember(l, "expires");
        r.leases.push_back(std::move(lease));
    }
    r.reviewedPowerStop = optionalStringMember(o, "reviewedPowerStop");
    return r;
}

json CapabilityLeaseInstall::toJson() const {
    json leaseArray = json::array();
    for (const Lease& l : leases) {
        leaseArray.push_back(
            json{{"resource", l.resource}, {"owner", l.owner}, {"generation", l.generation}, {"expires", l.expires}});
    }
    json out{{"claimId", claimId},
             {"accountId", accountId},
             {"deviceId", deviceId},
             {"deviceEpoch", deviceEpoch},
             {"authorizationRevision", authorizationRevision},
             {"holder", holder},
             {"actor", actor},
             {"revision", revision},
             {"tokenHash", tokenHash},
             {"actions", actions},
             {"operationId", nullable(operationId)},
             {"parametersHash", nullable(parametersHash)},
             {"leases", std::move(leaseArray)}};
    if (reviewedPowerStop) out["reviewedPowerStop"] = *reviewedPowerStop;
    return out;
}

Watermark Watermark::fromJson(const json& input) {
    const json& o = objectValue(input, "watermark");
    return Watermark{integerMember(o, "generation"), stringMember(o, "claimId"), integerMember(o, "revision")};
}

json Watermark::toJson() const { return json{{"generation", generation}, {"claimId", claimId}, {"revision", revision}}; }

}  // namespace vantorel::authority
