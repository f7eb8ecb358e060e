#include "power/intents/sleep_switch_journal.h"

#include "core/uuid.h"
#include "power/intents/head_history_journal.h"
#include "power/native_power_failures.h"

namespace vantorel::power {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSleepSwitchPhaseNames[] = {"prepared", "launching", "applied", "restoring",
                                                       "restored", "uncertain", "abandoned"};
// The record is at most 4,096 bytes; the owner nests one level.
constexpr core::json::Limits kSleepSwitchRecordLimits{.maxBytes = SleepSwitchRecord::kMaxEncodedBytes, .maxDepth = 4};

constexpr effect_journal::Schema kSleepSwitchSchema{
    .fileName = SleepSwitchJournal::kFileName,
    .resource = "pmset",
    .migration = "pmset_observations_v1",
    .createHead = "CREATE TABLE pmset_head(resource TEXT PRIMARY KEY NOT NULL CHECK(resource='pmset'),id TEXT NOT NULL "
                  "REFERENCES pmset_history(id),generation INTEGER NOT NULL CHECK(generation>0))",
};

}  // namespace

VT_RECORD_TABLE(SleepSwitchRecord, VT_FIELD(SleepSwitchRecord, id), VT_FIELD(SleepSwitchRecord, owner),
                VT_FIELD(SleepSwitchRecord, runtime), VT_FIELD(SleepSwitchRecord, physicalOwner),
                VT_FIELD(SleepSwitchRecord, generation), VT_FIELD(SleepSwitchRecord, createdAt),
                VT_FIELD(SleepSwitchRecord, before),
                VT_FIELD(SleepSwitchRecord, phase).wireNames(kSleepSwitchPhaseNames))

std::string_view toString(SleepSwitchError error) {
    switch (error) {
    case SleepSwitchError::unavailable: return "unavailable";
    case SleepSwitchError::stale: return "stale";
    case SleepSwitchError::storage: return "storage";
    case SleepSwitchError::capacity: return "capacity";
    case SleepSwitchError::failed: return "failed";
    case SleepSwitchError::busy: return "busy";
    }
    return "unknown";
}

std::string_view toString(SleepSwitchRecord::Phase phase) {
    const auto index = static_cast<std::size_t>(phase);
    return index < std::size(kSleepSwitchPhaseNames) ? kSleepSwitchPhaseNames[index] : std::string_view();
}

// ---- Record ----

void SleepSwitchRecord::validate() const {
    effect_journal::validateIdentity<SleepSwitchError>(*this);
    if (physicalOwner && (!core::isUuid(physicalOwner->id) || !core::isUuid(physicalOwner->runtime) ||
                          (physicalOwner->intentId && !core::isUuid(*physicalOwner->intentId))))
        fail(SleepSwitchError::storage);
}

std::string SleepSwitchRecord::encode() const { return effect_journal::encode<SleepSwitchError>(*this); }

core::Expected<SleepSwitchRecord, core::DecodeError> SleepSwitchRecord::decode(std::string_view text) {
    return effect_journal::decode<SleepSwitchRecord>(text, kSleepSwitchRecordLimits);
}

// ---- Journal ----

std::unique_ptr<SleepSwitchJournal> SleepSwitchJournal::open(const fs::path& directory,
                                                             authority::NativePowerReservation& reservation,
                                                             const std::string& deviceId) {
    return std::unique_ptr<SleepSwitchJournal>(
        new SleepSwitchJournal(std::make_unique<Journal>(kSleepSwitchSchema, directory, reservation, deviceId)));
}

SleepSwitchJournal::SleepSwitchJournal(std::unique_ptr<Journal> journal) : journal_(std::move(journal)) {}

SleepSwitchJournal::~SleepSwitchJournal() = default;

const fs::path& SleepSwitchJournal::directory() const { return journal_->directory(); }

storage::Database& SleepSwitchJournal::database() { return journal_->database(); }

std::optional<SleepSwitchRecord> SleepSwitchJournal::current() { return journal_->current(); }

SleepSwitchRecord SleepSwitchJournal::reserve(const std::string& owner, const std::string& runtime,
                                              const std::optional<authority::NativePowerResourceOwner>& physicalOwner,
                                              bool observed, int64_t now) {
    const auto admit = [](const std::optional<SleepSwitchRecord>& head,
                          const std::optional<authority::NativePowerResourceOwner>& bound) {
        // Only an applied head of the same physical owner can be taken over while it is open.
        if (head && !head->closed() && (head->physicalOwner != bound || head->phase != SleepSwitchRecord::Phase::applied))
            fail(SleepSwitchError::busy);
    };
    const auto fill = [observed](const std::optional<SleepSwitchRecord>& head, SleepSwitchRecord& record) {
        record.phase = observed ? SleepSwitchRecord::Phase::applied : SleepSwitchRecord::Phase::prepared;
        // An earlier owner's saved value is carried over while the setting stays on.
        record.before = head && !head->closed() && observed ? head->before : observed;
    };
    return journal_->reserve(owner, runtime, physicalOwner, now, admit, fill);
}

SleepSwitchRecord SleepSwitchJournal::checked(const SleepSwitchRecord& record) { return journal_->checked(record); }

void SleepSwitchJournal::mark(const SleepSwitchRecord& record, SleepSwitchRecord::Phase phase) {
    journal_->update(record, [phase](SleepSwitchRecord& head) { head.phase = phase; });
}

}  // namespace vantorel::power
