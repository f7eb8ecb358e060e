// File search over 200,000 generated files in one granted folder, a term in 100 of their names:
// - searchFiles (its first pass over plocate's database, the exclusion and name tests on every hit,
//   ranking, ids and result entries with their default applications) against plocate itself,
//   `plocate -d <db> -i <term>` with its output read; goal: at most 2x the time.
// - the folder walk the search falls back to against a plain recursive readdir walk that keeps the
//   names holding the term; goal: at most 3x the time.
// - the scoped walk (NativeScopedDirectoryScan: every entry checked, the never-entered-mount test
//   among the checks) against the same plain walk.
// - the never-entered-mount test alone: the plain walk testing every entry against the system's
//   own mounts, against the plain walk; the difference over the 200,220 entries is its cost each.
// All measured in the same run; the database is built once by updatedb before the first run.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/main_thread.h"
#include "core/scheduler.h"
#include "files/grants/bookmark_manager.h"
#include "files/grants/confined_io.h"
#include "files/grants/native_folder_catalog.h"
#include "files/grants/native_folder_scope.h"
#include "files/search/native_scoped_directory_scan.h"
#include "files/search/file_launcher_service.h"
#include "platform/child_process.h"
#include "platform/linux/gio_file_opener.h"
#include "platform/linux/plocate_file_index.h"
#include "side_by_side.h"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;

constexpr int kFiles = 200'000;
constexpr int kMatches = 100;
constexpr const char* kTerm = "zephyr";

class MemoryPreferences final : public files::NativeBookmarkPreferences {
public:
    std::optional<std::vector<std::string>> array(const std::string& key) const override {
        const auto found = values.find(key);
        if (found == values.end()) return std::nullopt;
        return found->second;
    }
    void set(const std::string& key, const std::optional<std::vector<std::string>>& value) override {
        if (value) values[key] = *value;
        else values.erase(key);
    }
    std::map<std::string, std::vector<std::string>> values;
};

struct Corpus {
    Corpus() {
        base = fs::temp_directory_path() / ("vt-search-bench-" + std::to_string(::getpid()));
        fs::create_directories(base);
        base = fs::canonical(base);
        root = base / "Granted";
        // 20 × 10 folders of 1,000 files; every 2,000th name holds the term.
        static const char* kWords[] = {"report", "photo", "notes", "budget", "invoice", "draft", "slides", "summary"};
        static const char* kExtensions[] = {"txt", "pdf", "jpg", "md", "docx", "csv"};
        int made = 0;
        for (int a = 0; a < 20; ++a) {
            for (int b = 0; b < 10; ++b) {
                const fs::path folder = root / ("d" + std::to_string(a)) / ("e" + std::to_string(b));
                fs::create_directories(folder);
                for (int i = 0; i < kFiles / 200; ++i, ++made) {
                    std::string name = std::string(kWords[made % 8]) + " " + std::to_string(made);
                    if (made % (kFiles / kMatches) == 7) name += std::string(" ") + (made % 4 == 0 ? "Zephyr" : kTerm);
                    name += std::string(".") + kExtensions[made % 6];
                    const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                    if (fd >= 0) ::close(fd);
                }
            }
        }
        database = base / "plocate.db";
        platform::SpawnSpec spec{"/usr/bin/updatedb",
                                 {"--database-root", root.string(), "--output", database.string(), "--prunepaths", "",
                                  "--prunefs", "", "--prune-bind-mounts", "no", "--require-visibility", "no"},
                                 {"PATH=/usr/bin:/bin"}};
        auto pid = platform::spawnProcess(spec);
        ready = pid && platform::waitForExitCode(*pid) == 0;

        manager = std::make_shared<files::BookmarkManager>(std::make_shared<MemoryPreferences>(),
                                                           files::NativeFolderGrantJournal::provider(base / "grants"));
        manager->saveBookmark(root);
        if (auto context = manager->folderGrantContext()) {
            auto catalog = files::NativeFolderCatalog::build(*context);
            if (catalog && (*catalog)->result().folders && !(*catalog)->result().folders->empty()) {
                const auto& item = (*catalog)->result().folders->front();
                files::NativeFileScope selection;
                selection.folders = {{item.id, item.revision}};
                selection.fingerprint = files::NativeFileScope::digest(selection.folders);
                if (auto made = files::NativeFolderScope::make(*manager->folderGrantContext(), selection))
                    scope = std::move(*made);
            }
        }
        index = std::make_shared<platform::PlocateFileIndex>(scheduler, database);
        opener = std::make_shared<platform::GioFileOpener>(std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
        service = std::make_unique<files::FileLauncherService>(files::FileLauncherService::Platform{
            scheduler, manager, index, opener, nullptr, nullptr, base / "home", {}});
    }
    ~Corpus() {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

    core::SystemClock clock;
    core::QtScheduler scheduler{clock};
    fs::path base, root, database;
    bool ready = false;
    std::shared_ptr<files::BookmarkManager> manager;
    std::shared_ptr<files::NativeFolderScope> scope;
    std::shared_ptr<platform::PlocateFileIndex> index;
    std::shared_ptr<platform::GioFileOpener> opener;
    std::unique_ptr<files::FileLauncherService> service;
};

Corpus& corpus() {
    static Corpus instance;
    return instance;
}

template <typename T>
QCoro::Task<> keep(QCoro::Task<T> task, std::optional<T>* out) {
    out->emplace(co_await std::move(task));
}

void BM_Search200k_Agent(benchmark::State& state) {
    auto& c = corpus();
    if (!c.ready) return state.SkipWithError("updatedb failed");
    protocol::SearchFilesPayload payload;
    payload.query = kTerm;
    std::size_t found = 0;
    for (auto _ : state) {
        std::optional<protocol::FileSearchResultsPayload> reply;
        auto runner = keep(c.service->searchFiles(payload), &reply);
        while (!reply) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        found = reply->results.size();
    }
    if (found != 10) state.SkipWithError("the search did not find its 10 results");
    bench::countRate(state, 0, "searches_per_s");
}

void BM_Search200k_Baseline(benchmark::State& state) {
    auto& c = corpus();
    if (!c.ready) return state.SkipWithError("updatedb failed");
    std::size_t lines = 0;
    for (auto _ : state) {
        const auto result = platform::runCommand(
            {platform::PlocateFileIndex::kProgram, {"-d", c.database.string(), "-i", kTerm}, {"LC_ALL=C.UTF-8"}},
            std::chrono::seconds(10), 1 << 20);
        lines = result ? static_cast<std::size_t>(std::count(result->output.begin(), result->output.end(), '\n')) : 0;
    }
    if (lines != kMatches) state.SkipWithError("plocate did not find the 100 names");
    bench::countRate(state, 0, "searches_per_s");
}

void BM_Scan200k_Agent(benchmark::State& state) {
    auto& c = corpus();
    std::size_t found = 0;
    for (auto _ : state) {
        auto scanned = c.service->scanCommonDirectories(kTerm, std::nullopt, std::nullopt, {});
        found = scanned ? scanned->size() : 0;
    }
    if (found != kMatches) state.SkipWithError("the walk did not find the 100 files");
    bench::countRate(state, 0, "searches_per_s");
}

// The plain walk: readdir by path, recursing into folders, keeping names that hold the term.
void walk(const std::string& path, std::vector<std::string>& out) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string child = path + "/" + entry->d_name;
        if (entry->d_type == DT_DIR) walk(child, out);
        else if (entry->d_type == DT_REG && ::strcasestr(entry->d_name, kTerm)) out.push_back(child);
    }
    ::closedir(dir);
}

void BM_Scan200k_Baseline(benchmark::State& state) {
    auto& c = corpus();
    std::size_t found = 0;
    for (auto _ : state) {
        std::vector<std::string> out;
        walk(c.root.string(), out);
        found = out.size();
    }
    if (found != kMatches) state.SkipWithError("the plain walk did not find the 100 names");
    bench::countRate(state, 0, "searches_per_s");
}

void BM_ScopedScan200k_Agent(benchmark::State& state) {
    auto& c = corpus();
    if (!c.scope) return state.SkipWithError("the grant could not be opened as a scope");
    files::NativeScopedDirectoryScan::Limits limits;
    limits.entries = 1'000'000;
    limits.seconds = 600;
    std::size_t found = 0;
    for (auto _ : state) {
        found = 0;
        const auto walked = files::NativeScopedDirectoryScan::forEachFile(
            c.clock, *c.scope, c.scope->roots(), limits, [](const fs::path&) { return true; },
            [&](const fs::path& file) -> core::Expected<void, files::NativeScopedSearchError> {
                if (::strcasestr(file.filename().c_str(), kTerm)) ++found;
                return {};
            });
        if (!walked) return state.SkipWithError("the scoped walk failed");
    }
    if (found != kMatches) state.SkipWithError("the scoped walk did not find the 100 files");
    bench::countRate(state, 0, "searches_per_s");
}

void BM_ScopedScan200k_Baseline(benchmark::State& state) { BM_Scan200k_Baseline(state); }

// The plain walk, every entry tested against the system's own mounts as the walks test it.
void checkedWalk(const std::string& path, std::vector<std::string>& out, std::size_t& never) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return;
    const auto folder = files::confined::walkedFolder(::dirfd(dir));
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const auto checked = files::confined::walkedEntry(::dirfd(dir), folder, entry->d_name);
        if (!checked || checked->neverEntered) {
            ++never;
            continue;
        }
        const std::string child = path + "/" + entry->d_name;
        if (entry->d_type == DT_DIR) checkedWalk(child, out, never);
        else if (entry->d_type == DT_REG && ::strcasestr(entry->d_name, kTerm)) out.push_back(child);
    }
    ::closedir(dir);
}

void BM_MountCheck200k_Agent(benchmark::State& state) {
    auto& c = corpus();
    std::size_t found = 0, never = 0;
    for (auto _ : state) {
        std::vector<std::string> out;
        checkedWalk(c.root.string(), out, never);
        found = out.size();
    }
    if (found != kMatches || never != 0) state.SkipWithError("the checked walk did not find the 100 names");
    bench::countRate(state, 0, "searches_per_s");
}

void BM_MountCheck200k_Baseline(benchmark::State& state) { BM_Scan200k_Baseline(state); }

// Wall time: the searches wait for plocate's process.
BENCHMARK(BM_Search200k_Agent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Search200k_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Scan200k_Agent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Scan200k_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScopedScan200k_Agent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScopedScan200k_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MountCheck200k_Agent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MountCheck200k_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    core::markMainThread();
    bench::SideBySideReporter reporter(
        "searches_per_s",
        "Searches of 200,000 files per second (goals: Search200k time ratio <= 2x, Scan200k <= 3x; ScopedScan200k "
        "and MountCheck200k: the walks' checks beside a plain readdir walk)",
        {{"Agent/real_time", "agent"}, {"Baseline/real_time", "plocate / readdir"}}, 1);
    return bench::runSideBySide(argc, argv, reporter);
}
