#pragma once
// A five-minute supervised job of an agent holder, written into a lease store's journal as the
// typed job operation writes it.
#include <cstdint>
#include <string>

#include "../authority/persistence_testing.h"
#include "authority/capability_lease_authority.h"
#include "authority/capability_lease_persistence.h"
#include "authority/native_supervised_job_record.h"
#include "core/uuid.h"

namespace vantorel::testing {

// The job's id as the listing shows it. A "cancelled" job was cancelled by the owner a
// millisecond after it was made.
inline std::string insertFiveMinuteJob(authority::CapabilityLeasePersistence& store, const std::string& uid,
                                       const std::string& deviceId, const std::string& hint, std::int64_t createdAt,
                                       const std::string& status = "scheduled") {
    const std::string id = core::uuidLower();
    const std::string parameters = R"({"delayMinutes":5,"hint":")" + hint + R"("})";
    authority::NativeSupervisedJobRecord job;
    job.id = id;
    job.binding = {id,      uid,          deviceId, "agent", "holder-1", "jobs:submit",
                   authority::CapabilityLeaseAuthority::digest(parameters)};
    job.parametersJson = parameters;
    job.delayMinutes = 5;
    job.hint = hint;
    job.createdAt = createdAt;
    job.firesAt = createdAt + 5 * 60'000;
    if (status == "cancelled") {
        job.status = authority::NativeSupervisedJobRecord::Status::cancelled;
        job.cancelledAt = createdAt + 1;
        job.cancelledBy = "owner";
    }
    authority::CapabilityLeasePersistenceTesting::db(store).execute(
        "INSERT INTO native_supervised_jobs (scope, id, status, created_at, fires_at, value) VALUES (?, ?, ?, ?, ?, ?)",
        {store.scope(), core::canonicalUuidOr(id), status, job.createdAt, job.firesAt, *job.toJson()});
    return core::canonicalUuidOr(id);
}

}  // namespace vantorel::testing
