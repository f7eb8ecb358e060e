// The three search entry points and the pipeline they share.

#include <cinttypes>
#include <cstdio>
#include <unordered_set>

#include "core/iso8601.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "core/text.h"
#include "files/grants/confined_io.h"
#include "files/search/file_launcher_internal.h"
#include "files/search/file_launcher_service.h"

namespace vantorel::files {

using namespace launcher;

namespace {

constexpr std::string_view kSearchTag = "FileLauncher";

std::optional<std::int64_t> bound(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return core::parseIso8601(*text);
}

// "2024-05-01 10:00:00 +0000", or "nil".
std::string describeDate(const std::optional<std::int64_t>& millis) {
    if (!millis) return "nil";
    auto text = core::formatIso8601Seconds(*millis);
    if (!text) return "nil";
    std::string out = *text;
    out[10] = ' ';
    out.pop_back();
    return out + " +0000";
}

std::string formatMillis(double ms) { return core::fixedDecimal(ms, 0); }

bool validQuery(const std::string& query) {
    return query.size() <= FileLauncherService::kMaxQueryBytes && query.find('\0') == std::string::npos;
}

}  // namespace

QCoro::Task<std::vector<FileLauncherService::Candidate>> FileLauncherService::searchRanked(
    const protocol::SearchFilesPayload& payload) {
    KindFilter kindFilter;
    if (payload.kinds) {
        std::set<protocol::FileKind> kinds;
        for (const auto& text : *payload.kinds) {
            if (auto kind = protocol::fileKindFromWire(text)) kinds.insert(*kind);
        }
        if (!kinds.empty()) kindFilter = std::move(kinds);
    }
    DateBounds dates{bound(payload.modifiedAfter), bound(payload.modifiedBefore), bound(payload.createdAfter),
                     bound(payload.createdBefore)};
    if (!scope_ && (payload.modifiedAfter || payload.modifiedBefore || payload.createdAfter || payload.createdBefore)) {
        core::log(kSearchTag, "Date filters — modifiedAfter: " + describeDate(dates.modifiedAfter) +
                            ", modifiedBefore: " + describeDate(dates.modifiedBefore) +
                            ", createdAfter: " + describeDate(dates.createdAfter) +
                            ", createdBefore: " + describeDate(dates.createdBefore) +
                            " (raw: " + payload.modifiedAfter.value_or("nil") + ")");
    }

    auto candidates = co_await runSpotlightMultiPass(payload.query, kindFilter, payload.folderHint, dates);
    if (scopedSearchError_) co_return std::vector<Candidate>{};
    if (candidates.empty()) {
        core::log(kSearchTag, "All Spotlight passes returned 0 — falling back to directory scan");
        auto scanned = scanCommonDirectories(payload.query, kindFilter, payload.folderHint, dates);
        if (scanned) {
            candidates = std::move(*scanned);
        } else if (scope_) {
            scopedSearchError_ = scanned.error();
        } else {
            core::log(kSearchTag, "Directory scan fallback error: " + std::string(toString(scanned.error())));
        }
    }
    co_return rank(candidates, payload.query, payload.folderHint);
}

QCoro::Task<protocol::FileSearchResultsPayload> FileLauncherService::searchFiles(protocol::SearchFilesPayload payload) {
    protocol::FileSearchResultsPayload reply;
    if (scope_) {
        reply.query = payload.query;
        reply.error = std::string(protocol::FileSearchResultsPayload::kScopedFileSearchRequired);
        co_return reply;
    }
    // A query the search cannot take is refused whole; it is not echoed back when oversized.
    if (!validQuery(payload.query)) {
        if (payload.query.size() <= kMaxQueryBytes) reply.query = payload.query;
        reply.error = std::string(toString(NativeFileSearchError::invalid));
        co_return reply;
    }
    const std::int64_t started = platform_.scheduler.clock().uptimeMillis();
    std::int64_t count = kDefaultResults;
    if (payload.limit) count = std::clamp<std::int64_t>(*payload.limit, 0, kMaxResults);

    const auto ranked = co_await searchRanked(payload);
    for (std::size_t i = 0; i < ranked.size() && static_cast<std::int64_t>(i) < count; ++i) {
        const auto id = registerFile(ranked[i].url);
        reply.results.push_back(buildEntry(id, ranked[i].url, ranked[i].score));
    }
    reply.query = payload.query;
    reply.durationMs = static_cast<double>(platform_.scheduler.clock().uptimeMillis() - started);
    core::log(kSearchTag, "SEARCH_FILES '" + payload.query + "' → " + std::to_string(reply.results.size()) + " results in " +
                        formatMillis(reply.durationMs) + "ms");
    co_return reply;
}

QCoro::Task<std::vector<FileLauncherService::LightweightHit>> FileLauncherService::searchFilesLightweight(
    std::string query, int limit, double timeoutSeconds) {
    std::vector<LightweightHit> hits;
    if (scope_ || limit <= 0 || !validQuery(query) || query.empty()) co_return hits;
    const auto cap = static_cast<std::size_t>(std::min(limit, 500)) * 2;
    const auto timeout = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::clamp(timeoutSeconds, 0.0, 60.0) * 1000.0));
    NamePredicate predicate;
    predicate.terms.push_back(query);
    predicate.keepDiacritics = true;
    const auto found = co_await runSpotlightPass(std::move(predicate), std::nullopt, DateBounds{}, cap, timeout);
    for (const auto& candidate : found)
        hits.push_back({candidate.url, lightweightScore(nameOf(candidate.url.native()), query)});
    std::stable_sort(hits.begin(), hits.end(), [](const LightweightHit& a, const LightweightHit& b) {
        return a.score > b.score;
    });
    if (hits.size() > static_cast<std::size_t>(limit)) hits.resize(static_cast<std::size_t>(limit));
    co_return hits;
}

QCoro::Task<core::Expected<std::vector<NativeScopedFileMatch>, NativeScopedSearchError>>
FileLauncherService::searchScopedCandidates(protocol::SearchFilesPayload payload) {
    using Result = core::Expected<std::vector<NativeScopedFileMatch>, NativeScopedSearchError>;
    const auto invalid = core::unexpected(NativeScopedSearchError(NativeFileSearchError::invalid));
    if (!scope_ || payload.query.empty() || !validQuery(payload.query)) co_return Result(invalid);
    if (payload.limit && (*payload.limit < 1 || *payload.limit > kMaxResults)) co_return Result(invalid);

    scopedSearchError_.reset();
    if (auto current = scope_->withCurrent([] {}); !current)
        co_return Result(core::unexpected(NativeScopedSearchError(current.error())));
    // The scope stays alive for the whole search, even if the instance's owner lets go of it.
    const auto scope = scope_;

    const auto ranked = co_await searchRanked(payload);
    if (scopedSearchError_) co_return Result(core::unexpected(*scopedSearchError_));
    if (auto current = scope->withCurrent([] {}); !current)
        co_return Result(core::unexpected(NativeScopedSearchError(current.error())));

    const auto roots = scope->checkedRoots();
    const std::size_t count = static_cast<std::size_t>(payload.limit.value_or(kDefaultResults));
    std::vector<NativeScopedFileMatch> matches;
    std::unordered_set<std::string> matched;
    for (const auto& candidate : ranked) {
        if (matches.size() >= count) break;
        if (!candidate.snapshot) continue;
        const std::string path = confined::standardize(candidate.url.native());
        if (matched.count(path) != 0) continue;
        auto reference = NativeFileReference::make(candidate.url, roots, candidate.snapshot->version);
        if (!reference) {
            if (const auto* grant = std::get_if<NativeFolderGrantError>(&reference.error()))
                co_return Result(core::unexpected(NativeScopedSearchError(*grant)));
            continue;
        }
        matches.push_back({candidate.url, std::shared_ptr<NativeFileReference>(std::move(*reference)),
                           inferKind(candidate.url), candidate.score});
        matched.insert(path);
    }
    co_return Result(std::move(matches));
}

}  // namespace vantorel::files
