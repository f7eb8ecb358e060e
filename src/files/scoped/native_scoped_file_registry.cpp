#include "files/scoped/native_scoped_file_registry.h"

#include <algorithm>
#include <cmath>

#include "core/clock.h"
#include "core/uuid.h"
#include "files/scoped/native_scoped_files_request.h"
#include "files/search/native_scoped_file_match.h"

namespace vantorel::files {

namespace {

bool isVersionText(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

NativeScopedFileRegistry::NativeScopedFileRegistry(ClockReading clock) : clock_(std::move(clock)) {}

NativeScopedFileRegistry::NativeScopedFileRegistry(const core::Clock& clock)
    : clock_([&clock] { return static_cast<double>(clock.wallMillis()) / 1000.0; }) {}

void NativeScopedFileRegistry::clear() {
    records_.clear();
    order_.clear();
    transport_.reset();
}

core::Expected<double, NativeScopedFileRegistry::Error> NativeScopedFileRegistry::now() {
    const double t = clock_();
    if (!std::isfinite(t)) {
        clear();
        return core::unexpected(Error(NativeScopedFilesError::reference));
    }
    if (lastClock_ && t < *lastClock_) {
        clear();
        lastClock_ = t;
        return core::unexpected(Error(NativeScopedFilesError::reference));
    }
    lastClock_ = t;
    std::erase_if(records_, [t](const auto& item) { return item.second.expires <= t; });
    std::erase_if(order_, [this](const std::string& id) { return !records_.contains(id); });
    return t;
}

core::Expected<std::vector<NativeScopedFileEntry>, NativeScopedFileRegistry::Error> NativeScopedFileRegistry::install(
    const std::vector<NativeScopedFileMatch>& matches, const NativeScopedFileClientContext& client,
    const NativeFileScope& selection, bool redactParentHints) {
    if (auto valid = selection.validate(); !valid) return core::unexpected(Error(valid.error()));
    const auto t = now();
    if (!t) return core::unexpected(t.error());
    const auto invalid = core::unexpected(Error(NativeScopedFilesError::invalid));
    if (client.transport.ownerId.empty() || client.transport.sessionId.empty()) return invalid;
    if (!NativeScopedFilesRequest::identifier(client.connectionId)) return invalid;
    if (!isVersionText(selection.fingerprint)) return invalid;
    if (matches.size() > kMaxMatches) return invalid;
    if (!transport_ || *transport_ != client.transport) {
        records_.clear();
        order_.clear();
        transport_ = client.transport;
    }
    std::vector<NativeScopedFileEntry> entries;
    const double expires = *t + kLifetimeSeconds;
    for (const auto& match : matches) {
        while (order_.size() >= kMaxTickets) {
            records_.erase(order_.front());
            order_.pop_front();
        }
        std::string id = core::uuidLower();
        while (records_.contains(id)) id = core::uuidLower();
        std::optional<NativeScopedFileTicketRoot> root;
        if (match.reference)
            root = NativeScopedFileTicketRoot{match.reference->root(), match.reference->rootIdentity()};
        records_[id] = Record{client, selection.fingerprint,
                              NativeScopedFileTicket{match.url, match.reference ? match.reference->version() : "",
                                                     selection, std::move(root)},
                              expires};
        order_.push_back(id);
        std::optional<std::string> hint;
        if (redactParentHints && match.reference) hint = match.reference->name();
        entries.push_back(NativeScopedFileEntry::make(id, match, hint));
    }
    return entries;
}

core::Expected<NativeScopedFileTicket, NativeScopedFileRegistry::Error> NativeScopedFileRegistry::ticket(
    const std::string& fileId, const NativeScopedFileClientContext& client, const std::string& fingerprint) {
    if (auto t = now(); !t) return core::unexpected(t.error());
    const auto expired = core::unexpected(Error(NativeScopedFilesError::reference));
    const auto found = records_.find(fileId);
    if (found == records_.end()) return expired;
    const auto& record = found->second;
    if (record.client != client || record.fingerprint != fingerprint) return expired;
    // Issued beneath a folder that has since gone from its path, or been replaced there: the grant
    // it was issued under has ended for it, whatever a scope built now finds.
    if (const auto& root = record.ticket.root; root && !isRecordedFolderAt(root->path, root->identity))
        return core::unexpected(Error(NativeFolderGrantError::expired));
    return record.ticket;
}

}  // namespace vantorel::files
