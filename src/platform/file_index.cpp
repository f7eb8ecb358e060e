#include "platform/file_index.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/scheduler.h"

namespace vantorel::platform {

namespace {

std::int64_t millisOf(std::int64_t seconds, std::int64_t nanoseconds) {
    return seconds * 1000 + nanoseconds / 1'000'000;
}

// The one to give up first sorts highest: the least recently used, the later arrival among equals.
struct GiveUpFirst {
    template <typename K>
    bool operator()(const K& a, const K& b) const {
        if (a.hit.lastUsedMillis != b.hit.lastUsedMillis) return a.hit.lastUsedMillis > b.hit.lastUsedMillis;
        return a.order < b.order;
    }
};

class SearchHandle final : public FileIndexSearch {
public:
    explicit SearchHandle(std::shared_ptr<BackgroundIndexSearch> search) : search_(std::move(search)) {}
    ~SearchHandle() override { search_->stop(); }
    std::vector<FileIndexHit> results() override { return search_->results(); }
    void stop() override { search_->stop(); }

private:
    std::shared_ptr<BackgroundIndexSearch> search_;
};

}  // namespace

std::optional<FileIndexEntry> readFileIndexEntry(const std::string& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_MTIME | STATX_ATIME | STATX_BTIME, &st) != 0)
        return std::nullopt;
    FileIndexEntry entry;
    entry.path = path;
    entry.regular = (st.stx_mask & STATX_TYPE) && S_ISREG(st.stx_mode);
    entry.modifiedMillis = millisOf(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
    entry.createdMillis = (st.stx_mask & STATX_BTIME) ? millisOf(st.stx_btime.tv_sec, st.stx_btime.tv_nsec)
                                                      : entry.modifiedMillis;
    const std::int64_t accessed = millisOf(st.stx_atime.tv_sec, st.stx_atime.tv_nsec);
    entry.lastUsedMillis = std::max(accessed, entry.modifiedMillis);
    return entry;
}

bool isAtOrBelowRoot(std::string_view path, std::string_view root) {
    if (root.empty() || !path.starts_with(root)) return false;
    if (path.size() == root.size() || root == "/") return true;
    return root.back() == '/' || path[root.size()] == '/';
}

FileIndexCollector::FileIndexCollector(const FileIndexQuery& query) : query_(query) {}

bool FileIndexCollector::wants(std::string_view path) const {
    const bool inRoots = std::any_of(query_.roots.begin(), query_.roots.end(),
                                     [&](const std::string& root) { return isAtOrBelowRoot(path, root); });
    return inRoots && (!query_.accept || query_.accept(path));
}

bool FileIndexCollector::add(const FileIndexEntry& entry) {
    {
        std::lock_guard lock(mutex_);
        ++seen_;
    }
    if (!entry.regular || query_.cap == 0 || !wants(entry.path)) return false;
    if (query_.modifiedAfter && entry.modifiedMillis < *query_.modifiedAfter) return false;
    if (query_.modifiedBefore && entry.modifiedMillis > *query_.modifiedBefore) return false;
    if (query_.createdAfter && entry.createdMillis < *query_.createdAfter) return false;
    if (query_.createdBefore && entry.createdMillis > *query_.createdBefore) return false;

    std::lock_guard lock(mutex_);
    if (!paths_.insert(entry.path).second) return false;
    Kept kept{{entry.path, entry.lastUsedMillis}, arrivals_++};
    if (kept_.size() < query_.cap) {
        kept_.push_back(std::move(kept));
        std::push_heap(kept_.begin(), kept_.end(), GiveUpFirst{});
        return true;
    }
    // Full: the newcomer replaces the least recently used only when it is more recent.
    if (!GiveUpFirst{}(kept, kept_.front())) return false;
    std::pop_heap(kept_.begin(), kept_.end(), GiveUpFirst{});
    kept_.back() = std::move(kept);
    std::push_heap(kept_.begin(), kept_.end(), GiveUpFirst{});
    return true;
}

std::vector<FileIndexHit> FileIndexCollector::results() const {
    std::vector<Kept> sorted;
    {
        std::lock_guard lock(mutex_);
        sorted = kept_;
    }
    std::sort(sorted.begin(), sorted.end(), GiveUpFirst{});
    std::vector<FileIndexHit> hits;
    hits.reserve(sorted.size());
    for (auto& kept : sorted) hits.push_back(std::move(kept.hit));
    return hits;
}

std::size_t FileIndexCollector::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

BackgroundIndexSearch::BackgroundIndexSearch(FileIndexQuery query) : query_(std::move(query)), collector_(query_) {}

bool readBackgroundOutput(const BackgroundIndexSearch& search, int fd, std::chrono::steady_clock::time_point deadline,
                          const std::function<bool(std::string_view chunk)>& take) {
    using Clock = std::chrono::steady_clock;
    char buffer[65536];
    while (!search.stopped()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 50)));
        if (polled < 0 && errno != EINTR) return false;
        if (polled <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return true;
        if (!take(std::string_view(buffer, static_cast<std::size_t>(n)))) return false;
    }
    return false;
}

std::unique_ptr<FileIndexSearch> runBackgroundIndexSearch(core::Scheduler& scheduler, FileIndexQuery query,
                                                          std::function<void()> finished,
                                                          std::function<void(BackgroundIndexSearch&)> work) {
    auto search = std::make_shared<BackgroundIndexSearch>(std::move(query));
    scheduler.runInBackground([search, work = std::move(work)] { work(*search); },
                              [search, finished = std::move(finished)] {
                                  if (!search->stopped() && finished) finished();
                              });
    return std::make_unique<SearchHandle>(search);
}

}  // namespace vantorel::platform
