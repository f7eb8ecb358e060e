#pragma once
// The desktop's index of file names, as the file search uses it: one search gives the regular
// files whose name holds the given terms, inside the given folders, within optional date bounds,
// the most recently used first, at most `cap` of them. A search runs in the background; its
// results can be read at any moment (what has arrived so far) and it reports once when it has
// gathered everything. linux/ asks Tracker 3 over the session bus or plocate's database; fake/
// keeps the entries in memory.
//
// Backends match terms case-insensitively as well as they can (Tracker folds accents, plocate
// does not); callers re-apply their own exact test through `accept`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vantorel::core {
class Scheduler;
}

namespace vantorel::platform {

struct FileIndexQuery {
    enum class Match : std::uint8_t { any, all };

    // Each is looked for in the file's name (not its folders); never a pattern.
    std::vector<std::string> terms;
    Match match = Match::any;
    // Absolute folder paths; a hit lies at or below one of them.
    std::vector<std::string> roots;
    // Milliseconds since 1970, inclusive bounds.
    std::optional<std::int64_t> modifiedAfter;
    std::optional<std::int64_t> modifiedBefore;
    std::optional<std::int64_t> createdAfter;
    std::optional<std::int64_t> createdBefore;
    std::size_t cap = 100;
    // The backend gives up (keeping what it has) after this long.
    std::chrono::milliseconds timeout{2000};
    // The caller's own test of a hit's path; called on the backend's thread, so it must be safe
    // there. Unset: every hit the backend matched.
    std::function<bool(std::string_view path)> accept;
};

// A file as an index reports it, with the state read from the file system.
struct FileIndexEntry {
    std::string path;
    bool regular = false;
    std::int64_t modifiedMillis = 0;
    // Birth time where the file system keeps one, else the modification time.
    std::int64_t createdMillis = 0;
    // Last access where later than the modification, else the modification.
    std::int64_t lastUsedMillis = 0;
};

struct FileIndexHit {
    std::string path;
    std::int64_t lastUsedMillis = 0;
    bool operator==(const FileIndexHit&) const = default;
};

class FileIndexSearch {
public:
    virtual ~FileIndexSearch() = default;
    // What has arrived so far, most recently used first, at most the cap. Main thread.
    virtual std::vector<FileIndexHit> results() = 0;
    // Ends the search; `finished` is not called after this. Main thread; idempotent.
    virtual void stop() = 0;
};

class FileIndex {
public:
    virtual ~FileIndex() = default;
    // "tracker", "plocate" or the fake's name (for logs).
    virtual std::string_view name() const = 0;
    // Starts a search; `finished` runs once on the main thread (never inline) when it has gathered
    // everything or given up, unless it was stopped first.
    virtual std::unique_ptr<FileIndexSearch> start(FileIndexQuery query, std::function<void()> finished) = 0;
};

// The state of a file for the index: lstat (no link followed) plus the birth time from statx.
// None when it cannot be read.
std::optional<FileIndexEntry> readFileIndexEntry(const std::string& path);

// Whether `path` is `root` or lies below it (both absolute, standard form).
bool isAtOrBelowRoot(std::string_view path, std::string_view root);

// What every backend does with the files it found: keeps regular files inside the roots, within
// the dates, that `accept` takes, once each, and the `cap` most recently used of them. Thread-safe.
class FileIndexCollector {
public:
    explicit FileIndexCollector(const FileIndexQuery& query);
    // Whether a path is worth reading from the file system: inside the roots and taken by `accept`.
    bool wants(std::string_view path) const;
    // Whether the entry was kept (a later, more recently used one may still push it out).
    bool add(const FileIndexEntry& entry);
    std::vector<FileIndexHit> results() const;
    std::size_t seen() const;

private:
    const FileIndexQuery& query_;
    mutable std::mutex mutex_;
    struct Kept {
        FileIndexHit hit;
        std::uint64_t order = 0;  // arrival: among equally recent files the earlier one stays
    };
    std::vector<Kept> kept_;  // a heap whose top is the one to give up first, at most `cap`
    std::unordered_set<std::string> paths_;
    std::uint64_t arrivals_ = 0;
    std::size_t seen_ = 0;
};

// The search state a background backend shares with the main thread.
class BackgroundIndexSearch final : public FileIndexSearch,
                                    public std::enable_shared_from_this<BackgroundIndexSearch> {
public:
    explicit BackgroundIndexSearch(FileIndexQuery query);
    std::vector<FileIndexHit> results() override { return collector_.results(); }
    void stop() override { stopped_.store(true); }
    bool stopped() const { return stopped_.load(); }
    const FileIndexQuery& query() const { return query_; }
    FileIndexCollector& collector() { return collector_; }

private:
    FileIndexQuery query_;
    FileIndexCollector collector_;
    std::atomic<bool> stopped_{false};
};

// Reads a backend's output pipe on the search's thread in short slices, so that a stop is noticed
// soon, handing each chunk to `take` until the pipe ends (true), or the deadline passes, the search
// is stopped or `take` answers false (false).
bool readBackgroundOutput(const BackgroundIndexSearch& search, int fd, std::chrono::steady_clock::time_point deadline,
                          const std::function<bool(std::string_view chunk)>& take);

// Runs `work` in the background for a search and reports `finished` on the main thread unless the
// search was stopped. The handle given back keeps nothing alive but the shared state.
std::unique_ptr<FileIndexSearch> runBackgroundIndexSearch(
    core::Scheduler& scheduler, FileIndexQuery query, std::function<void()> finished,
    std::function<void(BackgroundIndexSearch& search)> work);

}  // namespace vantorel::platform
