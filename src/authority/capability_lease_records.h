#pragma once
// The records of the lease side: the install the control plane sends and the authority keeps,
// the per-resource fencing mark, and a protected command as the authority verifies it.
//
// The JSON forms are declared once, in field tables (capability_lease_records.cpp). Their members
// are written in byte order of their names, the order the stored and hashed forms have always
// had; integers read as exact 64-bit integers or as integral floats within ±2^53.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decode_error.h"
#include "core/expected.h"
#include "core/record_decl.h"

namespace vantorel::core::json {
class Value;
}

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
    // optional ones absent, null or strings; other members are ignored.
    static core::Expected<CapabilityLeaseInstall, core::DecodeError> fromJson(const core::json::Value& value);
    // The same from text, through the strict reader with the remote-input limits (64 KiB, no
    // member name twice).
    static core::Expected<CapabilityLeaseInstall, core::DecodeError> fromJson(std::string_view text);
    // Every member; absent "operationId"/"parametersHash" as null, absent "reviewedPowerStop" left
    // out. None when a text is not UTF-8.
    std::optional<std::string> toJson() const;

    bool operator==(const CapabilityLeaseInstall&) const = default;
};

VT_RECORD(CapabilityLeaseInstall::Lease);
VT_RECORD(CapabilityLeaseInstall);

// The durable fencing mark of one resource.
struct Watermark {
    int64_t generation = 0;
    std::string claimId;
    int64_t revision = 0;

    static core::Expected<Watermark, core::DecodeError> fromJson(const core::json::Value& value);
    static core::Expected<Watermark, core::DecodeError> fromJson(std::string_view text);
    std::optional<std::string> toJson() const;

    bool operator==(const Watermark&) const = default;
};

VT_RECORD(Watermark);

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
