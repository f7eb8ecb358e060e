#include "input/native_human_desktop.h"

#include <algorithm>
#include <vector>

#include "core/record.h"
#include "core/uuid.h"

namespace vantorel::input {

namespace {

constexpr std::string_view kOutcomeNames[] = {"started", "completed", "failed", "uncertain"};

std::optional<std::size_t> parseOutcome(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kOutcomeNames); ++i) {
        if (kOutcomeNames[i] == text) return i;
    }
    return std::nullopt;
}
std::string_view outcomeName(std::size_t index) {
    return index < std::size(kOutcomeNames) ? kOutcomeNames[index] : std::string_view();
}

}  // namespace

std::string_view wireName(NativeHumanDesktopOutcome outcome) { return outcomeName(static_cast<std::size_t>(outcome)); }

std::optional<NativeHumanDesktopOutcome> desktopOutcomeFromWire(std::string_view text) {
    const auto index = parseOutcome(text);
    if (!index) return std::nullopt;
    return static_cast<NativeHumanDesktopOutcome>(*index);
}

VT_RECORD_TABLE(NativeHumanDesktopResult, VT_FIELD(NativeHumanDesktopResult, reference),
                VT_FIELD(NativeHumanDesktopResult, attemptId), VT_FIELD(NativeHumanDesktopResult, requestId),
                VT_FIELD(NativeHumanDesktopResult, command),
                VT_FIELD(NativeHumanDesktopResult, outcome).wireNames(kOutcomeNames))

void NativeHumanDesktopController::reconcileAfterRecovery() {
    // A copy: settling removes entries on the way.
    std::vector<std::shared_ptr<Entry>> entries;
    entries.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) entries.push_back(entry);
    for (const auto& entry : entries) {
        if (!entry->ticket) continue;
        const auto& ticket = *entry->ticket;
        NativeInputSnapshot snapshot;
        try {
            // Both locks only tried, the pinned identity proved, the file read; nothing written.
            snapshot = ticket.journal->snapshot();
        } catch (...) {
            continue;
        }
        const bool inFlight = snapshot.owner && *snapshot.owner == ticket.owner &&
                              std::find(snapshot.desktop.begin(), snapshot.desktop.end(), ticket.id) !=
                                  snapshot.desktop.end();
        if (inFlight) continue;
        entries_.erase(entry->id);
        if (entry->cancel) {
            auto cancel = std::move(entry->cancel);
            entry->cancel = nullptr;
            cancel();
        }
        if (entry->onSettled) entry->onSettled();
    }
}

std::string NativeHumanDesktopController::addEntryForTesting(
    const NativeHumanPeerContext& context, std::string command, std::string requestId, std::function<void()> onSettled,
    std::optional<NativeInputOwnershipJournal::DesktopTicket> ticket, Cancel cancel) {
    auto entry = std::make_shared<Entry>();
    entry->id = core::uuidUpper();
    entry->context = context;
    entry->request = {std::move(command), std::move(requestId)};
    entry->onSettled = std::move(onSettled);
    entry->ticket = std::move(ticket);
    entry->cancel = std::move(cancel);
    entries_.emplace(entry->id, entry);
    return entry->id;
}

}  // namespace vantorel::input
