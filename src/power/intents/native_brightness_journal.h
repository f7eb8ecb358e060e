#pragma once
// The journal of display and keyboard brightness: "power-observations.sqlite" in the authority
// folder. Before the first value is dimmed, the value to put back is written per target; every
// later step (dimmed, put back, given up) is written to the same record, so that after a crash the
// newest record (the head) tells power recovery which targets are still dimmed and to which value
// each returns. Opened, created and migrated only under a held power lock; main thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "authority/native_power_intent.h"
#include "core/decode_error.h"
#include "core/expected.h"
#include "core/failure.h"
#include "core/record_decl.h"
#include "power/intents/head_history_journal_fwd.h"

namespace vantorel::power {

// Ordered: the position is the case number.
enum class NativeBrightnessError {
    unsupported,   // no usable target set; a value cannot be read or lies outside 0 to 1
    changed,       // a value is not the one expected (someone else set it), or the entry is final
    stale,         // the head moved on; a session off the main thread, bound twice or wrongly, superseded
    storage,       // the file, its folder or a stored record is not as required
    capacity,      // the generation counter or the history is full
    effectFailed,  // a written value did not read back within the tolerance
};

std::string_view toString(NativeBrightnessError error);
using NativeBrightnessFailure = core::NativeFailure<NativeBrightnessError>;

// Every comparison of a hardware value with a journalled one (32-bit arithmetic).
inline constexpr float kNativeBrightnessTolerance = 0.015f;
bool brightnessWithin(float a, float b);

// One brightness control in one boot of the computer; equal on all four fields.
struct NativeBrightnessTarget {
    enum class Kind { display, displayRegistry, keyboard, keyboardRegistry };

    Kind kind = Kind::display;
    std::string boot;                        // UUID of the boot in which identifier was taken
    std::string identifier;                  // display: a UUID; other kinds: canonical non-zero decimal
    std::optional<std::string> displayUUID;  // present only for displayRegistry

    bool isDisplay() const { return kind == Kind::display || kind == Kind::displayRegistry; }
    // storage unless the fields follow the rules of the kind.
    void validate() const;

    bool operator==(const NativeBrightnessTarget&) const = default;
    auto operator<=>(const NativeBrightnessTarget&) const = default;
};

struct NativeBrightnessRecord {
    enum class Phase { planned, inherited, applied, restored, abandoned };

    // The three values are 32-bit quantities, kept as doubles that hold float values exactly
    // (the record tables read and write doubles); decode() rounds what it reads to float.
    struct Entry {
        NativeBrightnessTarget target;
        double before = 0;          // the value to restore to
        double observedBefore = 0;  // the value read when the record was reserved
        double written = 0;         // the dimmed value; always 0 in records made by reserve
        Phase phase = Phase::planned;

        bool isOpen() const { return phase == Phase::planned || phase == Phase::inherited || phase == Phase::applied; }
        bool operator==(const Entry&) const = default;
    };

    static constexpr std::size_t kMaxEncodedBytes = 16'384;

    std::string id;       // UUID, upper case
    std::string owner;    // UUID: the session that reserved it
    std::string runtime;  // UUID: the application run
    std::optional<authority::NativePowerResourceOwner> physicalOwner;
    int64_t generation = 1;
    int64_t createdAt = 1;  // wall clock, ms since 1970
    std::vector<Entry> entries;

    bool hasOpenEntry() const;
    // storage unless every rule holds (owner, counters, 1 or 2 entries of distinct targets with
    // exactly one display, values finite in 0 to 1, written 0).
    void validate() const;
    // validate(), then compact JSON of at most 16,384 bytes; storage otherwise.
    std::string encode() const;
    static core::Expected<NativeBrightnessRecord, core::DecodeError> decode(std::string_view text);

    bool operator==(const NativeBrightnessRecord&) const = default;
};

VT_RECORD(NativeBrightnessTarget);
VT_RECORD(NativeBrightnessRecord::Entry);
VT_RECORD(NativeBrightnessRecord);

std::string_view toString(NativeBrightnessRecord::Phase phase);
std::string_view toString(NativeBrightnessTarget::Kind kind);

class NativeBrightnessJournal final {
public:
    static constexpr const char* kFileName = "power-observations.sqlite";

    using Observed = std::vector<std::pair<NativeBrightnessTarget, float>>;
    // Receives the stored head and may change it; throws to refuse (nothing is written then).
    using Body = std::function<void(NativeBrightnessRecord& head)>;

    // Opens or creates the journal in `directory`, which must be the reservation's folder, under
    // the held reservation of `deviceId`. Throws NativeBrightnessFailure(storage), the
    // reservation's NativePowerIntentFailure, or the database's errors.
    static std::unique_ptr<NativeBrightnessJournal> open(const std::filesystem::path& directory,
                                                         authority::NativePowerReservation& reservation,
                                                         const std::string& deviceId);
    ~NativeBrightnessJournal();

    const std::filesystem::path& directory() const;

    // The head, or none for an empty journal (read transaction).
    std::optional<NativeBrightnessRecord> current();
    // A new head with one entry per observed target, in order (write transaction). An entry the
    // previous head still owes is carried over ("inherited", its `before` kept) while the target
    // still reads its dimmed value.
    NativeBrightnessRecord reserve(const std::string& owner, const std::string& runtime,
                                   const std::optional<authority::NativePowerResourceOwner>& physicalOwner,
                                   const Observed& observed, int64_t now);
    // Loads the head, proves it is `record` (id, owner, runtime, physical owner, generation; the
    // entries may differ), runs the body on it and stores the result (write transaction).
    void withCurrent(const NativeBrightnessRecord& record, const Body& body);

    storage::Database& database();

private:
    using Journal = effect_journal::HeadHistoryJournal<NativeBrightnessRecord, NativeBrightnessError>;

    explicit NativeBrightnessJournal(std::unique_ptr<Journal> journal);

    std::unique_ptr<Journal> journal_;
};

}  // namespace vantorel::power
