#include "power/intents/native_brightness_journal.h"

#include <charconv>
#include <cmath>

#include "core/uuid.h"
#include "power/intents/head_history_journal.h"
#include "power/native_power_failures.h"

namespace vantorel::power {

namespace fs = std::filesystem;

namespace {

using BrightnessPhase = NativeBrightnessRecord::Phase;
using BrightnessKind = NativeBrightnessTarget::Kind;

constexpr std::string_view kBrightnessPhaseNames[] = {"planned", "inherited", "applied", "restored", "abandoned"};
constexpr std::string_view kBrightnessKindNames[] = {"display", "displayRegistry", "keyboard", "keyboardRegistry"};
// record > entries > entry > target, and the owner one level below the record.
constexpr core::json::Limits kBrightnessRecordLimits{.maxBytes = NativeBrightnessRecord::kMaxEncodedBytes, .maxDepth = 6};

constexpr effect_journal::Schema kBrightnessSchema{
    .fileName = NativeBrightnessJournal::kFileName,
    .resource = "brightness",
    .migration = "brightness_observations_v1",
    .createHead = "CREATE TABLE brightness_head(resource TEXT PRIMARY KEY CHECK(resource='brightness'),id TEXT NOT "
                  "NULL REFERENCES brightness_history(id),generation INTEGER NOT NULL CHECK(generation>0))",
};

// Non-empty canonical decimal of a non-zero unsigned 64-bit number: no sign, no leading zero.
bool canonicalNonZeroDecimal(std::string_view text) {
    if (text.empty() || text.front() == '0') return false;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value != 0;
}

bool storedFraction(double value) { return std::isfinite(value) && value >= 0.0 && value <= 1.0; }

// The earlier record's saved value, for a target that still shows what that record dimmed it to.
// Besides dimmed entries ("applied", "inherited") a "planned" one counts: a run that was killed
// after its dimming write but before it marked the entry must not have the dimmed value taken for
// the user's.
const NativeBrightnessRecord::Entry* inheritable(const std::optional<NativeBrightnessRecord>& head,
                                                 const NativeBrightnessTarget& target, float value) {
    if (!head) return nullptr;
    for (const auto& entry : head->entries) {
        if (entry.target == target && entry.isOpen() && brightnessWithin(static_cast<float>(entry.written), value))
            return &entry;
    }
    return nullptr;
}

}  // namespace

VT_RECORD_TABLE(NativeBrightnessTarget, VT_FIELD(NativeBrightnessTarget, kind).wireNames(kBrightnessKindNames),
                VT_FIELD(NativeBrightnessTarget, boot), VT_FIELD(NativeBrightnessTarget, identifier),
                VT_FIELD(NativeBrightnessTarget, displayUUID))

using Entry = NativeBrightnessRecord::Entry;
VT_RECORD_TABLE(NativeBrightnessRecord::Entry, VT_FIELD(Entry, target), VT_FIELD(Entry, before),
                VT_FIELD(Entry, observedBefore), VT_FIELD(Entry, written),
                VT_FIELD(Entry, phase).wireNames(kBrightnessPhaseNames))

VT_RECORD_TABLE(NativeBrightnessRecord, VT_FIELD(NativeBrightnessRecord, id), VT_FIELD(NativeBrightnessRecord, owner),
                VT_FIELD(NativeBrightnessRecord, runtime), VT_FIELD(NativeBrightnessRecord, physicalOwner),
                VT_FIELD(NativeBrightnessRecord, generation), VT_FIELD(NativeBrightnessRecord, createdAt),
                VT_FIELD(NativeBrightnessRecord, entries))

std::string_view toString(NativeBrightnessError error) {
    switch (error) {
    case NativeBrightnessError::unsupported: return "unsupported";
    case NativeBrightnessError::changed: return "changed";
    case NativeBrightnessError::stale: return "stale";
    case NativeBrightnessError::storage: return "storage";
    case NativeBrightnessError::capacity: return "capacity";
    case NativeBrightnessError::effectFailed: return "effectFailed";
    }
    return "unknown";
}

std::string_view toString(NativeBrightnessRecord::Phase phase) {
    const auto index = static_cast<std::size_t>(phase);
    return index < std::size(kBrightnessPhaseNames) ? kBrightnessPhaseNames[index] : std::string_view();
}

std::string_view toString(NativeBrightnessTarget::Kind kind) {
    const auto index = static_cast<std::size_t>(kind);
    return index < std::size(kBrightnessKindNames) ? kBrightnessKindNames[index] : std::string_view();
}

bool brightnessWithin(float a, float b) { return std::fabs(a - b) <= kNativeBrightnessTolerance; }

// ---- Target and record ----

void NativeBrightnessTarget::validate() const {
    if (!core::isUuid(boot)) fail(NativeBrightnessError::storage);
    if (kind == BrightnessKind::display) {
        if (!core::isUuid(identifier) || displayUUID) fail(NativeBrightnessError::storage);
        return;
    }
    if (!canonicalNonZeroDecimal(identifier)) fail(NativeBrightnessError::storage);
    if (kind == BrightnessKind::displayRegistry) {
        if (!displayUUID || !core::isUuid(*displayUUID)) fail(NativeBrightnessError::storage);
    } else if (displayUUID) {
        fail(NativeBrightnessError::storage);
    }
}

bool NativeBrightnessRecord::hasOpenEntry() const {
    for (const auto& entry : entries)
        if (entry.isOpen()) return true;
    return false;
}

void NativeBrightnessRecord::validate() const {
    effect_journal::validateIdentity<NativeBrightnessError>(*this);
    if (entries.empty() || entries.size() > 2) fail(NativeBrightnessError::storage);
    if (entries.size() == 2 && entries[0].target == entries[1].target) fail(NativeBrightnessError::storage);
    std::size_t displays = 0;
    for (const auto& entry : entries) displays += entry.target.isDisplay() ? 1 : 0;
    if (displays != 1) fail(NativeBrightnessError::storage);
    for (const auto& entry : entries) {
        entry.target.validate();
        // -0 compares equal to 0 and passes.
        if (!storedFraction(entry.before) || !storedFraction(entry.observedBefore)) fail(NativeBrightnessError::storage);
        if (!std::isfinite(entry.written) || entry.written != 0.0) fail(NativeBrightnessError::storage);
    }
}

std::string NativeBrightnessRecord::encode() const { return effect_journal::encode<NativeBrightnessError>(*this); }

core::Expected<NativeBrightnessRecord, core::DecodeError> NativeBrightnessRecord::decode(std::string_view text) {
    auto record = effect_journal::decode<NativeBrightnessRecord>(text, kBrightnessRecordLimits);
    if (!record) return record;
    // Out-of-range values become infinite here and fail validate().
    for (auto& entry : record->entries) {
        entry.before = static_cast<float>(entry.before);
        entry.observedBefore = static_cast<float>(entry.observedBefore);
        entry.written = static_cast<float>(entry.written);
    }
    return record;
}

// ---- Journal ----

std::unique_ptr<NativeBrightnessJournal> NativeBrightnessJournal::open(const fs::path& directory,
                                                                       authority::NativePowerReservation& reservation,
                                                                       const std::string& deviceId) {
    return std::unique_ptr<NativeBrightnessJournal>(
        new NativeBrightnessJournal(std::make_unique<Journal>(kBrightnessSchema, directory, reservation, deviceId)));
}

NativeBrightnessJournal::NativeBrightnessJournal(std::unique_ptr<Journal> journal) : journal_(std::move(journal)) {}

NativeBrightnessJournal::~NativeBrightnessJournal() = default;

const fs::path& NativeBrightnessJournal::directory() const { return journal_->directory(); }

storage::Database& NativeBrightnessJournal::database() { return journal_->database(); }

std::optional<NativeBrightnessRecord> NativeBrightnessJournal::current() { return journal_->current(); }

NativeBrightnessRecord NativeBrightnessJournal::reserve(
    const std::string& owner, const std::string& runtime,
    const std::optional<authority::NativePowerResourceOwner>& physicalOwner, const Observed& observed, int64_t now) {
    const auto admit = [](const std::optional<NativeBrightnessRecord>& head,
                          const std::optional<authority::NativePowerResourceOwner>& bound) {
        // A head whose entries are all final can be followed by anyone.
        if (head && head->hasOpenEntry() && head->physicalOwner != bound) fail(NativeBrightnessError::stale);
    };
    const auto fill = [&observed](const std::optional<NativeBrightnessRecord>& head, NativeBrightnessRecord& record) {
        for (const auto& [target, value] : observed) {
            Entry entry{
                .target = target, .before = value, .observedBefore = value, .written = 0.0f, .phase = BrightnessPhase::planned};
            if (const Entry* earlier = inheritable(head, target, value)) {
                entry.before = earlier->before;
                entry.phase = BrightnessPhase::inherited;
            }
            record.entries.push_back(std::move(entry));
        }
    };
    return journal_->reserve(owner, runtime, physicalOwner, now, admit, fill);
}

void NativeBrightnessJournal::withCurrent(const NativeBrightnessRecord& record, const Body& body) {
    journal_->update(record, body);
}

}  // namespace vantorel::power
