#pragma once
// Who owns the computer's power resource: "power-ownership.sqlite" in the authority folder. One
// head row names the current owner (a cloud intent or the local user), the human claim waiting to
// take over and, during recovery, a recovery nonce; every change of the head moves one generation
// counter forward, so whoever read the head earlier can tell whether anything changed since.
//
// Several instances may be open on one file; each carries a random issuer and refuses the
// preparations, handles and tickets of another. Operations throw NativePowerOwnershipFailure and
// pass the database's, the reservation's and the bodies' own errors through unchanged.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "core/failure.h"
#include "core/record_decl.h"
#include "core/unique_fd.h"

namespace vantorel::storage {
class Database;
}

namespace vantorel::authority {
class NativePowerReservation;
}

namespace vantorel::power {

// Ordered: the position is the case number.
enum class NativePowerOwnershipError {
    invalid,           // the folder is not an absolute path
    storage,           // the folder, the file or the stored state is not as required
    busy,              // the head is not free for this owner, or a recovery is not confirmed clean
    stale,             // another instance's object, one used up, off the main thread, or a head that moved
    capacity,          // the row limit or the largest generation is reached
    outcomeUncertain,  // a fenced effect began and its scope then failed
};

std::string_view toString(NativePowerOwnershipError error);
using NativePowerOwnershipFailure = core::NativeFailure<NativePowerOwnershipError>;

inline constexpr int64_t kNativePowerOwnershipMaxGeneration = 9'007'199'254'740'991;  // 2^53 - 1

// The value of a power_owners row. UUIDs are kept in canonical upper case.
struct NativePowerOwnerRecord {
    enum class Kind { native, human };
    enum class State { active, revoked, released };

    std::string id;
    Kind kind = Kind::human;
    std::string runtime;
    std::string deviceId;
    std::optional<std::string> intentId;  // present exactly for a native owner
    int64_t generation = 1;
    int64_t createdAt = 1;  // wall clock, ms since 1970
    double createdUptime = 0;
    State state = State::active;

    // storage when a rule breaks.
    void validate() const;
    bool operator==(const NativePowerOwnerRecord&) const = default;
};

// The value of a power_human_requests row: a claim of the local user waiting for the resource.
struct NativeHumanPowerRequest {
    enum class State { pending, acquired, cancelled, superseded };

    std::string id;
    std::string runtime;
    std::string deviceId;
    int64_t generation = 1;
    int64_t createdAt = 1;
    double createdUptime = 0;
    State state = State::pending;

    void validate() const;
    bool operator==(const NativeHumanPowerRequest&) const = default;
};

// What the head says at one moment.
struct NativePowerOwnershipSnapshot {
    int64_t generation = 0;
    std::optional<NativePowerOwnerRecord> owner;
    std::optional<NativeHumanPowerRequest> humanRequest;
    std::optional<std::string> recoveryNonce;

    bool operator==(const NativePowerOwnershipSnapshot&) const = default;
};

VT_RECORD(NativePowerOwnerRecord);
VT_RECORD(NativeHumanPowerRequest);
VT_RECORD(NativePowerOwnershipSnapshot);

std::string_view toString(NativePowerOwnerRecord::Kind kind);
std::string_view toString(NativePowerOwnerRecord::State state);
std::string_view toString(NativeHumanPowerRequest::State state);

// Compact JSON of a record, at most 4,096 bytes; storage otherwise.
std::string encodeOwnershipRecord(const NativePowerOwnerRecord& record);
std::string encodeOwnershipRecord(const NativeHumanPowerRequest& request);
// Reads a stored value (either case of UUID accepted, kept upper case); storage when unreadable.
NativePowerOwnerRecord decodeOwnerRecord(std::string_view text);
NativeHumanPowerRequest decodeHumanRequest(std::string_view text);

class NativePowerOwnershipJournal;

// A native owner that may be acquired once.
class NativePowerOwnerPreparation final {
public:
    const std::string& issuer() const { return issuer_; }
    int64_t generation() const { return generation_; }
    const NativePowerOwnerRecord& record() const { return record_; }
    bool consumed() const { return consumed_; }

private:
    friend class NativePowerOwnershipJournal;
    std::string issuer_;
    int64_t generation_ = 0;
    NativePowerOwnerRecord record_;
    bool consumed_ = false;
};

// A recorded human claim.
class NativeHumanPowerPreparation final {
public:
    const std::string& issuer() const { return issuer_; }
    const NativeHumanPowerRequest& request() const { return request_; }

private:
    friend class NativePowerOwnershipJournal;
    std::string issuer_;
    NativeHumanPowerRequest request_;
};

// Proof of ownership. An invalid handle fails every owner check but can still be released.
class NativePowerOwnerHandle final {
public:
    const std::string& issuer() const { return issuer_; }
    const NativePowerOwnerRecord& record() const { return record_; }
    bool invalid() const { return invalid_; }
    void invalidate() { invalid_ = true; }

private:
    friend class NativePowerOwnershipJournal;
    std::string issuer_;
    NativePowerOwnerRecord record_;
    bool invalid_ = false;
};

// The guard handed to the body of a fenced scope; step() is the only way to run an effect.
// A body may keep it (shared_from_this); once its scope ended every use is stale.
class NativePowerOwnershipFence final : public std::enable_shared_from_this<NativePowerOwnershipFence> {
public:
    explicit NativePowerOwnershipFence(std::function<void()> validate);

    // On the main thread, on the fence's thread and inside its scope, else stale. Validates, runs
    // checking, validates, marks the attempt, runs the body and validates once more.
    template <typename F>
    auto step(const std::function<void()>& checking, F&& body) -> std::invoke_result_t<F> {
        beforeStep(checking);
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            std::forward<F>(body)();
            afterStep();
        } else {
            auto result = std::forward<F>(body)();
            afterStep();
            return result;
        }
    }

    // The checks of step() without an effect: main thread, own thread, inside the scope; then validate.
    void validateNow();
    bool isOpen() const { return static_cast<bool>(validate_); }
    bool attempted() const { return attempted_; }
    std::thread::id thread() const { return thread_; }

private:
    friend class NativePowerOwnershipJournal;
    void requireUsable() const;
    void beforeStep(const std::function<void()>& checking);
    void afterStep();

    std::thread::id thread_;
    std::function<void()> validate_;
    bool attempted_ = false;
};

// A recovery's claim on the resource: a human request, or a nonce when no row had room.
class NativePowerRecoveryTicket final {
public:
    const std::string& issuer() const { return issuer_; }
    const std::shared_ptr<NativeHumanPowerPreparation>& preparation() const { return preparation_; }
    const std::optional<std::string>& recoveryNonce() const { return recoveryNonce_; }
    const std::string& deviceId() const { return deviceId_; }
    const std::optional<NativePowerOwnerRecord>& owner() const { return owner_; }
    bool finished() const { return finished_; }

private:
    friend class NativePowerOwnershipJournal;
    std::string issuer_;
    std::shared_ptr<NativeHumanPowerPreparation> preparation_;
    std::optional<std::string> recoveryNonce_;
    std::string deviceId_;
    std::optional<NativePowerOwnerRecord> owner_;
    bool finished_ = false;
};

class NativePowerOwnershipJournal final {
public:
    static constexpr const char* kFileName = "power-ownership.sqlite";
    static constexpr int64_t kMaxRows = 100'000;
    static constexpr std::size_t kMaxValueBytes = 4096;

    using Reservation = authority::NativePowerReservation;
    using Fence = NativePowerOwnershipFence;

    // Opens or creates the journal (folder 0700 when created, file 0600), applies the migrations,
    // checks the files and loads the head once. invalid, storage, or the database's errors.
    static std::unique_ptr<NativePowerOwnershipJournal> open(const std::filesystem::path& directory);
    ~NativePowerOwnershipJournal();
    NativePowerOwnershipJournal(const NativePowerOwnershipJournal&) = delete;
    NativePowerOwnershipJournal& operator=(const NativePowerOwnershipJournal&) = delete;

    const std::string& issuer() const { return issuer_; }
    const std::filesystem::path& directory() const { return directory_; }

    // The head, read in one read transaction after the file checks.
    NativePowerOwnershipSnapshot snapshot();
    // The directory and file checks alone; storage when the folder or the file was replaced.
    void verifyFiles() const;

    // ---- Transitions ----
    std::shared_ptr<NativePowerOwnerPreparation> prepareNative(const std::string& intentId, const std::string& runtime,
                                                               const std::string& deviceId, int64_t now, double uptime);
    std::shared_ptr<NativePowerOwnerHandle> acquireNative(NativePowerOwnerPreparation& preparation,
                                                          Reservation& reservation);
    // Commits the revocation and the superseding and then throws capacity when no row has room.
    std::shared_ptr<NativeHumanPowerPreparation> requestHuman(
        const std::string& runtime, const std::string& deviceId, int64_t now, double uptime,
        const std::optional<NativePowerOwnershipSnapshot>& expected);
    void cancelHuman(const NativeHumanPowerPreparation& preparation);
    std::shared_ptr<NativePowerOwnerHandle> acquireHuman(const NativeHumanPowerPreparation& preparation,
                                                         Reservation& reservation);
    void release(NativePowerOwnerHandle& handle, Reservation& reservation);
    bool wasReleased(const NativePowerOwnerHandle& handle, Reservation& reservation);
    // The owner check in a read transaction; writes nothing.
    void checkOwnerObservation(const NativePowerOwnerHandle& handle);

    // Runs the body inside one write transaction held open for its whole length, under the
    // reservation, with the owner checked before and after. A failure after a step began is
    // outcomeUncertain: the handle is invalidated and its owner revoked (head generation kept).
    template <typename F>
    auto withFence(NativePowerOwnerHandle& handle, Reservation& reservation, F&& body)
        -> std::invoke_result_t<F, Fence&> {
        return collect<std::invoke_result_t<F, Fence&>>(
            [&](const std::function<void(Fence&)>& run) { withFenceImpl(handle, reservation, run); },
            std::forward<F>(body));
    }

    // ---- Recovery ----
    std::shared_ptr<NativePowerRecoveryTicket> beginRecovery(const NativePowerOwnershipSnapshot& expected,
                                                             const std::string& runtime, const std::string& deviceId,
                                                             int64_t now, double uptime);
    // Fenced recovery steps; any failure rolls back and passes through unchanged.
    template <typename F>
    auto withRecoveryFence(NativePowerRecoveryTicket& ticket, Reservation& reservation, bool allowReleasedOwner,
                           F&& body) -> std::invoke_result_t<F, Fence&> {
        return collect<std::invoke_result_t<F, Fence&>>(
            [&](const std::function<void(Fence&)>& run) {
                withRecoveryFenceImpl(ticket, reservation, allowReleasedOwner, run);
            },
            std::forward<F>(body));
    }
    // busy when confirmedClean answers false; the head is free afterwards.
    void finishRecovery(NativePowerRecoveryTicket& ticket, Reservation& reservation,
                        const std::function<bool()>& confirmedClean);
    void cancelRecovery(NativePowerRecoveryTicket& ticket);

    // The connection, for inspection by tests and recovery tooling.
    storage::Database& database() { return *queue_; }

private:
    NativePowerOwnershipJournal(std::unique_ptr<storage::Database> queue, core::UniqueFd directoryFd,
                                std::filesystem::path directory, dev_t fileDevice, ino_t fileInode);

    template <typename R, typename Run, typename F>
    static R collect(Run&& run, F&& body) {
        if constexpr (std::is_void_v<R>) {
            run([&](Fence& fence) { body(fence); });
        } else {
            std::optional<R> result;
            run([&](Fence& fence) { result.emplace(body(fence)); });
            return std::move(*result);
        }
    }

    void withFenceImpl(NativePowerOwnerHandle& handle, Reservation& reservation,
                       const std::function<void(Fence&)>& body);
    void withRecoveryFenceImpl(NativePowerRecoveryTicket& ticket, Reservation& reservation, bool allowReleasedOwner,
                               const std::function<void(Fence&)>& body);

    NativePowerOwnershipSnapshot load(storage::Database& db);
    NativePowerOwnerRecord owner(storage::Database& db, const std::string& id);
    NativeHumanPowerRequest request(storage::Database& db, const std::string& id);
    void markOwner(storage::Database& db, const NativePowerOwnerRecord& record, NativePowerOwnerRecord::State state);
    void markRequest(storage::Database& db, const NativeHumanPowerRequest& request,
                     NativeHumanPowerRequest::State state);
    void hasCapacity(storage::Database& db);
    // Whether one more row and generation fit; other failures of the count pass through.
    bool roomForNext(storage::Database& db, int64_t generation);
    void supersedeAndRevoke(storage::Database& db, const NativePowerOwnershipSnapshot& head);
    void held(Reservation& reservation, const std::string& deviceId, const std::function<void()>& body);
    const NativePowerOwnerRecord& checked(storage::Database& db, const NativePowerOwnerHandle& handle);
    void revokeIfCurrent(storage::Database& db, const NativePowerOwnerHandle& handle);
    void checkedRecovery(storage::Database& db, const NativePowerRecoveryTicket& ticket, bool allowReleasedOwner);

    std::unique_ptr<storage::Database> queue_;
    std::string issuer_;
    core::UniqueFd directoryFd_;
    dev_t fileDevice_;
    ino_t fileInode_;
    std::filesystem::path directory_;
};

}  // namespace vantorel::power
