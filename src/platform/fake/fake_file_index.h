#pragma once
// A file-name index in memory, on the scheduler's (virtual) time: tests list the indexed files,
// when each one arrives after a search starts and when the search finishes gathering; every query
// is recorded. Terms match the file name ignoring ASCII case; a name with other letters is left to
// the caller's own test (`accept`).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_index.h"

namespace vantorel::platform {

class FakeFileIndex final : public FileIndex {
public:
    struct File {
        FileIndexEntry entry;
        // When it arrives after a search starts.
        std::chrono::milliseconds arrivesAfter{0};
    };

    explicit FakeFileIndex(core::Scheduler& scheduler) : scheduler_(scheduler) {}

    std::string_view name() const override { return "fake"; }
    std::unique_ptr<FileIndexSearch> start(FileIndexQuery query, std::function<void()> finished) override;

    // A regular file indexed with these times (milliseconds since 1970).
    File& add(const std::string& path, std::int64_t lastUsedMillis = 0, std::int64_t modifiedMillis = 0,
              std::int64_t createdMillis = 0);

    std::vector<File> files;
    // When a search finishes gathering; none: never (only a time-out ends it).
    std::optional<std::chrono::milliseconds> finishesAfter = std::chrono::milliseconds(0);
    std::vector<FileIndexQuery> queries;
    int stops = 0;

private:
    core::Scheduler& scheduler_;
};

}  // namespace vantorel::platform
