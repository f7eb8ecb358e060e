#include "authority/capability_lease_records.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "authority/authority_errors.h"

namespace vantorel::authority {

namespace {

using nlohmann::json;

const json& member(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) throw RecordDecodingError(std::string("missing member \"") + key + "\"");
    return *it;
}

std::string stringMember(const json& object, const char* key) {
    const json& v = member(object, key);
    if (!v.is_string()) throw RecordDecodingError(std::string("member \"") + key + "\" is not a string");
    return v.get<std::string>();
}

// An exact 64-bit integer. A float is taken only when it has no fraction and lies where a
// double is exact, so no rounded value slips through.
int64_t integerMember(const json& object, const char* key) {
    const json& v = member(object, key);
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= 9007199254740992.0) {
            return static_cast<int64_t>(d);
        }
    }
    throw RecordDecodingError(std::string("member \"") + key + "\" is not a 64-bit integer");
}

std::optional<std::string> optionalStringMember(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw RecordDecodingError(std::string("member \"") + key + "\" is not a string");
    return it->get<std::string>();
}

const json& objectValue(const json& v, const char* what) {
    if (!v.is_object()) throw RecordDecodingError(std::string(what) + " is not an object");
    return v;
}

json nullable(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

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
