#include "platform/fake/fake_file_index.h"

#include <algorithm>

#include "core/scheduler.h"
#include "core/text.h"

namespace vantorel::platform {

namespace {

bool nameMatches(const FileIndexQuery& query, const std::string& path) {
    const std::string name = core::asciiLowered(path.substr(path.rfind('/') + 1));
    // Letters beyond ASCII are left to the caller's own test.
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return true;
    const auto has = [&](const std::string& term) { return name.find(core::asciiLowered(term)) != std::string::npos; };
    if (query.terms.empty()) return false;
    return query.match == FileIndexQuery::Match::all ? std::all_of(query.terms.begin(), query.terms.end(), has)
                                                     : std::any_of(query.terms.begin(), query.terms.end(), has);
}

struct FakeSearch final : FileIndexSearch {
    explicit FakeSearch(FileIndexQuery q) : query(std::move(q)), collector(query) {}
    ~FakeSearch() override {
        *stopped = true;
        for (auto& timer : timers) timer.cancel();
    }
    std::vector<FileIndexHit> results() override { return collector.results(); }
    void stop() override {
        if (!*stopped && counter) ++*counter;
        *stopped = true;
        for (auto& timer : timers) timer.cancel();
    }
    FileIndexQuery query;
    FileIndexCollector collector;
    std::shared_ptr<bool> stopped = std::make_shared<bool>(false);
    std::vector<core::TimerHandle> timers;
    int* counter = nullptr;
};

}  // namespace

FakeFileIndex::File& FakeFileIndex::add(const std::string& path, std::int64_t lastUsedMillis,
                                        std::int64_t modifiedMillis, std::int64_t createdMillis) {
    File file;
    file.entry.path = path;
    file.entry.regular = true;
    file.entry.lastUsedMillis = lastUsedMillis;
    file.entry.modifiedMillis = modifiedMillis;
    file.entry.createdMillis = createdMillis;
    files.push_back(std::move(file));
    return files.back();
}

std::unique_ptr<FileIndexSearch> FakeFileIndex::start(FileIndexQuery query, std::function<void()> finished) {
    queries.push_back(query);
    auto search = std::make_unique<FakeSearch>(std::move(query));
    search->counter = &stops;
    FakeSearch* raw = search.get();
    for (const auto& file : files) {
        if (!nameMatches(raw->query, file.entry.path)) continue;
        raw->timers.push_back(scheduler_.callAfter(file.arrivesAfter, [raw, entry = file.entry, stopped = raw->stopped] {
            if (!*stopped) raw->collector.add(entry);
        }));
    }
    if (finishesAfter) {
        raw->timers.push_back(scheduler_.callAfter(*finishesAfter, [finished = std::move(finished), stopped = raw->stopped] {
            if (!*stopped && finished) finished();
        }));
    }
    return search;
}

}  // namespace vantorel::platform
