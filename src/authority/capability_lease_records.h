#pragma once
// The records of the lease side: the install the control plane sends and the authority keeps,
// the per-resource fencing mark, and a protected command as the authority verifies it.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::authority {

struct CapabilityLeaseInstall {
    struct Lease {
        // JSON text of [device identifier, resource name]; whitespace allowed.
        std::string resource;
        std::string owner;
        int64_t generation = 0;
        // Wall-clock end in milliseconds since 1970.
        int64_t expires = 0;

        bool operator==(const Lease&) const = default;
    };

    std::string claimId;
    std::string accountId;
    std::string deviceId;
    std::string deviceEpoch;
    std::string authorizationRevision;
    std::string holder;
    std::string actor;
    int64_t revision = 0;
    std::string tokenHash;
    std::vector<std::string> actions;
    std::optional<std::string> operationId;
    std::optional<std::string> parametersHash;
    std::vector<Lease> leases;
    std::optional<std::string> reviewedPowerStop;

    // Reads the payload form: the eleven required members with their JSON types, the three
    // optional ones absent, null or strings; other members are ignored. Integers must be exact
    // 64-bit integers. Throws RecordDecodingError.
    static CapabilityLeaseInstall fromJson(const nlohmann::json& json);
    // Every member; absent "operationId"/"parametersHash" as null, absent "reviewedPowerStop" left out.
    nlohmann::json toJson() const;

    bool operator==(const CapabilityLeaseInstall&) const = default;
};

// The durable fencing mark of one resource.
struct Watermark {
    int64_t generation = 0;
    std::string claimId;
    int64_t revision = 0;

    static Watermark fromJson(const nlohmann::json& json);
    nlohmann::json toJson() const;

    bool operator==(const Watermark&) const = default;
};

// A protected command in the form the authority checks against its installed claims.
struct CapabilityLeaseCommand {
    std::string claimId;
    int64_t revision = 0;
    // The bearer token in clear; never logged.
    std::string token;
    std::string holder;
    std::string action;
    std::optional<std::string> operationId;
    std::optional<std::string> parametersJson;
};

}  // namespace vantorel::authority
