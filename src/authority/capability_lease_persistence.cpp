#include "authority/capability_lease_persistence.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "authority/authority_errors.h"
#include "core/fail.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/private_files.h"

namespace vantorel::authority {

namespace fs = std::filesystem;

namespace {

using core::fail;

[[noreturn]] void fileSystemError(const char* what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

void requireIdentifier(const std::string& id) {
    if (id.empty() || id.size() > CapabilityLeasePersistence::kMaxIdentifierBytes) {
        fail(CapabilityLeaseError::invalidAuthority);
    }
}

// The folder at the path (not following a last link), or none.
std::optional<core::FileIdentity> folderAt(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return core::FileIdentity{st.st_dev, st.st_ino};
}

// A refusal of ours (a link, a non-folder, someone else's folder) fails the store; anything else
// is the file system's and passes through as its error.
[[noreturn]] void folderFailure(core::FileError error, const fs::path& path, int err) {
    if (error == core::FileError::unsafe) fail(CapabilityLeaseError::persistenceFailed);
    fileSystemError("cannot open folder", path, err != 0 ? err : EIO);
}

// Opens the authority folder through a descriptor, so a name swapped later changes nothing. The
// folder and every missing folder above it are created private (0700).
core::UniqueFd openAuthorityFolder(const fs::path& directory) {
    errno = 0;
    auto folder = core::openPrivateFolder(directory);
    if (!folder) folderFailure(folder.error(), directory, errno);
    return std::move(*folder);
}

// Fails the migration when it left a foreign-key violation behind.
storage::DatabaseMigrator::Migration checked(std::function<void(storage::Database&)> step) {
    return [step = std::move(step)](storage::Database& db) {
        step(db);
        if (!db.query("PRAGMA foreign_key_check").empty()) {
            throw storage::DatabaseError(SQLITE_CONSTRAINT, "FOREIGN KEY constraint failed",
                                         SQLITE_CONSTRAINT_FOREIGNKEY);
        }
    };
}

}  // namespace

storage::DatabaseMigrator CapabilityLeasePersistence::migrator() {
    storage::DatabaseMigrator m;
    m.registerMigration("capability_authority_v1", checked([](storage::Database& db) {
        db.executeScript(R"sql(
CREATE TABLE capability_watermarks (
    scope TEXT NOT NULL,
    resource TEXT NOT NULL,
    generation INTEGER NOT NULL CHECK (generation > 0),
    claim_id TEXT NOT NULL,
    revision INTEGER NOT NULL CHECK (revision > 0),
    revoked INTEGER NOT NULL DEFAULT 0 CHECK (revoked IN (0, 1)),
    PRIMARY KEY (scope, resource)
))sql");
    }));
    m.registerMigration("capability_connection_sequence_v2", checked([](storage::Database& db) {
        db.executeScript(R"sql(
CREATE TABLE capability_connections (
    scope TEXT PRIMARY KEY NOT NULL,
    sequence INTEGER NOT NULL CHECK (sequence > 0),
    epoch TEXT NOT NULL
))sql");
    }));
    m.registerMigration("capability_connection_epoch_v3", checked([](storage::Database& db) {
        // Files made before the epoch text was kept gain the column.
        const auto columns = db.columnNames("capability_connections");
        if (std::find(columns.begin(), columns.end(), "epoch") == columns.end()) {
            db.executeScript("ALTER TABLE capability_connections ADD COLUMN epoch TEXT NOT NULL DEFAULT ''");
        }
    }));
    m.registerMigration("capability_active_device_epoch_v4", checked([](storage::Database& db) {
        db.executeScript(R"sql(
CREATE TABLE capability_active_device_epochs (
    device_key TEXT PRIMARY KEY NOT NULL,
    scope TEXT NOT NULL,
    sequence INTEGER NOT NULL CHECK (sequence > 0),
    epoch TEXT NOT NULL
))sql");
    }));
    m.registerMigration("native_operation_receipts_v5", checked([](storage::Database& db) {
        db.executeScript(R"sql(
CREATE TABLE native_operation_receipts (
    scope TEXT NOT NULL,
    operation_id TEXT NOT NULL,
    binding_digest TEXT NOT NULL,
    value TEXT NOT NULL,
    PRIMARY KEY (scope, operation_id)
))sql");
    }));
    m.registerMigration("capability_claim_revocations_v6", checked([](storage::Database& db) {
        db.executeScript(R"sql(
CREATE TABLE capability_claim_revocations (
    scope TEXT NOT NULL,
    claim_id TEXT NOT NULL,
    PRIMARY KEY (scope, claim_id)
);
INSERT OR IGNORE INTO capability_claim_revocations (scope, claim_id)
    SELECT scope, claim_id FROM capability_watermarks WHERE revoked = 1)sql");
    }));
    m.registerMigration("native_power_intents_v7", checked([](storage::Database& db) {
        db.executeScript(R"sql(
CREATE TABLE native_power_intents (
    id TEXT PRIMARY KEY NOT NULL,
    resource TEXT NOT NULL CHECK (resource = 'power'),
    scope TEXT NOT NULL,
    operation_id TEXT NOT NULL,
    execution_id TEXT NOT NULL,
    generation INTEGER NOT NULL CHECK (generation > 0),
    value TEXT NOT NULL,
    UNIQUE (resource, generation),
    UNIQUE (scope, operation_id, execution_id)
);
CREATE TABLE native_power_heads (
    resource TEXT PRIMARY KEY NOT NULL CHECK (resource = 'power'),
    generation INTEGER NOT NULL CHECK (generation > 0),
    latest_id TEXT NOT NULL REFERENCES native_power_intents(id),
    effective_id TEXT REFERENCES native_power_intents(id)
))sql");
    }));
    m.registerMigration("native_supervised_jobs_v8", checked([](storage::Database& db) {
        db.executeScript(R"sql(
CREATE TABLE native_supervised_jobs (
    scope TEXT NOT NULL,
    id TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('scheduled', 'cancelled')),
    created_at INTEGER NOT NULL,
    fires_at INTEGER NOT NULL,
    value TEXT NOT NULL,
    PRIMARY KEY (scope, id)
);
CREATE INDEX native_supervised_jobs_due ON native_supervised_jobs (scope, status, fires_at))sql");
    }));
    m.registerMigration("native_power_continuations_v9", checked([](storage::Database& db) {
        db.executeScript(R"sql(
CREATE TABLE native_power_cancellations (
    intent_id TEXT PRIMARY KEY NOT NULL,
    scope TEXT NOT NULL,
    reason TEXT NOT NULL
);
CREATE TABLE native_power_withdrawals (
    scope TEXT NOT NULL,
    holder TEXT NOT NULL,
    generation INTEGER NOT NULL CHECK (generation > 0),
    PRIMARY KEY (scope, holder)
))sql");
    }));
    m.registerMigration("native_power_operation_withdrawals_v10", checked([](storage::Database& db) {
        db.executeScript(R"sql(
CREATE TABLE native_power_operation_withdrawals (
    scope TEXT NOT NULL,
    operation_id TEXT NOT NULL,
    binding_digest TEXT NOT NULL,
    value TEXT NOT NULL,
    PRIMARY KEY (scope, operation_id)
))sql");
    }));
    // The connection sequence under which each claim was revoked, so that a full revocation
    // list can drop what earlier connections recorded (0: recorded before this column).
    m.registerMigration("capability_claim_revocation_sequence_v11", checked([](storage::Database& db) {
        db.executeScript(
            "ALTER TABLE capability_claim_revocations ADD COLUMN sequence INTEGER NOT NULL DEFAULT 0 "
            "CHECK (sequence >= 0)");
    }));
    return m;
}

std::string CapabilityLeasePersistence::scope(const std::string& projectId, const std::string& accountId,
                                              const std::string& deviceId) {
    requireIdentifier(projectId);
    requireIdentifier(accountId);
    requireIdentifier(deviceId);
    core::json::Writer writer({.escapeSlash = true, .canonical = true});
    writer.beginArray();
    for (const std::string* id : {&projectId, &accountId, &deviceId}) writer.string(*id);
    writer.endArray();
    // An identifier that is not UTF-8 has no scope text.
    const auto text = std::move(writer).result();
    if (!text) fail(CapabilityLeaseError::invalidAuthority);
    return CapabilityLeaseAuthority::digest(*text);
}

std::string CapabilityLeasePersistence::deviceKey(const std::string& deviceId) {
    requireIdentifier(deviceId);
    return CapabilityLeaseAuthority::digest("vantorel-native-device:" + deviceId);
}

std::shared_ptr<CapabilityLeasePersistence> CapabilityLeasePersistence::openDefault(const std::string& projectId,
                                                                                     const std::string& accountId,
                                                                                     const std::string& deviceId) {
    // Identifiers are refused before anything touches the file system.
    scope(projectId, accountId, deviceId);
    const fs::path folder = core::authorityFolder();
    if (folder.empty()) fail(CapabilityLeaseError::persistenceFailed);
    return open(folder, projectId, accountId, deviceId);
}

std::shared_ptr<CapabilityLeasePersistence> CapabilityLeasePersistence::open(const fs::path& directory,
                                                                              const std::string& projectId,
                                                                              const std::string& accountId,
                                                                              const std::string& deviceId) {
    std::string scopeDigest = scope(projectId, accountId, deviceId);
    if (directory.empty()) fail(CapabilityLeaseError::persistenceFailed);

    const core::UniqueFd folder = openAuthorityFolder(directory);
    const core::FileIdentity folderIdentity = core::identityOf(folder.get());
    core::FileIdentity fileIdentity;
    {
        // Created 0600 when missing; never through a link, never anything but a regular file of ours.
        auto file = core::openPrivateFile(folder.get(), kFileName, {.create = true, .tighten = true});
        if (!file) fail(CapabilityLeaseError::persistenceFailed);
        // SQLite reads and writes it: the mode is exactly 0600, whatever it was.
        if (::fchmod(file->get(), 0600) != 0) fileSystemError("cannot set file mode", directory / kFileName, errno);
        fileIdentity = core::identityOf(file->get());
    }

    // SQLite is told to refuse a link anywhere in its path. A folder above the authority folder
    // may legitimately be a link (a moved home folder), so it gets the resolved path of the
    // folder held open above.
    std::error_code resolveError;
    const fs::path resolved = fs::canonical(directory, resolveError);
    if (resolveError || folderAt(resolved) != folderIdentity) fail(CapabilityLeaseError::persistenceFailed);
    const fs::path opened = resolved / kFileName;

    storage::DatabaseOptions options;
    options.busyTimeoutMs = kBusyTimeoutMs;
    options.foreignKeys = true;
    options.walJournal = false;
    options.fileMode = 0600;
    options.noFollow = true;
    auto queue = storage::Database::open(opened, options);

    // The connection must be on the very file and folder that were checked above.
    if (!core::isStillAt(folder.get(), kFileName, fileIdentity) || folderAt(resolved) != folderIdentity ||
        folderAt(directory) != folderIdentity) {
        fail(CapabilityLeaseError::persistenceFailed);
    }

    std::string device = deviceKey(deviceId);
    return std::shared_ptr<CapabilityLeasePersistence>(
        new CapabilityLeasePersistence(std::move(queue), std::move(scopeDigest), std::move(device)));
}

CapabilityLeasePersistence::CapabilityLeasePersistence(std::unique_ptr<storage::Database> queue, std::string scope,
                                                       std::string deviceKey)
    : queue_(std::move(queue)), scope_(std::move(scope)), deviceKey_(std::move(deviceKey)) {
    if (scope_.size() != 43 || deviceKey_.size() != 43) fail(CapabilityLeaseError::invalidAuthority);
    migrator().migrate(*queue_);
}

std::optional<CapabilityLeasePersistence::ActiveJobFence> CapabilityLeasePersistence::activeJobFence() const {
    std::lock_guard guard(fenceMutex_);
    return activeJobFence_;
}

}  // namespace vantorel::authority
