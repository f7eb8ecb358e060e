#include "desktop/alias_service.h"

#include <limits>

#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "core/private_files.h"
#include "core/record.h"
#include "core/scheduler.h"
#include "desktop/target_text.h"

namespace vantorel::desktop {

VT_RECORD_TABLE(AliasEntry, VT_FIELD(AliasEntry, query), VT_FIELD(AliasEntry, target), VT_FIELD(AliasEntry, createdAt),
                VT_FIELD(AliasEntry, useCount))

namespace {

void aliasLog(const std::string& message) { core::log("AliasService", message); }

constexpr core::json::Limits kFileLimits{16 * 1024 * 1024, 64};

std::string describe(core::FileError error) {
    switch (error) {
        case core::FileError::missing: return "the file does not exist";
        case core::FileError::unsafe: return "the file is a link, not ours, or open to others";
        case core::FileError::busy: return "the file is busy";
        case core::FileError::io: return "the file could not be read or written";
    }
    return "the file could not be used";
}

}  // namespace

AliasService::AliasService(core::Scheduler& scheduler, const core::Clock& clock, const std::filesystem::path& home,
                           std::optional<std::filesystem::path> fileURL)
    : scheduler_(scheduler), clock_(clock) {
    if (fileURL) {
        aliasesFileURL_ = std::move(*fileURL);
    } else {
        const auto folder = home / kFolderName;
        // Made private now; a failure shows up at each save.
        (void)core::openPrivateFolder(folder);
        aliasesFileURL_ = folder / kFileName;
    }
    loadAliases();
}

std::string AliasService::normalizeQuery(std::string_view query) { return text::normalizeQuery(query); }

void AliasService::loadAliases() {
    const auto fail = [](const std::string& description) { aliasLog("Could not load aliases: " + description); };
    auto folder = core::openPrivateFolder(aliasesFileURL_.parent_path());
    if (!folder) return fail(describe(folder.error()));
    auto file = core::openPrivateFile(folder->get(), aliasesFileURL_.filename().string(), {.tighten = true});
    if (!file) return fail(describe(file.error()));
    auto content = core::readAll(file->get(), kFileLimits.maxBytes);
    if (!content) return fail(describe(content.error()));
    auto document = core::json::parseObject(*content, kFileLimits);
    if (!document) return fail("the file is not a JSON object (" + std::string(core::json::toString(document.error())) + ")");
    std::map<std::string, AliasEntry> loaded;
    for (const auto member : document->root().members()) {
        auto entry = core::decodeRecord<AliasEntry>(member.value);
        if (!entry) return fail("alias \"" + std::string(member.name) + "\": " + entry.error().description());
        loaded.emplace(std::string(member.name), std::move(*entry));
    }
    aliases_ = std::move(loaded);
}

void AliasService::saveAliases() {
    core::json::Writer writer({.pretty = true});
    writer.beginObject();
    for (const auto& [query, entry] : aliases_) {
        writer.key(query);
        core::writeRecord(writer, entry);
    }
    writer.endObject();
    const auto text = std::move(writer).result();
    if (!text) return aliasLog("Failed to save aliases: an alias could not be written as JSON");
    auto folder = core::openPrivateFolder(aliasesFileURL_.parent_path());
    if (!folder) return aliasLog("Failed to save aliases: " + describe(folder.error()));
    const auto written = core::replacePrivateFile(folder->get(), aliasesFileURL_.filename().string(), *text);
    if (!written) aliasLog("Failed to save aliases: " + describe(written.error()));
}

std::optional<protocol::ResolvedCandidate> AliasService::peekAlias(std::string_view query) const {
    const auto found = aliases_.find(normalizeQuery(query));
    if (found == aliases_.end()) return std::nullopt;
    return found->second.target;
}

std::optional<protocol::ResolvedCandidate> AliasService::getAlias(std::string_view query) {
    const auto found = aliases_.find(normalizeQuery(query));
    if (found == aliases_.end()) return std::nullopt;
    if (found->second.useCount < std::numeric_limits<std::int64_t>::max()) ++found->second.useCount;
    auto target = found->second.target;
    saveAliases();
    return target;
}

void AliasService::removeAlias(std::string_view query) {
    if (aliases_.erase(normalizeQuery(query)) > 0) saveAliases();
}

void AliasService::addAlias(std::string query, protocol::ResolvedCandidate target) {
    scheduler_.post([this, alive = liveness_.token(), query = std::move(query), target = std::move(target)] {
        if (alive) learn(query, target);
    });
}

void AliasService::evaluateForAutoLearning(std::string query, protocol::ResolvedCandidate target,
                                           std::vector<protocol::ActionHistoryEntry> history) {
    scheduler_.post([this, alive = liveness_.token(), query = std::move(query), target = std::move(target),
                     history = std::move(history)] {
        if (alive) evaluate(query, target, history);
    });
}

void AliasService::learn(const std::string& query, const protocol::ResolvedCandidate& target) {
    const std::string key = normalizeQuery(query);
    AliasEntry entry;
    entry.query = key;
    entry.target = target;
    entry.target.confidence = 1.0;
    entry.target.scope = protocol::ResolveScope::knownAliases;
    entry.createdAt = static_cast<double>(clock_.wallMillis()) / 1000.0 - kReferenceEpochSeconds;
    entry.useCount = 1;
    aliases_.insert_or_assign(key, std::move(entry));
    saveAliases();
    aliasLog("Learned new alias: '" + key + "' -> " + target.name);
}

void AliasService::evaluate(const std::string& query, const protocol::ResolvedCandidate& target,
                            const std::vector<protocol::ActionHistoryEntry>& history) {
    const std::string key = normalizeQuery(query);
    if (aliases_.count(key) != 0) return;
    int matches = 0;
    for (const auto& entry : history)
        if (entry.resolvedTarget.name == target.name && entry.resolvedTarget.targetType == target.targetType &&
            normalizeQuery(entry.query) == key)
            ++matches;
    if (matches >= kLearnAfter) addAlias(query, target);
}

}  // namespace vantorel::desktop
