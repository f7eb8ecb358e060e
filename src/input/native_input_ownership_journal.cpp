#include "input/native_input_ownership_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/first_use_marker.h"
#include "core/paths.h"
#include "core/private_files.h"
#include "core/strict_json.h"
#include "core/uuid.h"

namespace vantorel::input {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTopLevelKeys[] = {"version",  "recovery",           "owner",     "pending",
                                              "desktop",  "desktopAcknowledged", "operation", "operationPending"};

std::function<void(std::string_view)>& saveStepHook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}

void step(std::string_view name) {
    if (const auto& hook = saveStepHook()) hook(name);
}

[[noreturn]] void storage() { fail(NativeInputError::storage); }
[[noreturn]] void ownership() { fail(NativeInputError::ownership); }

bool ours(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

// Whether the name exists in the folder; storage when that cannot be told.
bool present(int folder, const char* name) {
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    storage();
}

bool presentAt(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    storage();
}

// The exclusive flock of one locked section, released when it ends.
class FileLockHold {
public:
    explicit FileLockHold(int fd) : fd_(fd) {
        int result = 0;
        do {
            result = ::flock(fd_, LOCK_EX | LOCK_NB);
        } while (result != 0 && errno == EINTR);
        if (result != 0) fail(errno == EWOULDBLOCK ? NativeInputError::busy : NativeInputError::storage);
    }
    ~FileLockHold() { ::flock(fd_, LOCK_UN); }
    FileLockHold(const FileLockHold&) = delete;
    FileLockHold& operator=(const FileLockHold&) = delete;

private:
    int fd_;
};

// Removes a temp file unless the save got past its rename.
class TempName {
public:
    TempName(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
    ~TempName() {
        if (!kept_) ::unlinkat(folder_, name_.c_str(), 0);
    }
    void keep() { kept_ = true; }
    const std::string& name() const { return name_; }

private:
    int folder_;
    std::string name_;
    bool kept_ = false;
};

bool isDesktopAction(std::string_view action) {
    return std::find(kDesktopActions.begin(), kDesktopActions.end(), action) != kDesktopActions.end();
}

}  // namespace

void NativeInputOwnershipJournal::setSaveStepHookForTesting(std::function<void(std::string_view)> hook) {
    saveStepHook() = std::move(hook);
}

NativeInputOwnershipJournal::NativeInputOwnershipJournal(fs::path directory)
    : directory_(std::move(directory)), recoveryIssuer_(core::uuidUpper()) {}

NativeInputOwnershipJournal::~NativeInputOwnershipJournal() {
    // The lock file first, then the folder.
    lockFD_.reset();
    dfd_.reset();
}

std::shared_ptr<NativeInputOwnershipJournal> NativeInputOwnershipJournal::openDefault() {
    const fs::path folder = core::authorityFolder();
    if (folder.empty()) storage();
    return open(folder);
}

std::shared_ptr<NativeInputOwnershipJournal> NativeInputOwnershipJournal::existingDefault() {
    const fs::path folder = core::authorityFolder();
    if (folder.empty()) storage();
    return existing(folder);
}

std::shared_ptr<NativeInputOwnershipJournal> NativeInputOwnershipJournal::existing(const fs::path& directory) {
    // A lock file means a journal was made here: a missing journal beside it is then an error
    // that open() reports. Without either, nothing was ever made and nothing is.
    if (presentAt(directory / kLockFile)) {
        presentAt(directory / kFile);
        return open(directory);
    }
    if (!presentAt(directory / kFile)) return nullptr;
    return open(directory);
}

std::shared_ptr<NativeInputOwnershipJournal> NativeInputOwnershipJournal::open(const fs::path& directory) {
    if (directory.empty() || !directory.is_absolute()) storage();
    const fs::path standard = directory.lexically_normal();
    std::shared_ptr<NativeInputOwnershipJournal> journal(new NativeInputOwnershipJournal(standard));

    // The platform's error passes through.
    core::createMissingFolders(standard);

    core::UniqueFd dfd(::open(standard.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dfd) storage();
    struct stat folder {};
    if (::fstat(dfd.get(), &folder) != 0 || !S_ISDIR(folder.st_mode) || !ours(folder)) storage();

    core::UniqueFd lock(::openat(dfd.get(), kLockFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock) {
        // Exactly 0600, whatever the umask took away.
        if (::fchmod(lock.get(), 0600) != 0) storage();
    } else {
        lock = core::UniqueFd(::openat(dfd.get(), kLockFile, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        if (!lock) storage();
    }
    struct stat lockStat {};
    if (::fstat(lock.get(), &lockStat) != 0 || !S_ISREG(lockStat.st_mode) || !ours(lockStat) || lockStat.st_nlink != 1)
        storage();

    journal->dfd_ = std::move(dfd);
    journal->lockFD_ = std::move(lock);
    journal->rootDevice_ = folder.st_dev;
    journal->rootInode_ = folder.st_ino;
    journal->lockDevice_ = lockStat.st_dev;
    journal->lockInode_ = lockStat.st_ino;
    journal->lockedSection([&] { journal->firstUse(); });
    return journal;
}

// Judged by the marker, under the file lock: whoever holds the lock first finishes a first use that
// was cut off, and a marked lock file never lets a missing journal start over.
void NativeInputOwnershipJournal::firstUse() {
    switch (core::firstUseOf(lockFD_.get(), exists())) {
        case core::FirstUse::fresh:
            save(NativeInputSnapshot{});
            if (!core::markFirstUse(lockFD_.get())) storage();
            return;
        case core::FirstUse::adopt:
            load();
            if (!core::markFirstUse(lockFD_.get())) storage();
            return;
        case core::FirstUse::established:
            load();
            return;
        case core::FirstUse::broken:
            storage();
    }
}

void NativeInputOwnershipJournal::lockedSection(const std::function<void()>& body) {
    std::unique_lock local(localLock_, std::try_to_lock);
    if (!local.owns_lock()) fail(NativeInputError::busy);
    verify();
    FileLockHold hold(lockFD_.get());
    verify();
    body();
}

void NativeInputOwnershipJournal::verify() const {
    struct stat folder {};
    if (::fstat(dfd_.get(), &folder) != 0) storage();
    struct stat named {};
    if (::lstat(directory_.c_str(), &named) != 0 || !S_ISDIR(named.st_mode) || named.st_dev != rootDevice_ ||
        named.st_ino != rootInode_)
        storage();
    if (!ours(folder)) storage();
    struct stat lock {};
    if (::fstatat(dfd_.get(), kLockFile, &lock, AT_SYMLINK_NOFOLLOW) != 0 || lock.st_dev != lockDevice_ ||
        lock.st_ino != lockInode_ || !ours(lock) || lock.st_nlink != 1)
        storage();
}

bool NativeInputOwnershipJournal::exists() const { return present(dfd_.get(), kFile); }

NativeInputSnapshot NativeInputOwnershipJournal::load() const {
    // Refuses a FIFO or device in its place without waiting on it, inside the journal's lock.
    auto fd = core::openPrivateFile(dfd_.get(), kFile);
    if (!fd) storage();
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || !ours(st) || st.st_nlink != 1 || st.st_size < 1 ||
        st.st_size > static_cast<off_t>(kMaxFileBytes))
        storage();
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd->get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) storage();
        done += static_cast<std::size_t>(n);
    }
    auto document = core::NativeRemoteInput::validatedObject(bytes);
    if (!document) throw core::NativeFailure<core::json::ParseFailure>(document.error());
    const core::json::Value root = document->root();
    for (const core::json::Member member : root.members()) {
        if (std::find(std::begin(kTopLevelKeys), std::end(kTopLevelKeys), member.name) == std::end(kTopLevelKeys))
            storage();
    }
    NativeInputSnapshot snapshot = decodeSnapshot(root);
    snapshot.validate();
    snapshot.version = kCurrentSnapshotVersion;
    return snapshot;
}

void NativeInputOwnershipJournal::save(const NativeInputSnapshot& snapshot) {
    snapshot.validate();
    verify();
    const auto encoded = encodeSnapshot(snapshot);
    if (!encoded || encoded->size() > kMaxFileBytes) storage();

    TempName temp(dfd_.get(), ".input-" + core::uuidUpper() + ".tmp");
    core::UniqueFd fd(::openat(dfd_.get(), temp.name().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               0600));
    if (!fd) {
        temp.keep();  // not ours to remove
        storage();
    }
    step("temp created");
    if (!core::writeAll(fd.get(), *encoded)) storage();
    step("written");
    if (::fsync(fd.get()) != 0) storage();
    step("synced");
    if (::renameat(dfd_.get(), temp.name().c_str(), dfd_.get(), kFile) != 0) storage();
    temp.keep();
    step("renamed");
    // The new content is in place even when this fails; the save still reports it.
    if (::fsync(dfd_.get()) != 0) storage();
    step("folder synced");
    if (!fd.close()) storage();
}

// ---- operations ----

NativeInputSnapshot NativeInputOwnershipJournal::snapshot() {
    NativeInputSnapshot result;
    lockedSection([&] { result = load(); });
    return result;
}

void NativeInputOwnershipJournal::admit(const NativeInputOwner& owner) {
    validate(owner);
    lockedSection([&] {
        NativeInputSnapshot s = load();
        if (s.recovery || s.operation) ownership();
        if (s.owner && !(*s.owner == owner)) ownership();
        s.owner = owner;
        s.owner->runtime = core::canonicalUuidOr(s.owner->runtime);
        save(s);
    });
}

void NativeInputOwnershipJournal::runWithOwner(const NativeInputOwner& owner,
                                               const std::function<void(const std::shared_ptr<Access>&)>& body) {
    lockedSection([&] {
        NativeInputSnapshot s = load();
        if (s.recovery || !s.owner || !(*s.owner == owner)) ownership();
        auto access = std::shared_ptr<Access>(new Access());
        access->thread_ = std::this_thread::get_id();
        access->owner_ = *s.owner;
        access->state_ = std::move(s);
        access->journal_ = this;
        // Dead for good once the body is over, whatever its outcome.
        struct Deactivate {
            Access& access;
            ~Deactivate() {
                access.active_ = false;
                access.journal_ = nullptr;
            }
        } deactivate{*access};
        body(access);
    });
}

void NativeInputOwnershipJournal::Access::checkUse() const {
    if (!active_ || journal_ == nullptr || std::this_thread::get_id() != thread_) ownership();
}

void NativeInputOwnershipJournal::Access::clear() {
    checkUse();
    if (!state_.pending.empty()) ownership();
    if (!state_.desktop.empty()) fail(NativeInputError::desktopPending);
    NativeInputSnapshot next = state_;
    next.owner.reset();
    journal_->save(next);
    state_ = std::move(next);
}

void NativeInputOwnershipJournal::Access::remove(const NativeInputRelease& release) {
    checkUse();
    const std::string identity = release.identity();
    const auto found = std::find_if(state_.pending.begin(), state_.pending.end(),
                                    [&](const NativeInputRelease& entry) { return entry.identity() == identity; });
    if (found == state_.pending.end()) ownership();
    NativeInputSnapshot next = state_;
    next.pending.erase(next.pending.begin() + (found - state_.pending.begin()));
    journal_->save(next);
    state_ = std::move(next);
}

std::shared_ptr<NativeInputOwnershipJournal::DesktopTicket> NativeInputOwnershipJournal::Access::desktopTicket(
    const std::string& id) {
    checkUse();
    return std::make_shared<DesktopTicket>(DesktopTicket{core::canonicalUuidOr(id), journal_->shared_from_this(), owner_});
}

std::shared_ptr<NativeInputOwnershipJournal::OperationTicket> NativeInputOwnershipJournal::reserveOperation(
    const authority::NativeOperationBinding& binding, const std::string& runtime) {
    NativeDesktopOperationOwner reservation{core::uuidUpper(), runtime, binding};
    binding.validate();
    if (!isDesktopAction(binding.action)) fail(NativeInputError::invalid);
    if (!core::canonicalizeUuid(reservation.runtime)) fail(NativeInputError::invalid);
    lockedSection([&] {
        NativeInputSnapshot s = load();
        if (s.recovery || s.hasOwner()) ownership();
        for (const auto& a : s.desktopAcknowledged)
            if (a.id == reservation.id) storage();
        s.operation = reservation;
        s.operationPending = true;
        save(s);
    });
    auto ticket = std::shared_ptr<OperationTicket>(new OperationTicket());
    ticket->journal_ = shared_from_this();
    ticket->owner_ = std::move(reservation);
    return ticket;
}

void NativeInputOwnershipJournal::runHeld(const NativeDesktopOperationOwner& reservation,
                                          const std::function<void()>& body) {
    lockedSection([&] {
        const NativeInputSnapshot s = load();
        if (s.recovery || s.owner || !s.operation || !(*s.operation == reservation) || !s.operationPending)
            ownership();
        body();
    });
}

bool NativeInputOwnershipJournal::settle(const NativeDesktopOperationOwner& reservation) {
    bool settled = false;
    lockedSection([&] {
        NativeInputSnapshot s = load();
        if (!s.operation || !(*s.operation == reservation) || !s.operationPending) return;
        s.operationPending = false;
        // During a recovery the operation stays recorded, not pending, for the recovery to account for.
        if (!s.recovery) s.operation.reset();
        save(s);
        settled = true;
    });
    return settled;
}

std::shared_ptr<NativeInputOwnershipJournal::RecoveryTicket> NativeInputOwnershipJournal::beginRecovery(
    const NativeInputSnapshot& expected, bool acknowledgeDesktop, const Check& check) {
    auto ticket = std::make_shared<RecoveryTicket>();
    lockedSection([&] {
        if (check) check();
        NativeInputSnapshot s = load();
        if (!(s == expected) || !s.hasOwner()) ownership();
        s.recovery = core::uuidUpper();
        save(s);
        ticket->issuer_ = recoveryIssuer_;
        ticket->expected_ = std::move(s);
        ticket->acknowledgeDesktop_ = acknowledgeDesktop;
    });
    return ticket;
}

void NativeInputOwnershipJournal::recover(RecoveryTicket& ticket, std::optional<std::int64_t> acknowledgedAt,
                                          const Check& check, const Release& release) {
    if (ticket.issuer_ != recoveryIssuer_) ownership();
    lockedSection([&] {
        NativeInputSnapshot current = load();
        // Desktop commands may have finished and the operation may have settled meanwhile;
        // nothing else may have changed since the ticket was issued or last updated.
        NativeInputSnapshot comparable = current;
        comparable.desktop = ticket.expected_.desktop;
        comparable.operationPending = ticket.expected_.operationPending;
        if (!(comparable == ticket.expected_)) ownership();
        for (const auto& id : current.desktop) {
            if (std::find(ticket.expected_.desktop.begin(), ticket.expected_.desktop.end(), id) ==
                ticket.expected_.desktop.end())
                ownership();
        }
        if (current.operationPending && !ticket.expected_.operationPending) ownership();
        if (!current.recovery || !current.hasOwner()) ownership();
        ticket.expected_ = current;
        if (check) check();

        while (!current.pending.empty()) {
            if (check) check();
            if (!current.owner) storage();
            release(current.pending.back(), *current.owner);
            NativeInputSnapshot next = current;
            next.pending.pop_back();
            save(next);
            current = std::move(next);
            ticket.expected_ = current;
        }
        if (check) check();

        NativeInputSnapshot next = current;
        if (!next.desktop.empty() || next.operationPending) {
            if (!ticket.acknowledgeDesktop_) fail(NativeInputError::desktopPending);
            if (!acknowledgedAt || *acknowledgedAt < 1 || *acknowledgedAt > kMaxAcknowledgementTime)
                fail(NativeInputError::invalid);
            if (next.owner) {
                for (const auto& id : next.desktop)
                    next.desktopAcknowledged.push_back({id, next.owner->runtime, *acknowledgedAt});
            }
            if (next.operationPending && next.operation)
                next.desktopAcknowledged.push_back({next.operation->id, next.operation->runtime, *acknowledgedAt});
            if (next.desktopAcknowledged.size() > kMaxAcknowledged)
                next.desktopAcknowledged.erase(
                    next.desktopAcknowledged.begin(),
                    next.desktopAcknowledged.begin() +
                        static_cast<std::ptrdiff_t>(next.desktopAcknowledged.size() - kMaxAcknowledged));
            next.desktop.clear();
        }
        next.owner.reset();
        next.operation.reset();
        next.operationPending = false;
        next.recovery.reset();
        save(next);
        ticket.expected_ = std::move(next);
    });
}

}  // namespace vantorel::input
