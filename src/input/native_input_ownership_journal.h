#pragma once
// The input ownership journal: one NativeInputSnapshot in "input-ownership.json" inside a private
// folder (the authority folder by default), guarded by "input.lock" beside it. The object opens and
// pins the folder and the lock file for its whole life; every operation runs in a locked section
// (the object's process lock and an exclusive flock on the lock file, both only tried: contention
// is `busy` at once), proves the folder and lock file are still the pinned ones, re-reads the file
// and checks its preconditions against what it says, and saves each change whole (temp file,
// fsync, rename, folder fsync) before the locks are released.
//
// The lock file carries the first-use marker (core/first_use_marker.h): a lock file left empty by a
// first use that was cut off is finished by the next opener instead of failing for good.
//
// Errors are thrown: NativeInputFailure for the journal's own cases; the strict JSON reader's
// failure (core::NativeFailure<core::json::ParseFailure>), a decoding failure (core::DecodeFailure),
// the binding's NativeOperationFailure, the failure to create the folder
// (std::filesystem::filesystem_error) and whatever checks, releases and bodies throw pass through
// unchanged. The object may be used from any thread; accesses and tickets live on the main thread.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "core/unique_fd.h"
#include "input/native_input_ownership.h"

namespace vantorel::input {

class NativeInputOwnershipJournal final : public std::enable_shared_from_this<NativeInputOwnershipJournal> {
public:
    static constexpr const char* kFile = "input-ownership.json";
    static constexpr const char* kLockFile = "input.lock";
    static constexpr std::size_t kMaxFileBytes = 16'384;

    class Access;
    class OperationTicket;

    // A desktop command of the human owner whose outcome is awaited.
    struct DesktopTicket {
        std::string id;
        std::shared_ptr<NativeInputOwnershipJournal> journal;
        NativeInputOwner owner;
    };

    // The right to run one recovery, valid with the journal object that issued it while the file
    // still matches `expected` (up to finished desktop commands and a settled operation).
    class RecoveryTicket {
    public:
        const std::string& issuer() const { return issuer_; }
        const NativeInputSnapshot& expected() const { return expected_; }
        bool acknowledgeDesktop() const { return acknowledgeDesktop_; }

    private:
        friend class NativeInputOwnershipJournal;
        std::string issuer_;
        NativeInputSnapshot expected_;
        bool acknowledgeDesktop_ = false;
    };

    using Check = std::function<void()>;
    using Release = std::function<void(const NativeInputRelease&, const NativeInputOwner&)>;

    // The journal in core::authorityFolder(), created on first use; storage when the account has
    // no home folder.
    static std::shared_ptr<NativeInputOwnershipJournal> openDefault();
    // The journal in core::authorityFolder() if one was ever made there (its lock file or its
    // journal file exists), else null; creates nothing.
    static std::shared_ptr<NativeInputOwnershipJournal> existingDefault();
    // Opens, pins, and on first use initialises the journal in `directory` (an absolute path),
    // creating the folder with mode 0700 when it is missing.
    static std::shared_ptr<NativeInputOwnershipJournal> open(const std::filesystem::path& directory);
    // existingDefault() for another folder.
    static std::shared_ptr<NativeInputOwnershipJournal> existing(const std::filesystem::path& directory);

    NativeInputOwnershipJournal(const NativeInputOwnershipJournal&) = delete;
    NativeInputOwnershipJournal& operator=(const NativeInputOwnershipJournal&) = delete;
    ~NativeInputOwnershipJournal();

    const std::filesystem::path& directory() const { return directory_; }
    const std::string& recoveryIssuer() const { return recoveryIssuer_; }

    // The current content (version 4).
    NativeInputSnapshot snapshot();
    // Records the human owner: invalid for a broken owner (before any lock); ownership during a
    // recovery, while an operation is reserved or another owner is recorded.
    void admit(const NativeInputOwner& owner);
    // Runs the body with an access for the recorded owner and gives its result; ownership unless
    // that owner is recorded and no recovery is under way. The access is dead once the body returns.
    template <typename Body>
    auto withOwner(const NativeInputOwner& owner, Body&& body)
        -> std::invoke_result_t<Body&, const std::shared_ptr<Access>&>;
    // Reserves the journal for a typed desktop operation; the binding's own error, invalid for an
    // action that does not act on the desktop or a runtime that is not a UUID (both before any
    // lock); ownership during a recovery or while any owner is recorded.
    std::shared_ptr<OperationTicket> reserveOperation(const authority::NativeOperationBinding& binding,
                                                      const std::string& runtime);
    // Starts a recovery of exactly `expected`, after `check` passed inside the locked section;
    // ownership unless the file equals it and records an owner.
    std::shared_ptr<RecoveryTicket> beginRecovery(const NativeInputSnapshot& expected, bool acknowledgeDesktop,
                                                  const Check& check);
    // Releases what the ticket's owner held, last first, saving after each, acknowledges the
    // unconfirmed desktop work when the ticket allows it, and clears ownership. A failure leaves
    // every earlier step on disk; a later call with the same ticket continues from there.
    void recover(RecoveryTicket& ticket, std::optional<std::int64_t> acknowledgedAt, const Check& check,
                 const Release& release);

    // Tests only: called with "temp created", "written", "synced", "renamed" and "folder synced" as
    // a save passes each step.
    static void setSaveStepHookForTesting(std::function<void(std::string_view step)> hook);

private:
    explicit NativeInputOwnershipJournal(std::filesystem::path directory);
    void lockedSection(const std::function<void()>& body);
    void runWithOwner(const NativeInputOwner& owner, const std::function<void(const std::shared_ptr<Access>&)>& body);
    void runHeld(const NativeDesktopOperationOwner& reservation, const std::function<void()>& body);
    bool settle(const NativeDesktopOperationOwner& reservation);
    void firstUse();
    void verify() const;
    bool exists() const;
    NativeInputSnapshot load() const;
    void save(const NativeInputSnapshot& snapshot);

    std::filesystem::path directory_;
    std::string recoveryIssuer_;
    std::mutex localLock_;
    core::UniqueFd dfd_;
    core::UniqueFd lockFD_;
    dev_t rootDevice_ = 0;
    ino_t rootInode_ = 0;
    dev_t lockDevice_ = 0;
    ino_t lockInode_ = 0;
};

// Work on behalf of the recorded owner inside withOwner's body. Every call from another thread
// than the one that made it, or after the body returned, fails with ownership.
class NativeInputOwnershipJournal::Access {
public:
    bool active() const { return active_; }
    // The content as last loaded or saved through this access.
    const NativeInputSnapshot& state() const { return state_; }
    // The owner lets go: ownership while a release is pending, desktopPending while a desktop
    // command is outstanding.
    void clear();
    // One held key or button was released: the recorded entry with the same identity goes.
    void remove(const NativeInputRelease& release);
    std::shared_ptr<DesktopTicket> desktopTicket(const std::string& id);

private:
    friend class NativeInputOwnershipJournal;
    void checkUse() const;
    bool active_ = true;
    std::thread::id thread_;
    NativeInputSnapshot state_;
    NativeInputOwner owner_;
    NativeInputOwnershipJournal* journal_ = nullptr;
};

// A reserved typed desktop operation.
class NativeInputOwnershipJournal::OperationTicket {
public:
    const std::shared_ptr<NativeInputOwnershipJournal>& journal() const { return journal_; }
    const NativeDesktopOperationOwner& owner() const { return owner_; }
    // Runs the effect while the journal proves the reservation, holding both locks throughout;
    // ownership unless the reservation is recorded, pending, with no owner and no recovery.
    template <typename Body>
    auto withHeld(Body&& body) -> std::invoke_result_t<Body&>;
    // Whether this call settled the reservation (false when it was settled or cleared already).
    bool settle() { return journal_->settle(owner_); }

private:
    friend class NativeInputOwnershipJournal;
    std::shared_ptr<NativeInputOwnershipJournal> journal_;
    NativeDesktopOperationOwner owner_;
};

template <typename Body>
auto NativeInputOwnershipJournal::withOwner(const NativeInputOwner& owner, Body&& body)
    -> std::invoke_result_t<Body&, const std::shared_ptr<Access>&> {
    using R = std::invoke_result_t<Body&, const std::shared_ptr<Access>&>;
    if constexpr (std::is_void_v<R>) {
        runWithOwner(owner, [&](const std::shared_ptr<Access>& access) { body(access); });
    } else {
        std::optional<R> result;
        runWithOwner(owner, [&](const std::shared_ptr<Access>& access) { result.emplace(body(access)); });
        return std::move(*result);
    }
}

template <typename Body>
auto NativeInputOwnershipJournal::OperationTicket::withHeld(Body&& body) -> std::invoke_result_t<Body&> {
    using R = std::invoke_result_t<Body&>;
    if constexpr (std::is_void_v<R>) {
        journal_->runHeld(owner_, [&] { body(); });
    } else {
        std::optional<R> result;
        journal_->runHeld(owner_, [&] { result.emplace(body()); });
        return std::move(*result);
    }
}

}  // namespace vantorel::input
