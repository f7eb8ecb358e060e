#include "power/ownership/native_power_ownership_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <exception>
#include <system_error>

#include "authority/native_power_reservation.h"
#include "core/main_thread.h"
#include "core/record.h"
#include "core/uuid.h"
#include "power/native_power_failures.h"
#include "storage/database_migrator.h"
#include "storage/sqlite_database.h"

namespace vantorel::power {

namespace fs = std::filesystem;
using storage::Database;
using OwnerState = NativePowerOwnerRecord::State;
using RequestState = NativeHumanPowerRequest::State;

namespace {

constexpr std::string_view kOwnerKindNames[] = {"native", "human"};
constexpr std::string_view kOwnerStateNames[] = {"active", "revoked", "released"};
constexpr std::string_view kRequestStateNames[] = {"pending", "acquired", "cancelled", "superseded"};

constexpr int64_t kMax = kNativePowerOwnershipMaxGeneration;
constexpr std::size_t kMaxDeviceIdBytes = 256;
// A writer of another instance or process is waited for 3.0 s, as in every authority store.
constexpr int kBusyTimeoutMs = 3000;
constexpr core::json::Limits kValueLimits{.maxBytes = NativePowerOwnershipJournal::kMaxValueBytes, .maxDepth = 2};

constexpr const char* kLoadHead =
    "SELECT generation,owner_id,request_id,recovery_nonce FROM power_owner_head WHERE resource='power'";
constexpr const char* kSetHeadForNative = "UPDATE power_owner_head SET generation=?,owner_id=? WHERE resource='power'";
constexpr const char* kSetHeadForHuman =
    "UPDATE power_owner_head SET generation=?,owner_id=?,request_id=NULL WHERE resource='power'";
constexpr const char* kClearOwner = "UPDATE power_owner_head SET generation=?,owner_id=NULL WHERE resource='power'";
constexpr const char* kClearRequest =
    "UPDATE power_owner_head SET generation=?,request_id=NULL WHERE resource='power'";
constexpr const char* kClearRequestAndNonce =
    "UPDATE power_owner_head SET generation=?,request_id=NULL,recovery_nonce=NULL WHERE resource='power'";
constexpr const char* kNameRequest = "UPDATE power_owner_head SET request_id=? WHERE resource='power'";
constexpr const char* kSetNonce =
    "UPDATE power_owner_head SET generation=?,request_id=NULL,recovery_nonce=? WHERE resource='power'";
constexpr const char* kClearAll =
    "UPDATE power_owner_head SET generation=?,owner_id=NULL,request_id=NULL,recovery_nonce=NULL WHERE "
    "resource='power'";
constexpr const char* kInsertOwner = "INSERT INTO power_owners(id,generation,state,value) VALUES(?,?,?,?)";
constexpr const char* kInsertRequest = "INSERT INTO power_human_requests(id,generation,state,value) VALUES(?,?,?,?)";


bool generationOk(int64_t value) { return value >= 1 && value <= kMax; }
bool uptimeOk(double value) { return std::isfinite(value) && value >= 0 && value <= double(kMax); }
bool deviceOk(const std::string& id) { return !id.empty() && id.size() <= kMaxDeviceIdBytes; }
int64_t nextGeneration(int64_t generation) { return generation >= kMax ? kMax : generation + 1; }

// Identifiers from callers are kept in the canonical form they are compared and stored in; one that
// is not a UUID stays as given and fails validation.
std::string canonical(const std::string& text) { return core::canonicalUuidOr(text); }

bool canonicalize(std::string& text) { return core::canonicalizeUuid(text); }

// A new pending human request; its own validation runs here.
NativeHumanPowerRequest pendingRequest(std::string runtime, const std::string& deviceId, int64_t generation,
                                       int64_t now, double uptime) {
    NativeHumanPowerRequest request;
    request.id = core::uuidUpper();
    request.runtime = std::move(runtime);
    request.deviceId = deviceId;
    request.generation = generation;
    request.createdAt = now;
    request.createdUptime = uptime;
    request.state = RequestState::pending;
    request.validate();
    return request;
}

bool privateOf(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

// Every missing folder on the way is made 0700; folders that exist keep their mode.
void createFolders(const fs::path& directory) {
    fs::path current;
    for (const auto& part : directory) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0) {
            if (::chmod(current.c_str(), 0700) == 0) continue;
        } else if (errno == EEXIST) {
            continue;
        }
        throw fs::filesystem_error("cannot create folder", current, std::error_code(errno, std::generic_category()));
    }
}

storage::DatabaseMigrator ownershipMigrator() {
    storage::DatabaseMigrator migrator;
    migrator.registerMigration("physical_power_ownership_v1", [](Database& db) {
        db.execute(
            "CREATE TABLE power_owners(id TEXT PRIMARY KEY NOT NULL,generation INTEGER UNIQUE NOT NULL "
            "CHECK(generation>0),state TEXT NOT NULL CHECK(state IN ('active','revoked','released')),value TEXT NOT "
            "NULL)");
        db.execute("CREATE INDEX power_owners_state ON power_owners(state)");
        db.execute(
            "CREATE TABLE power_human_requests(id TEXT PRIMARY KEY NOT NULL,generation INTEGER UNIQUE NOT NULL "
            "CHECK(generation>0),state TEXT NOT NULL CHECK(state IN "
            "('pending','acquired','cancelled','superseded')),value TEXT NOT NULL)");
        db.execute("CREATE INDEX power_human_requests_state ON power_human_requests(state)");
        db.execute(
            "CREATE TABLE power_owner_head(resource TEXT PRIMARY KEY NOT NULL CHECK(resource='power'),generation "
            "INTEGER NOT NULL CHECK(generation>=0),owner_id TEXT REFERENCES power_owners(id),request_id TEXT "
            "REFERENCES power_human_requests(id))");
        db.execute("INSERT INTO power_owner_head(resource,generation) VALUES('power',0)");
    });
    migrator.registerMigration("physical_power_ownership_v2", [](Database& db) {
        db.execute("ALTER TABLE power_owner_head ADD COLUMN recovery_nonce TEXT");
    });
    return migrator;
}

int64_t integerOf(Database& db, const char* sql) {
    const auto row = db.queryOne(sql);
    if (!row || row->size() != 1) fail(NativePowerOwnershipError::storage);
    const auto& storage = (*row)[0].storage();
    if (!std::holds_alternative<int64_t>(storage)) fail(NativePowerOwnershipError::storage);
    return std::get<int64_t>(storage);
}

bool sameOwnerRecord(const NativePowerOwnerRecord& a, const NativePowerOwnerRecord& b) {
    return a.id == b.id && a.runtime == b.runtime && a.generation == b.generation;
}

// Clears the fence's validation when its scope ends, however it ends.
struct ScopeEnd {
    std::function<void()>& validate;
    ~ScopeEnd() { validate = nullptr; }
};

}  // namespace

VT_RECORD_TABLE(NativePowerOwnerRecord, VT_FIELD(NativePowerOwnerRecord, id),
                VT_FIELD(NativePowerOwnerRecord, kind).wireNames(kOwnerKindNames),
                VT_FIELD(NativePowerOwnerRecord, runtime), VT_FIELD(NativePowerOwnerRecord, deviceId),
                VT_FIELD(NativePowerOwnerRecord, intentId), VT_FIELD(NativePowerOwnerRecord, generation),
                VT_FIELD(NativePowerOwnerRecord, createdAt), VT_FIELD(NativePowerOwnerRecord, createdUptime),
                VT_FIELD(NativePowerOwnerRecord, state).wireNames(kOwnerStateNames))

VT_RECORD_TABLE(NativeHumanPowerRequest, VT_FIELD(NativeHumanPowerRequest, id),
                VT_FIELD(NativeHumanPowerRequest, runtime), VT_FIELD(NativeHumanPowerRequest, deviceId),
                VT_FIELD(NativeHumanPowerRequest, generation), VT_FIELD(NativeHumanPowerRequest, createdAt),
                VT_FIELD(NativeHumanPowerRequest, createdUptime),
                VT_FIELD(NativeHumanPowerRequest, state).wireNames(kRequestStateNames))

VT_RECORD_TABLE(NativePowerOwnershipSnapshot, VT_FIELD(NativePowerOwnershipSnapshot, generation),
                VT_FIELD(NativePowerOwnershipSnapshot, owner), VT_FIELD(NativePowerOwnershipSnapshot, humanRequest),
                VT_FIELD(NativePowerOwnershipSnapshot, recoveryNonce))

std::string_view toString(NativePowerOwnershipError error) {
    switch (error) {
    case NativePowerOwnershipError::invalid: return "invalid";
    case NativePowerOwnershipError::storage: return "storage";
    case NativePowerOwnershipError::busy: return "busy";
    case NativePowerOwnershipError::stale: return "stale";
    case NativePowerOwnershipError::capacity: return "capacity";
    case NativePowerOwnershipError::outcomeUncertain: return "outcomeUncertain";
    }
    return "unknown";
}

std::string_view toString(NativePowerOwnerRecord::Kind kind) { return kOwnerKindNames[static_cast<std::size_t>(kind)]; }
std::string_view toString(NativePowerOwnerRecord::State state) {
    return kOwnerStateNames[static_cast<std::size_t>(state)];
}
std::string_view toString(NativeHumanPowerRequest::State state) {
    return kRequestStateNames[static_cast<std::size_t>(state)];
}

// ---- Records ----

void NativePowerOwnerRecord::validate() const {
    const bool native = kind == Kind::native;
    if (!core::isUpperUuid(id) || !core::isUpperUuid(runtime) || native != intentId.has_value() ||
        (intentId && !core::isUpperUuid(*intentId)) || !deviceOk(deviceId) || !generationOk(generation) ||
        !generationOk(createdAt) || !uptimeOk(createdUptime))
        fail(NativePowerOwnershipError::storage);
}

void NativeHumanPowerRequest::validate() const {
    if (!core::isUpperUuid(id) || !core::isUpperUuid(runtime) || !deviceOk(deviceId) || !generationOk(generation) ||
        !generationOk(createdAt) || !uptimeOk(createdUptime))
        fail(NativePowerOwnershipError::storage);
}

namespace {

template <typename R>
std::string encodeValue(const R& record) {
    auto text = core::encodeRecord(record);
    if (!text || text->size() > NativePowerOwnershipJournal::kMaxValueBytes || !core::json::isUtf8(*text))
        fail(NativePowerOwnershipError::storage);
    return std::move(*text);
}

template <typename R>
R decodeValue(std::string_view text) {
    if (text.size() > NativePowerOwnershipJournal::kMaxValueBytes) fail(NativePowerOwnershipError::storage);
    auto record = core::decodeRecordText<R>(text, kValueLimits);
    if (!record) fail(NativePowerOwnershipError::storage);
    if (!canonicalize(record->id) || !canonicalize(record->runtime)) fail(NativePowerOwnershipError::storage);
    if constexpr (std::is_same_v<R, NativePowerOwnerRecord>) {
        if (record->intentId && !canonicalize(*record->intentId)) fail(NativePowerOwnershipError::storage);
    }
    return std::move(*record);
}

}  // namespace

std::string encodeOwnershipRecord(const NativePowerOwnerRecord& record) { return encodeValue(record); }
std::string encodeOwnershipRecord(const NativeHumanPowerRequest& request) { return encodeValue(request); }
NativePowerOwnerRecord decodeOwnerRecord(std::string_view text) { return decodeValue<NativePowerOwnerRecord>(text); }
NativeHumanPowerRequest decodeHumanRequest(std::string_view text) {
    return decodeValue<NativeHumanPowerRequest>(text);
}

// ---- Fence ----

NativePowerOwnershipFence::NativePowerOwnershipFence(std::function<void()> validate)
    : thread_(std::this_thread::get_id()), validate_(std::move(validate)) {}

void NativePowerOwnershipFence::requireUsable() const {
    if (!core::isMainThread() || std::this_thread::get_id() != thread_ || !validate_)
        fail(NativePowerOwnershipError::stale);
}

void NativePowerOwnershipFence::validateNow() {
    requireUsable();
    const auto validate = validate_;
    validate();
}

void NativePowerOwnershipFence::beforeStep(const std::function<void()>& checking) {
    validateNow();
    if (checking) checking();
    validateNow();
    attempted_ = true;
}

void NativePowerOwnershipFence::afterStep() {
    // The effect may have happened: a failure from here on is reported by the scope as uncertain.
    if (!validate_) fail(NativePowerOwnershipError::stale);
    const auto validate = validate_;
    validate();
}

// ---- Opening and checks ----

std::unique_ptr<NativePowerOwnershipJournal> NativePowerOwnershipJournal::open(const fs::path& directory) {
    if (directory.empty() || !directory.is_absolute()) fail(NativePowerOwnershipError::invalid);
    createFolders(directory);
    struct stat link {};
    if (::lstat(directory.c_str(), &link) != 0)
        throw fs::filesystem_error("cannot read folder", directory, std::error_code(errno, std::generic_category()));
    if (!S_ISDIR(link.st_mode)) fail(NativePowerOwnershipError::storage);

    std::error_code error;
    fs::path resolved = fs::canonical(directory, error);
    if (error) fail(NativePowerOwnershipError::storage);
    resolved = resolved.lexically_normal();

    core::UniqueFd folder(::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) fail(NativePowerOwnershipError::storage);
    struct stat folderStat {};
    if (::fstat(folder.get(), &folderStat) != 0 || !privateOf(folderStat)) fail(NativePowerOwnershipError::storage);

    struct stat fileStat {};
    {
        core::UniqueFd file(::openat(folder.get(), kFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) fail(NativePowerOwnershipError::storage);
        if (::fstat(file.get(), &fileStat) != 0 || !S_ISREG(fileStat.st_mode) || !privateOf(fileStat) ||
            fileStat.st_nlink != 1)
            fail(NativePowerOwnershipError::storage);
    }

    storage::DatabaseOptions options;
    options.busyTimeoutMs = kBusyTimeoutMs;
    options.foreignKeys = true;
    options.fileMode = 0600;
    options.noFollow = true;
    auto queue = Database::open(resolved / kFileName, options);
    ownershipMigrator().migrate(*queue);

    std::unique_ptr<NativePowerOwnershipJournal> journal(new NativePowerOwnershipJournal(
        std::move(queue), std::move(folder), std::move(resolved), fileStat.st_dev, fileStat.st_ino));
    journal->verifyFiles();
    journal->snapshot();
    return journal;
}

NativePowerOwnershipJournal::NativePowerOwnershipJournal(std::unique_ptr<Database> queue, core::UniqueFd directoryFd,
                                                         fs::path directory, dev_t fileDevice, ino_t fileInode)
    : queue_(std::move(queue)),
      issuer_(core::uuidUpper()),
      directoryFd_(std::move(directoryFd)),
      fileDevice_(fileDevice),
      fileInode_(fileInode),
      directory_(std::move(directory)) {}

NativePowerOwnershipJournal::~NativePowerOwnershipJournal() = default;

void NativePowerOwnershipJournal::verifyFiles() const {
    struct stat byFd {};
    struct stat byPath {};
    if (::fstat(directoryFd_.get(), &byFd) != 0 || ::lstat(directory_.c_str(), &byPath) != 0 ||
        byFd.st_dev != byPath.st_dev || byFd.st_ino != byPath.st_ino || !S_ISDIR(byPath.st_mode) || !privateOf(byFd))
        fail(NativePowerOwnershipError::storage);
    struct stat file {};
    if (::fstatat(directoryFd_.get(), kFileName, &file, AT_SYMLINK_NOFOLLOW) != 0 || file.st_dev != fileDevice_ ||
        file.st_ino != fileInode_ || !S_ISREG(file.st_mode) || !privateOf(file) || file.st_nlink != 1)
        fail(NativePowerOwnershipError::storage);
}

void NativePowerOwnershipJournal::held(Reservation& reservation, const std::string& deviceId,
                                       const std::function<void()>& body) {
    if (reservation.directory() != directory_) fail(NativePowerOwnershipError::storage);
    reservation.withHeld(deviceId, [&] {
        verifyFiles();
        body();
    });
}

// ---- Rows ----

NativePowerOwnershipSnapshot NativePowerOwnershipJournal::load(Database& db) {
    try {
        const auto heads = db.query(kLoadHead);
        if (heads.empty()) fail(NativePowerOwnershipError::storage);
        if (integerOf(db, "SELECT count(*) FROM power_owner_head") != 1) fail(NativePowerOwnershipError::storage);
        const auto& head = heads.front();
        NativePowerOwnershipSnapshot snapshot;
        snapshot.generation = head.integer("generation");
        const auto ownerId = head.optionalText("owner_id");
        const auto requestId = head.optionalText("request_id");
        const auto nonce = head.optionalText("recovery_nonce");
        if (nonce && !core::isUpperUuid(*nonce)) fail(NativePowerOwnershipError::storage);
        snapshot.recoveryNonce = nonce;
        if (ownerId) snapshot.owner = owner(db, *ownerId);
        if (requestId) snapshot.humanRequest = request(db, *requestId);

        const int64_t g = snapshot.generation;
        const int64_t highest = integerOf(
            db,
            "SELECT MAX(value) FROM (SELECT COALESCE(MAX(generation),0) AS value FROM power_owners UNION ALL SELECT "
            "COALESCE(MAX(generation),0) AS value FROM power_human_requests)");
        if (g < highest || g < 0 || g > kMax) fail(NativePowerOwnershipError::storage);
        const auto& o = snapshot.owner;
        const auto& r = snapshot.humanRequest;
        if (o && (o->generation > g || o->state == OwnerState::released)) fail(NativePowerOwnershipError::storage);
        if (r && (r->generation > g || r->state != RequestState::pending)) fail(NativePowerOwnershipError::storage);
        if (r && o && o->state == OwnerState::active) fail(NativePowerOwnershipError::storage);
        if (nonce && (r || (o && o->state == OwnerState::active))) fail(NativePowerOwnershipError::storage);
        if (integerOf(db, "SELECT count(*) FROM power_owners WHERE state IN ('active','revoked')") != (o ? 1 : 0))
            fail(NativePowerOwnershipError::storage);
        if (integerOf(db, "SELECT count(*) FROM power_human_requests WHERE state='pending'") != (r ? 1 : 0))
            fail(NativePowerOwnershipError::storage);
        return snapshot;
    } catch (const storage::RowDecodingError&) {
        fail(NativePowerOwnershipError::storage);
    }
}

namespace {

template <typename R>
R readRow(Database& db, const char* sql, const std::string& id) {
    try {
        const auto row = db.queryOne(sql, {id});
        if (!row) fail(NativePowerOwnershipError::storage);
        const std::string value = row->text("value");
        const int64_t generation = row->integer("generation");
        const std::string state = row->text("state");
        R record = decodeValue<R>(value);
        if (record.id != id || record.generation != generation || state != toString(record.state))
            fail(NativePowerOwnershipError::storage);
        record.validate();
        return record;
    } catch (const storage::RowDecodingError&) {
        fail(NativePowerOwnershipError::storage);
    }
}

}  // namespace

NativePowerOwnerRecord NativePowerOwnershipJournal::owner(Database& db, const std::string& id) {
    return readRow<NativePowerOwnerRecord>(db, "SELECT id,generation,state,value FROM power_owners WHERE id=?", id);
}

NativeHumanPowerRequest NativePowerOwnershipJournal::request(Database& db, const std::string& id) {
    return readRow<NativeHumanPowerRequest>(db, "SELECT id,generation,state,value FROM power_human_requests WHERE id=?",
                                            id);
}

void NativePowerOwnershipJournal::markOwner(Database& db, const NativePowerOwnerRecord& record, OwnerState state) {
    NativePowerOwnerRecord copy = record;
    copy.state = state;
    copy.validate();
    db.execute("UPDATE power_owners SET state=?,value=? WHERE id=? AND generation=?",
               {toString(state), encodeValue(copy), copy.id, copy.generation});
}

void NativePowerOwnershipJournal::markRequest(Database& db, const NativeHumanPowerRequest& request,
                                              RequestState state) {
    NativeHumanPowerRequest copy = request;
    copy.state = state;
    copy.validate();
    db.execute("UPDATE power_human_requests SET state=?,value=? WHERE id=? AND generation=?",
               {toString(state), encodeValue(copy), copy.id, copy.generation});
}

// A human claim takes the resource: the pending request is superseded, an active owner revoked.
void NativePowerOwnershipJournal::supersedeAndRevoke(Database& db, const NativePowerOwnershipSnapshot& head) {
    if (head.humanRequest) markRequest(db, *head.humanRequest, RequestState::superseded);
    if (head.owner && head.owner->state == OwnerState::active) markOwner(db, *head.owner, OwnerState::revoked);
}

bool NativePowerOwnershipJournal::roomForNext(Database& db, int64_t generation) {
    if (generation >= kMax) return false;
    try {
        hasCapacity(db);
        return true;
    } catch (const NativePowerOwnershipFailure& failure) {
        if (failure.error() != NativePowerOwnershipError::capacity) throw;
        return false;
    }
}

void NativePowerOwnershipJournal::hasCapacity(Database& db) {
    if (integerOf(db, "SELECT (SELECT count(*) FROM power_owners)+(SELECT count(*) FROM power_human_requests)") >
        kMaxRows - 1)
        fail(NativePowerOwnershipError::capacity);
}

NativePowerOwnershipSnapshot NativePowerOwnershipJournal::snapshot() {
    verifyFiles();
    return queue_->read([&](Database& db) { return load(db); });
}

// ---- Transitions ----

std::shared_ptr<NativePowerOwnerPreparation> NativePowerOwnershipJournal::prepareNative(const std::string& intentId,
                                                                                        const std::string& runtime,
                                                                                        const std::string& deviceId,
                                                                                        int64_t now, double uptime) {
    const auto head = snapshot();
    if (head.owner || head.humanRequest || head.recoveryNonce) fail(NativePowerOwnershipError::busy);
    if (head.generation >= kMax) fail(NativePowerOwnershipError::capacity);
    auto preparation = std::make_shared<NativePowerOwnerPreparation>();
    NativePowerOwnerRecord& record = preparation->record_;
    record.id = core::uuidUpper();
    record.kind = NativePowerOwnerRecord::Kind::native;
    record.runtime = canonical(runtime);
    record.deviceId = deviceId;
    record.intentId = canonical(intentId);
    record.generation = head.generation + 1;
    record.createdAt = now;
    record.createdUptime = uptime;
    record.state = OwnerState::active;
    record.validate();
    preparation->issuer_ = issuer_;
    preparation->generation_ = head.generation;
    return preparation;
}

std::shared_ptr<NativePowerOwnerHandle> NativePowerOwnershipJournal::acquireNative(
    NativePowerOwnerPreparation& preparation, Reservation& reservation) {
    if (!core::isMainThread() || preparation.issuer_ != issuer_ || preparation.consumed_)
        fail(NativePowerOwnershipError::stale);
    preparation.consumed_ = true;
    const NativePowerOwnerRecord& record = preparation.record_;
    held(reservation, record.deviceId, [&] {
        queue_->writeImmediate([&](Database& db) {
            const auto head = load(db);
            if (head.generation != preparation.generation_ || head.owner || head.humanRequest || head.recoveryNonce)
                fail(NativePowerOwnershipError::stale);
            hasCapacity(db);
            record.validate();
            db.execute(kInsertOwner, {record.id, record.generation, toString(record.state), encodeValue(record)});
            db.execute(kSetHeadForNative, {record.generation, record.id});
        });
    });
    auto handle = std::make_shared<NativePowerOwnerHandle>();
    handle->issuer_ = issuer_;
    handle->record_ = record;
    return handle;
}

std::shared_ptr<NativeHumanPowerPreparation> NativePowerOwnershipJournal::requestHuman(
    const std::string& runtime, const std::string& deviceId, int64_t now, double uptime,
    const std::optional<NativePowerOwnershipSnapshot>& expected) {
    verifyFiles();
    bool noRoom = false;
    NativeHumanPowerRequest request;
    queue_->writeImmediate([&](Database& db) {
        const auto head = load(db);
        if (expected && *expected != head) fail(NativePowerOwnershipError::stale);
        const int64_t next = nextGeneration(head.generation);
        request = pendingRequest(canonical(runtime), deviceId, next, now, uptime);
        noRoom = !roomForNext(db, head.generation);
        supersedeAndRevoke(db, head);
        db.execute(kClearRequestAndNonce, {next});
        // Without room the revocation still commits: the claim must take the resource away.
        if (noRoom) return;
        db.execute(kInsertRequest, {request.id, request.generation, toString(request.state), encodeValue(request)});
        db.execute(kNameRequest, {request.id});
    });
    if (noRoom) fail(NativePowerOwnershipError::capacity);
    auto preparation = std::make_shared<NativeHumanPowerPreparation>();
    preparation->issuer_ = issuer_;
    preparation->request_ = std::move(request);
    return preparation;
}

void NativePowerOwnershipJournal::cancelHuman(const NativeHumanPowerPreparation& preparation) {
    if (preparation.issuer_ != issuer_) fail(NativePowerOwnershipError::stale);
    verifyFiles();
    queue_->writeImmediate([&](Database& db) {
        const auto head = load(db);
        if (preparation.request_.state != RequestState::pending || head.humanRequest != preparation.request_ ||
            head.recoveryNonce)
            fail(NativePowerOwnershipError::stale);
        markRequest(db, *head.humanRequest, RequestState::cancelled);
        db.execute(kClearRequest, {nextGeneration(head.generation)});
    });
}

std::shared_ptr<NativePowerOwnerHandle> NativePowerOwnershipJournal::acquireHuman(
    const NativeHumanPowerPreparation& preparation, Reservation& reservation) {
    if (!core::isMainThread() || preparation.issuer_ != issuer_) fail(NativePowerOwnershipError::stale);
    const NativeHumanPowerRequest& request = preparation.request_;
    NativePowerOwnerRecord record;
    held(reservation, request.deviceId, [&] {
        queue_->writeImmediate([&](Database& db) {
            const auto head = load(db);
            if (request.state != RequestState::pending || head.humanRequest != request || head.recoveryNonce)
                fail(NativePowerOwnershipError::stale);
            if (head.owner) fail(NativePowerOwnershipError::busy);
            hasCapacity(db);
            if (head.generation >= kMax) fail(NativePowerOwnershipError::capacity);
            record.id = core::uuidUpper();
            record.kind = NativePowerOwnerRecord::Kind::human;
            record.runtime = request.runtime;
            record.deviceId = request.deviceId;
            record.intentId.reset();
            record.generation = head.generation + 1;
            record.createdAt = request.createdAt;
            record.createdUptime = request.createdUptime;
            record.state = OwnerState::active;
            record.validate();
            markRequest(db, request, RequestState::acquired);
            db.execute(kInsertOwner, {record.id, record.generation, toString(record.state), encodeValue(record)});
            db.execute(kSetHeadForHuman, {record.generation, record.id});
        });
    });
    auto handle = std::make_shared<NativePowerOwnerHandle>();
    handle->issuer_ = issuer_;
    handle->record_ = std::move(record);
    return handle;
}

const NativePowerOwnerRecord& NativePowerOwnershipJournal::checked(Database& db, const NativePowerOwnerHandle& handle) {
    if (handle.invalid_ || handle.issuer_ != issuer_) fail(NativePowerOwnershipError::stale);
    const auto head = load(db);
    if (head.owner != handle.record_ || head.humanRequest || head.recoveryNonce ||
        handle.record_.state != OwnerState::active)
        fail(NativePowerOwnershipError::stale);
    return handle.record_;
}

void NativePowerOwnershipJournal::checkOwnerObservation(const NativePowerOwnerHandle& handle) {
    verifyFiles();
    queue_->read([&](Database& db) { checked(db, handle); });
}

void NativePowerOwnershipJournal::revokeIfCurrent(Database& db, const NativePowerOwnerHandle& handle) {
    const auto head = load(db);
    if (head.owner && sameOwnerRecord(*head.owner, handle.record_) && head.owner->state == OwnerState::active)
        markOwner(db, *head.owner, OwnerState::revoked);
}

void NativePowerOwnershipJournal::withFenceImpl(NativePowerOwnerHandle& handle, Reservation& reservation,
                                                const std::function<void(Fence&)>& body) {
    if (!core::isMainThread() || handle.issuer_ != issuer_) fail(NativePowerOwnershipError::stale);
    const auto fencePtr = std::make_shared<Fence>(nullptr);
    Fence& fence = *fencePtr;
    std::exception_ptr bodyError;
    bool uncertain = false;
    try {
        held(reservation, handle.record_.deviceId, [&] {
            queue_->writeImmediate([&](Database& db) {
                checked(db, handle);
                fence.validate_ = [this, &db, &handle] {
                    verifyFiles();
                    checked(db, handle);
                };
                ScopeEnd end{fence.validate_};
                try {
                    body(fence);
                    checked(db, handle);
                } catch (...) {
                    fence.validate_ = nullptr;
                    if (!fence.attempted_) {
                        // Nothing was attempted and nothing written: the error goes back unchanged.
                        bodyError = std::current_exception();
                        return;
                    }
                    handle.invalid_ = true;
                    revokeIfCurrent(db, handle);
                    uncertain = true;
                }
            });
        });
    } catch (...) {
        fence.validate_ = nullptr;
        if (!fence.attempted_) throw;
        handle.invalid_ = true;
        try {
            queue_->writeImmediate([&](Database& db) { revokeIfCurrent(db, handle); });
        } catch (...) {
            // Uncertain either way: the handle is already invalid and its holder cleans up and releases.
        }
        fail(NativePowerOwnershipError::outcomeUncertain);
    }
    if (uncertain) fail(NativePowerOwnershipError::outcomeUncertain);
    if (bodyError) std::rethrow_exception(bodyError);
}

void NativePowerOwnershipJournal::release(NativePowerOwnerHandle& handle, Reservation& reservation) {
    if (!core::isMainThread() || handle.issuer_ != issuer_) fail(NativePowerOwnershipError::stale);
    held(reservation, handle.record_.deviceId, [&] {
        queue_->writeImmediate([&](Database& db) {
            const auto head = load(db);
            if (!head.owner || !sameOwnerRecord(*head.owner, handle.record_)) fail(NativePowerOwnershipError::stale);
            markOwner(db, *head.owner, OwnerState::released);
            db.execute(kClearOwner, {nextGeneration(head.generation)});
        });
    });
    handle.invalid_ = true;
}

bool NativePowerOwnershipJournal::wasReleased(const NativePowerOwnerHandle& handle, Reservation& reservation) {
    if (handle.issuer_ != issuer_) fail(NativePowerOwnershipError::stale);
    bool released = false;
    held(reservation, handle.record_.deviceId, [&] {
        queue_->read([&](Database& db) {
            NativePowerOwnerRecord expected = handle.record_;
            expected.state = OwnerState::released;
            released = owner(db, handle.record_.id) == expected;
        });
    });
    return released;
}

// ---- Recovery ----

std::shared_ptr<NativePowerRecoveryTicket> NativePowerOwnershipJournal::beginRecovery(
    const NativePowerOwnershipSnapshot& expected, const std::string& runtime, const std::string& deviceId, int64_t now,
    double uptime) {
    if (!core::isMainThread()) fail(NativePowerOwnershipError::stale);
    verifyFiles();
    auto ticket = std::make_shared<NativePowerRecoveryTicket>();
    queue_->writeImmediate([&](Database& db) {
        const auto head = load(db);
        if (head != expected) fail(NativePowerOwnershipError::stale);
        const int64_t next = nextGeneration(head.generation);
        NativeHumanPowerRequest request = pendingRequest(canonical(runtime), deviceId, next, now, uptime);
        const bool noRoom = !roomForNext(db, head.generation);
        supersedeAndRevoke(db, head);
        std::optional<std::string> nonce;
        if (noRoom) nonce = core::uuidUpper();
        db.execute(kSetNonce, {next, nonce});
        if (!noRoom) {
            db.execute(kInsertRequest,
                       {request.id, request.generation, toString(request.state), encodeValue(request)});
            db.execute(kNameRequest, {request.id});
            ticket->preparation_ = std::make_shared<NativeHumanPowerPreparation>();
            ticket->preparation_->issuer_ = issuer_;
            ticket->preparation_->request_ = std::move(request);
        }
        ticket->recoveryNonce_ = std::move(nonce);
        ticket->owner_ = head.owner;
    });
    ticket->issuer_ = issuer_;
    ticket->deviceId_ = deviceId;
    return ticket;
}

void NativePowerOwnershipJournal::checkedRecovery(Database& db, const NativePowerRecoveryTicket& ticket,
                                                  bool allowReleasedOwner) {
    if (!core::isMainThread() || ticket.issuer_ != issuer_ || ticket.finished_) fail(NativePowerOwnershipError::stale);
    const auto head = load(db);
    if (ticket.preparation_) {
        if (ticket.recoveryNonce_ || head.recoveryNonce || head.humanRequest != ticket.preparation_->request_)
            fail(NativePowerOwnershipError::stale);
    } else if (!ticket.recoveryNonce_ || head.recoveryNonce != ticket.recoveryNonce_ || head.humanRequest) {
        fail(NativePowerOwnershipError::stale);
    }
    std::optional<NativePowerOwnerRecord> expectedOwner = ticket.owner_;
    if (expectedOwner) expectedOwner->state = OwnerState::revoked;
    if (head.owner == expectedOwner) return;
    if (allowReleasedOwner && !head.owner) return;
    fail(NativePowerOwnershipError::stale);
}

void NativePowerOwnershipJournal::withRecoveryFenceImpl(NativePowerRecoveryTicket& ticket, Reservation& reservation,
                                                        bool allowReleasedOwner,
                                                        const std::function<void(Fence&)>& body) {
    if (ticket.issuer_ != issuer_) fail(NativePowerOwnershipError::stale);
    const auto fencePtr = std::make_shared<Fence>(nullptr);
    Fence& fence = *fencePtr;
    held(reservation, ticket.deviceId_, [&] {
        queue_->writeImmediate([&](Database& db) {
            checkedRecovery(db, ticket, allowReleasedOwner);
            fence.validate_ = [this, &db, &ticket, allowReleasedOwner] {
                verifyFiles();
                checkedRecovery(db, ticket, allowReleasedOwner);
            };
            {
                ScopeEnd end{fence.validate_};
                body(fence);
            }
            checkedRecovery(db, ticket, allowReleasedOwner);
        });
    });
}

void NativePowerOwnershipJournal::finishRecovery(NativePowerRecoveryTicket& ticket, Reservation& reservation,
                                                 const std::function<bool()>& confirmedClean) {
    held(reservation, ticket.deviceId_, [&] {
        queue_->writeImmediate([&](Database& db) {
            checkedRecovery(db, ticket, true);
            if (!confirmedClean || !confirmedClean()) fail(NativePowerOwnershipError::busy);
            checkedRecovery(db, ticket, true);
            const auto head = load(db);
            if (head.owner) markOwner(db, *head.owner, OwnerState::released);
            if (ticket.preparation_ && head.humanRequest)
                markRequest(db, *head.humanRequest, RequestState::cancelled);
            db.execute(kClearAll, {nextGeneration(head.generation)});
        });
    });
    ticket.finished_ = true;
}

void NativePowerOwnershipJournal::cancelRecovery(NativePowerRecoveryTicket& ticket) {
    if (ticket.issuer_ != issuer_ || ticket.finished_) fail(NativePowerOwnershipError::stale);
    verifyFiles();
    queue_->writeImmediate([&](Database& db) {
        checkedRecovery(db, ticket, true);
        const auto head = load(db);
        if (ticket.preparation_ && head.humanRequest) markRequest(db, *head.humanRequest, RequestState::cancelled);
        db.execute(kClearRequestAndNonce, {nextGeneration(head.generation)});
    });
    ticket.finished_ = true;
}

}  // namespace vantorel::power
