#include "authority/capability_lease_persistence.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "authority/authority_errors.h"
#include "core/canonical_json.h"
#include "core/paths.h"

namespace vantorel::authority {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(CapabilityLeaseError error) { throw CapabilityLeaseFailure(error); }

[[noreturn]] void fileSystemError(const char* what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

void requireIdentifier(const std::string& id) {
    if (id.empty() || id.size() > CapabilityLeasePersistence::kMaxIdentifierBytes) {
        fail(CapabilityLeaseError::invalidAuthority);
    }
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Creates the folder and every missing folder above it with mode 0700.
void createPrivateDirectories(const fs::path& directory) {
    std::vector<fs::path> missing;
    for (fs::path p = directory; !p.empty();) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0) break;
        if (errno != ENOENT) fileSystemError("cannot inspect folder", p, errno);
        missing.push_back(p);
        const fs::path parent = p.parent_path();
        if (parent == p) break;
        p = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) fileSystemError("cannot create folder", *it, errno);
    }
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
    const std::string text = core::canonicalJson(nlohmann::json::array({projectId, accountId, deviceId}),
                                                 core::CanonicalJsonOptions{.escapeSlash = true});
    return CapabilityLeaseAuthority::digest(text);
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
    const fs::path support = core::applicationSupportFolder();
    fs::create_directories(support);
    return open(support / core::kBundleIdentifier / "authority", projectId, accountId, deviceId);
}

std::shared_ptr<CapabilityLeasePersistence> CapabilityLeasePersistence::open(const fs::path& directory,
                                                                              const std::string& projectId,
                                                                              const std::string& accountId,
                                                                              const std::string& deviceId) {
    std::string scopeDigest = scope(projectId, accountId, deviceId);
    if (directory.empty()) fail(CapabilityLeaseError::persistenceFailed);

    createPrivateDirectories(directory);

    struct stat dirStat {};
    if (::lstat(directory.c_str(), &dirStat) != 0) fileSystemError("cannot inspect folder", directory, errno);
    if (S_ISLNK(dirStat.st_mode) || !S_ISDIR(dirStat.st_mode)) fail(CapabilityLeaseError::persistenceFailed);
    // Work on the folder through a descriptor from here on, so a swapped name changes nothing.
    const Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) fail(CapabilityLeaseError::persistenceFailed);
    struct stat dirOpened {};
    if (::fstat(dir.get(), &dirOpened) != 0) fileSystemError("cannot inspect folder", directory, errno);
    if (!sameFile(dirStat, dirOpened)) fail(CapabilityLeaseError::persistenceFailed);
    if (::fchmod(dir.get(), 0700) != 0) fileSystemError("cannot set folder mode", directory, errno);

    const fs::path file = directory / kFileName;
    {
        const int created = ::openat(dir.get(), kFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (created >= 0) {
            ::close(created);
        } else if (errno != EEXIST) {
            fail(CapabilityLeaseError::persistenceFailed);
        }
    }
    struct stat fileStat {};
    if (::fstatat(dir.get(), kFileName, &fileStat, AT_SYMLINK_NOFOLLOW) != 0) {
        fileSystemError("cannot inspect file", file, errno);
    }
    if (S_ISLNK(fileStat.st_mode) || !S_ISREG(fileStat.st_mode)) fail(CapabilityLeaseError::persistenceFailed);
    {
        const Descriptor fd(::openat(dir.get(), kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) fail(CapabilityLeaseError::persistenceFailed);
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0) fileSystemError("cannot inspect file", file, errno);
        if (!sameFile(fileStat, opened) || !S_ISREG(opened.st_mode)) fail(CapabilityLeaseError::persistenceFailed);
        if (::fchmod(fd.get(), 0600) != 0) fileSystemError("cannot set file mode", file, errno);
    }

    // SQLite is told to refuse a link anywhere in its path. A folder above the authority folder
    // may legitimately be a link (a moved home folder), so it gets the resolved path of the
    // folder held open above.
    std::error_code resolveError;
    const fs::path resolved = fs::canonical(directory, resolveError);
    struct stat resolvedStat {};
    if (resolveError || ::lstat(resolved.c_str(), &resolvedStat) != 0 || !S_ISDIR(resolvedStat.st_mode) ||
        !sameFile(resolvedStat, dirStat)) {
        fail(CapabilityLeaseError::persistenceFailed);
    }
    const fs::path opened = resolved / kFileName;

    storage::DatabaseOptions options;
    options.busyTimeoutMs = kBusyTimeoutMs;
    options.foreignKeys = true;
    options.walJournal = false;
    options.fileMode = 0600;
    options.noFollow = true;
    auto queue = storage::Database::open(opened, options);

    // The connection must be on the very file and folder that were checked above.
    struct stat afterFile {};
    struct stat afterDir {};
    if (::lstat(opened.c_str(), &afterFile) != 0 || !S_ISREG(afterFile.st_mode) || !sameFile(afterFile, fileStat) ||
        ::lstat(directory.c_str(), &afterDir) != 0 || !S_ISDIR(afterDir.st_mode) || !sameFile(afterDir, dirStat)) {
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
