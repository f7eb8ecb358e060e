#pragma once
// The journal of the lid-closed effect (system sleep switched off): "power-pmset.sqlite" in the
// authority folder. Every step is written before and after it happens, so that after an unclean
// stop the newest record (the head) tells whether a restore is owed and to which value. Opened,
// created and migrated only under a held power lock; used on the main thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "authority/native_power_intent.h"
#include "core/decode_error.h"
#include "core/expected.h"
#include "core/failure.h"
#include "core/record_decl.h"
#include "power/intents/head_history_journal_fwd.h"

namespace vantorel::power {

// The user-defaults flag of a lid-closed switch made before this journal; read and cleared, never set.
inline constexpr const char* kLegacySleepSwitchFlag = "VuzeduvuVovavav.pmsetDisableSleepActive";

// Ordered: the position is the case number.
enum class SleepSwitchError {
    unavailable,  // the setting cannot be read or was not observed in time; nothing to launch
    stale,        // the head moved on; a session bound twice or elsewhere; off the main thread
    storage,      // the file, its folder or a stored record is not as required
    capacity,     // the generation counter or the history is full
    failed,       // the guardian ended with a status other than 0
    busy,         // an open head blocks a new reservation; a session already holds a record
};

std::string_view toString(SleepSwitchError error);
using SleepSwitchFailure = core::NativeFailure<SleepSwitchError>;

struct SleepSwitchRecord {
    enum class Phase { prepared, launching, applied, restoring, restored, uncertain, abandoned };

    static constexpr std::size_t kMaxEncodedBytes = 4096;

    std::string id;       // UUID, upper case
    std::string owner;    // UUID
    std::string runtime;  // UUID
    std::optional<authority::NativePowerResourceOwner> physicalOwner;
    int64_t generation = 1;
    int64_t createdAt = 1;  // wall clock, ms since 1970
    bool before = false;    // the sleep-disabled value to restore to
    Phase phase = Phase::prepared;

    // restored and abandoned: nothing is owed for the record.
    bool closed() const { return phase == Phase::restored || phase == Phase::abandoned; }
    // storage when the physical owner or a counter breaks its rule, or an identifier is not a UUID.
    void validate() const;
    // validate(), then compact JSON of at most 4,096 bytes; storage otherwise.
    std::string encode() const;
    static core::Expected<SleepSwitchRecord, core::DecodeError> decode(std::string_view text);

    bool operator==(const SleepSwitchRecord&) const = default;
};

VT_RECORD(SleepSwitchRecord);

std::string_view toString(SleepSwitchRecord::Phase phase);

class SleepSwitchJournal final {
public:
    static constexpr const char* kFileName = "power-pmset.sqlite";

    // Opens or creates the journal in `directory`, which must be the reservation's folder, under
    // the held reservation of `deviceId`. Throws SleepSwitchFailure(storage), the reservation's
    // NativePowerIntentFailure, or the database's errors.
    static std::unique_ptr<SleepSwitchJournal> open(const std::filesystem::path& directory,
                                                    authority::NativePowerReservation& reservation,
                                                    const std::string& deviceId);
    ~SleepSwitchJournal();

    const std::filesystem::path& directory() const;

    // The head, or none for an empty journal (read transaction).
    std::optional<SleepSwitchRecord> current();
    // A new head in "prepared" (observed false) or "applied" (observed true); write transaction.
    SleepSwitchRecord reserve(const std::string& owner, const std::string& runtime,
                              const std::optional<authority::NativePowerResourceOwner>& physicalOwner, bool observed,
                              int64_t now);
    // The stored head when it is the given record (same id, owner, runtime, physical owner and
    // generation; the phase may differ); stale otherwise.
    SleepSwitchRecord checked(const SleepSwitchRecord& record);
    // Sets the stored head's phase, with the identity test of checked(); write transaction.
    void mark(const SleepSwitchRecord& record, SleepSwitchRecord::Phase phase);

    storage::Database& database();

private:
    using Journal = effect_journal::HeadHistoryJournal<SleepSwitchRecord, SleepSwitchError>;

    explicit SleepSwitchJournal(std::unique_ptr<Journal> journal);

    std::unique_ptr<Journal> journal_;
};

}  // namespace vantorel::power
