#pragma once
// FileLauncherService: finds files by name inside the folders the owner granted, and opens or
// reveals what it found.
//
// One unconfined instance (made by the request coordinator) serves "SEARCH_FILES", "OPEN_FILE",
// "REVEAL_FILE" and the target resolver's quick lookup for the life of the process; it searches the
// bookmark manager's folders under access, read afresh on every call, and answers with short
// path-search file ids. The scoped-files service makes one scoped instance per search request; its
// search stays inside that request's folder scope and confirms every hit as a confined file
// reference.
//
// Candidates come from up to three passes over the desktop's file-name index of decreasing
// strictness (the first pass with results ends the search), and, when every pass found nothing,
// from a walk of the folders; they are then ranked by how well their names match. Every candidate
// stays inside the granted folders, outside the excluded folders (node_modules, build, …) and the
// deny lists of secret-bearing names.
//
// Files are opened and revealed only through a confined reference under the granted folders,
// never when executable, with their device and inode checked just before and after the hand-over.
//
// Main thread only; searches suspend while the index works, so other work (another search
// included) can run in between.

#include <QCoroTask>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/async.h"
#include "core/expected.h"
#include "files/grants/bookmark_manager.h"
#include "files/grants/native_file_reference.h"
#include "files/grants/native_folder_scope.h"
#include "files/search/native_file_search_error.h"
#include "files/search/native_scoped_directory_scan.h"
#include "files/search/native_scoped_file_match.h"
#include "platform/file_index.h"
#include "platform/file_manager.h"
#include "platform/file_opener.h"
#include "platform/full_disk_access.h"
#include "protocol/file_payloads.h"

namespace vantorel::core {
class Scheduler;
}

namespace vantorel::files {

class FileLauncherService {
public:
    static constexpr std::size_t kRegistryMaxSize = 500;
    // Longest query a search takes, in UTF-8 bytes.
    static constexpr std::size_t kMaxQueryBytes = 2'000;
    static constexpr std::int64_t kMaxResults = 25;
    static constexpr std::int64_t kDefaultResults = 10;
    static constexpr std::chrono::milliseconds kShowItemsTimeout{3000};

    // What the service is built on. The scheduler and the facilities outlive it.
    struct Platform {
        core::Scheduler& scheduler;
        // The shared granted folders (the unconfined instance's roots and opening rule).
        std::shared_ptr<BookmarkManager> bookmarks;
        // The desktop's file-name index; null when there is none (the folder walk then serves).
        std::shared_ptr<platform::FileIndex> index;
        std::shared_ptr<platform::FileOpener> opener;
        std::shared_ptr<platform::FileManager> fileManager;
        // Whether ".gemini/antigravity" under the home folder may be searched.
        std::shared_ptr<platform::FullDiskAccess> fullDiskAccess;
        std::filesystem::path homeFolder;
        // The bounded walk of a scoped search's roots; NativeScopedDirectoryScan::walk on the
        // scheduler's clock when left empty.
        NativeScopedDirectoryScan::ForEachFile scopedWalk;
    };

    // One file a source found; its score is set by ranking.
    struct SearchSnapshot {
        std::string version;      // the NativeFileReference version when it was found
        double modifiedAt = 0.0;  // seconds since 1970
        bool operator==(const SearchSnapshot&) const = default;
    };
    struct Candidate {
        std::filesystem::path url;
        double score = 0.0;
        std::optional<SearchSnapshot> snapshot;  // where the confined walk reached it: index hits, scoped walks
        bool operator==(const Candidate&) const = default;
    };

    using KindFilter = std::optional<std::set<protocol::FileKind>>;
    // Milliseconds since 1970, inclusive.
    struct DateBounds {
        std::optional<std::int64_t> modifiedAfter;
        std::optional<std::int64_t> modifiedBefore;
        std::optional<std::int64_t> createdAfter;
        std::optional<std::int64_t> createdBefore;
        bool any() const { return modifiedAfter || modifiedBefore || createdAfter || createdBefore; }
    };
    // What a pass asks of a name: its terms as substrings, all or any of them, ignoring case and,
    // unless `keepDiacritics`, accents.
    struct NamePredicate {
        std::vector<std::string> terms;
        platform::FileIndexQuery::Match match = platform::FileIndexQuery::Match::any;
        bool keepDiacritics = false;
        bool matches(std::string_view fileName) const;
    };

    struct LightweightHit {
        std::filesystem::path url;
        double score = 0.0;
    };
    struct RevealResult {
        bool success = false;
        std::optional<std::string> error;
    };

    using LifecycleCallback = std::function<void(const protocol::FileOpenActionResult&)>;

    // The unconfined instance.
    explicit FileLauncherService(Platform platform);
    // A scoped instance for one request.
    FileLauncherService(Platform platform, std::shared_ptr<NativeFolderScope> scope);
    FileLauncherService(const FileLauncherService&) = delete;
    FileLauncherService& operator=(const FileLauncherService&) = delete;

    // ---- entry points ----

    // "SEARCH_FILES": never fails; its failures are the reply's `error`.
    QCoro::Task<protocol::FileSearchResultsPayload> searchFiles(protocol::SearchFilesPayload payload);
    // The target resolver's quick lookup: one pass, scored by token overlap.
    QCoro::Task<std::vector<LightweightHit>> searchFilesLightweight(std::string query, int limit,
                                                                      double timeoutSeconds);
    // A scoped instance's search: the hits as confined references under the scope's roots.
    QCoro::Task<core::Expected<std::vector<NativeScopedFileMatch>, NativeScopedSearchError>> searchScopedCandidates(
        protocol::SearchFilesPayload payload);

    // ---- path-search file ids ----

    std::optional<std::filesystem::path> resolveFile(const std::string& fileId) const;
    // The id of an equal path already registered (the oldest), else a new one.
    std::string getOrRegisterFileId(const std::filesystem::path& url);
    // Always a new id; past 500 ids the oldest is forgotten.
    std::string registerFile(const std::filesystem::path& url);
    protocol::FileEntryResult buildEntry(const std::string& fileId, const std::filesystem::path& url,
                                         double confidence) const;

    // "OPEN_FILE": one or two lifecycle events, the second one later on the main thread.
    void openFile(const std::string& fileId, const std::string& requestId, LifecycleCallback onLifecycleEvent);
    // "REVEAL_FILE": shows the file in the file manager.
    QCoro::Task<RevealResult> revealFile(std::string fileId);

    // ---- the search's building blocks (the entry points use them; tests reach them here) ----

    static std::vector<std::string> tokenize(std::string_view text);
    static std::vector<std::string> buildExactVariants(std::string_view query);
    static protocol::FileKind inferKind(const std::filesystem::path& url);
    // The lightweight search's score of a file name for a query.
    static double lightweightScore(std::string_view fileName, std::string_view query);
    static bool isStopWord(std::string_view token);
    static bool isWeakToken(std::string_view token);
    static bool isExcludedPathComponent(std::string_view component);

    bool isScoped() const { return scope_ != nullptr; }
    bool shouldExclude(const std::filesystem::path& url) const;
    // What candidate() reads once for a run of hits made together (one pass, one scoped walk): the
    // roots of the exclusion test and, outside a scope, the granted folders, each opened and
    // checked once for the run.
    struct CandidateRun {
        std::vector<std::string> roots;
        std::optional<NativeFileReference::HeldRoots> granted;
    };
    CandidateRun candidateRun() const;
    std::optional<Candidate> candidate(const std::filesystem::path& url, const KindFilter& kindFilter,
                                       const DateBounds& dates, CandidateRun& run);
    QCoro::Task<std::vector<Candidate>> runSpotlightMultiPass(std::string query, KindFilter kindFilter,
                                                              std::optional<std::string> folderHint,
                                                              DateBounds dates);
    QCoro::Task<std::vector<Candidate>> runSpotlightPass(NamePredicate predicate, KindFilter kindFilter,
                                                         DateBounds dates, std::size_t candidateCap,
                                                         std::chrono::milliseconds timeout);
    core::Expected<std::vector<Candidate>, NativeScopedSearchError> scanCommonDirectories(
        const std::string& query, const KindFilter& kindFilter, const std::optional<std::string>& folderHint,
        const DateBounds& dates);
    std::vector<Candidate> rank(const std::vector<Candidate>& candidates, const std::string& query,
                                const std::optional<std::string>& folderHint) const;
    // Seconds since 1970; none when unknown.
    std::optional<double> modificationDate(const Candidate& candidate) const;

    const std::optional<NativeScopedSearchError>& scopedSearchError() const { return scopedSearchError_; }

private:
    struct Pass;

    QCoro::Task<std::vector<Candidate>> searchRanked(const protocol::SearchFilesPayload& payload);
    std::vector<std::filesystem::path> currentRoots() const;
    // Whether a path lies at or below one of the current roots.
    bool underGrantedRoot(const std::filesystem::path& url) const;
    void finishPass(const std::shared_ptr<Pass>& pass);
    std::vector<Candidate> scanUnscoped(const std::vector<std::string>& tokens, const GrantedRoots& granted,
                                        std::vector<std::filesystem::path> roots,
                                        const KindFilter& kindFilter, const DateBounds& dates);

    Platform platform_;
    std::shared_ptr<NativeFolderScope> scope_;
    std::optional<NativeScopedSearchError> scopedSearchError_;
    std::unordered_map<std::string, std::filesystem::path> fileRegistry_;
    std::deque<std::string> registrationOrder_;  // oldest first
    core::Liveness liveness_;
};

}  // namespace vantorel::files
