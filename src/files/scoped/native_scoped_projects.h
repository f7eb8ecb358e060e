#pragma once
// Project discovery for the "projects" operation: folders holding a ".git" entry (a folder or a
// work-tree link file, never a link) at levels 0 to 2 under the request's roots, scored by how
// their names match the query, best first. The walk keeps the scan's confinement (descriptors
// only, no links, dot-names and denied folders skipped, the root re-authorised and every listed
// folder's place proved) within 10,000 entries and 3 s as the receiver asks. A project folder is
// not searched further; each project is held by a confined reference until the answer leaves.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/expected.h"
#include "files/grants/native_file_reference.h"
#include "files/grants/native_folder_scope.h"
#include "files/scoped/native_scoped_file_read.h"
#include "files/search/native_file_search_error.h"
#include "files/search/native_scoped_file_match.h"

namespace vantorel::core {
class Clock;
}

namespace vantorel::files {

class NativeScopedProjects {
public:
    struct Limits {
        std::int64_t entries = 10'000;
        double seconds = 3.0;
    };
    struct Record {
        std::filesystem::path url;
        std::shared_ptr<NativeFileReference> reference;
        double confidence = 0.0;
    };

    static constexpr std::size_t kMaxQueryBytes = 2'000;
    static constexpr std::int64_t kMaxProjects = 25;

    // The discovery (blocking; the receiver runs it in background work). "INVALID_FILE_SEARCH"
    // before any file access for a bad query, limit or bounds.
    static core::Expected<std::unique_ptr<NativeScopedProjects>, NativeScopedSearchError> collect(
        const core::Clock& clock, std::shared_ptr<NativeFolderScope> scope, const std::string& query,
        std::int64_t limit, const Limits& limits);

    // The score of a folder name for a query, in [0, 1].
    static double score(std::string_view query, std::string_view name);

    // Inside withCurrent: every project's reference verified, then the body with one match of kind
    // folder per project, in order.
    template <typename F>
    auto withCurrentMatches(F&& body) {
        std::vector<NativeScopedFileMatch> matches;
        for (const auto& record : records_)
            matches.push_back({record.url, record.reference, protocol::FileKind::folder, record.confidence});
        NativeScopedFileSearch search(scope_, std::move(matches));
        return search.withCurrentMatches(std::forward<F>(body));
    }

    const std::vector<Record>& records() const { return records_; }

private:
    NativeScopedProjects(std::shared_ptr<NativeFolderScope> scope, std::vector<Record> records)
        : scope_(std::move(scope)), records_(std::move(records)) {}

    std::shared_ptr<NativeFolderScope> scope_;
    std::vector<Record> records_;
};

}  // namespace vantorel::files
