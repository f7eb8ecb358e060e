// The clipboard's two costs, each beside a baseline measured in the same run:
//
// 1. The idle watcher: processor time per minute of a GUI application on its own Xvfb whose
//    clipboard service polls the X clipboard every second, beside the same application running a
//    bare 1 s timer (goal: at most 1.5x). The two alternate phase by phase and the medians are
//    compared, so a change of load during the run falls on both.
// 2. The history: 1,000 LocalDatabase::saveClipboardItem (one write transaction each) then
//    ClipboardService::getHistory(50), beside the raw SQLite C API doing the same INSERTs and a
//    SELECT ... LIMIT 50 on the same table (goals: at most 2x and 3x).
//
//   bench_clipboard [idle seconds per phase, default 20] [history rounds and idle phases per side (at least 3), default 3]

#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "clipboard/clipboard_service.h"
#include "core/clock.h"
#include "core/scheduler.h"
#include "platform/fake/fake_pasteboard.h"
#include "platform/linux/qt_pasteboard.h"
#include "storage/local_database.h"
#include "support/own_x_server.h"

namespace {

using namespace vantorel;
using SteadyClock = std::chrono::steady_clock;

double cpuMillis() {
    struct timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

double wallMillisSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// Runs the event loop for `seconds`; processor milliseconds per minute spent meanwhile.
double cpuPerMinuteWhileRunning(int seconds) {
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    const double cpu = cpuMillis();
    const auto wall = SteadyClock::now();
    loop.exec();
    return (cpuMillis() - cpu) * 60'000.0 / wallMillisSince(wall);
}

// ---- history ----

constexpr std::int64_t kFirstUse = 1'780'000'000'000;
constexpr int kItems = 1000;

storage::NativeClipboardHistoryRecord item(int i) {
    storage::NativeClipboardHistoryRecord r;
    char hash[65];
    std::snprintf(hash, sizeof hash, "%064x", i);
    r.content_hash = hash;
    r.content_type = "text";
    r.text = "clipboard text number " + std::to_string(i) + " with a few more words to give it a usual length";
    r.preview = r.text->substr(0, 40);
    r.source_app = "Editor";
    r.source_bundle_id = "org.example.editor";
    r.created_at = kFirstUse + i;
    r.last_used_at = kFirstUse + i;
    return r;
}

void check(sqlite3* db, int rc, int wanted = SQLITE_OK) {
    if (rc != wanted) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
}
void exec(sqlite3* db, const char* sql) { check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)); }

std::string databaseTimestamp(std::int64_t millis) {
    const time_t seconds = time_t(millis / 1000);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(millis % 1000));
    return text;
}

struct HistoryTiming {
    double saves = 0;  // wall ms of the 1,000 saves
    double read = 0;   // wall ms of one read of 50 (best of 20)
};

HistoryTiming throughService(const std::filesystem::path& folder, std::vector<std::string>& previews) {
    core::ManualClock clock;
    core::ManualScheduler scheduler(clock);
    auto database = storage::LocalDatabase::open(folder, clock);
    auto service = clipboard::ClipboardService::create(
        {scheduler, *database, std::make_shared<platform::FakePasteboard>(), {}, folder / "thumbs"});
    HistoryTiming t;
    auto start = SteadyClock::now();
    for (int i = 0; i < kItems; ++i) {
        if (!database->saveClipboardItem(item(i), std::nullopt)) throw std::runtime_error("save failed");
    }
    t.saves = wallMillisSince(start);
    t.read = 1e9;
    for (int round = 0; round < 20; ++round) {
        start = SteadyClock::now();
        const auto items = service->getHistory(50);
        t.read = std::min(t.read, wallMillisSince(start));
        if (items.size() != 50) throw std::runtime_error("history read short");
        if (round == 0)
            for (const auto& i : items) previews.push_back(i.preview);
    }
    return t;
}

HistoryTiming throughRawSqlite(const std::filesystem::path& folder, std::vector<std::string>& previews) {
    std::filesystem::create_directories(folder);
    sqlite3* db = nullptr;
    check(db, sqlite3_open_v2((folder / "raw.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              nullptr));
    exec(db, "PRAGMA foreign_keys = ON");
    exec(db, "PRAGMA journal_mode=WAL");
    exec(db,
         "CREATE TABLE clipboard_items (id INTEGER PRIMARY KEY AUTOINCREMENT, content_hash TEXT NOT NULL, "
         "content_type TEXT NOT NULL, preview TEXT NOT NULL, text TEXT, source_app TEXT, source_bundle_id TEXT, "
         "file_entries_json TEXT, created_at TEXT NOT NULL, last_used_at TEXT NOT NULL, pinned INTEGER NOT NULL "
         "DEFAULT 0, html_text TEXT, original_payload_digest TEXT)");
    exec(db, "CREATE UNIQUE INDEX idx_clipboard_hash ON clipboard_items(content_hash)");
    exec(db, "CREATE INDEX idx_clipboard_recent ON clipboard_items(last_used_at DESC)");
    sqlite3_stmt* insert = nullptr;
    check(db, sqlite3_prepare_v2(db,
                                 "INSERT INTO clipboard_items (content_hash, content_type, preview, text, source_app, "
                                 "source_bundle_id, created_at, last_used_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                                 -1, &insert, nullptr));
    HistoryTiming t;
    auto start = SteadyClock::now();
    for (int i = 0; i < kItems; ++i) {
        const auto r = item(i);
        const auto created = databaseTimestamp(r.created_at);
        exec(db, "BEGIN");
        sqlite3_bind_text(insert, 1, r.content_hash.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, r.content_type.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, r.preview.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 4, r.text->c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, r.source_app->c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 6, r.source_bundle_id->c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 7, created.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 8, created.c_str(), -1, SQLITE_TRANSIENT);
        check(db, sqlite3_step(insert), SQLITE_DONE);
        sqlite3_reset(insert);
        exec(db, "COMMIT");
    }
    t.saves = wallMillisSince(start);
    sqlite3_finalize(insert);

    sqlite3_stmt* select = nullptr;
    check(db, sqlite3_prepare_v2(db, "SELECT * FROM clipboard_items ORDER BY pinned DESC, last_used_at DESC LIMIT 50",
                                 -1, &select, nullptr));
    const int columns = sqlite3_column_count(select);
    t.read = 1e9;
    for (int round = 0; round < 20; ++round) {
        start = SteadyClock::now();
        std::vector<std::vector<std::string>> rows;
        while (sqlite3_step(select) == SQLITE_ROW) {
            auto& row = rows.emplace_back();
            for (int c = 0; c < columns; ++c) {
                const auto* text = sqlite3_column_text(select, c);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
            }
        }
        sqlite3_reset(select);
        t.read = std::min(t.read, wallMillisSince(start));
        if (rows.size() != 50) throw std::runtime_error("raw read short");
        if (round == 0)
            for (const auto& row : rows) previews.push_back(row[3]);
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const int idleSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const auto root = std::filesystem::temp_directory_path() / ("vt-clipboard-bench-" + std::to_string(::getpid()));

    // ---- history ----
    HistoryTiming raw{1e9, 1e9}, store{1e9, 1e9};
    try {
        for (int round = 0; round < rounds; ++round) {
            std::vector<std::string> rawPreviews, storePreviews;
            std::filesystem::remove_all(root);
            const auto r = throughRawSqlite(root / "raw", rawPreviews);
            const auto s = throughService(root / "store", storePreviews);
            if (rawPreviews != storePreviews) throw std::runtime_error("the two reads differ");
            raw = {std::min(raw.saves, r.saves), std::min(raw.read, r.read)};
            store = {std::min(store.saves, s.saves), std::min(store.read, s.read)};
            std::printf("history round %d: saves raw %.1f ms, service %.1f ms; read of 50 raw %.3f ms, service %.3f ms\n",
                        round + 1, r.saves, s.saves, r.read, s.read);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        std::filesystem::remove_all(root);
        return 1;
    }
    std::filesystem::remove_all(root);

    // ---- idle watcher ----
    testing::OwnXServer x("1280x800x24", {});
    if (x.display().empty()) {
        std::fprintf(stderr, "no X server\n");
        return 1;
    }
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    int qtArgc = 1;
    char name[] = "bench_clipboard";
    char* qtArgv[] = {name, nullptr};
    QGuiApplication app(qtArgc, qtArgv);
    core::SystemClock clock;
    core::QtScheduler scheduler(clock);

    const auto folder = std::filesystem::temp_directory_path() / ("vt-clipboard-idle-" + std::to_string(::getpid()));
    std::vector<double> bares, watchers;
    const int phases = std::max(3, rounds);
    for (int phase = 0; phase < phases; ++phase) {
        {
            QTimer timer;
            int ticks = 0;
            QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
            timer.start(1000);
            bares.push_back(cpuPerMinuteWhileRunning(idleSeconds));
        }
        {
            auto database = storage::LocalDatabase::open(folder, clock);
            auto service = clipboard::ClipboardService::create(
                {scheduler, *database, std::make_shared<platform::QtPasteboard>(), {}, folder / "thumbs"});
            service->startWatching();
            watchers.push_back(cpuPerMinuteWhileRunning(idleSeconds));
        }
        std::filesystem::remove_all(folder);
        std::printf("idle phase %d: bare timer %.2f ms/min, watcher %.2f ms/min\n", phase + 1, bares.back(),
                    watchers.back());
    }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const auto n = values.size();
        return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
    };
    const double bare = median(bares);
    const double watcher = median(watchers);

    std::printf("\n%d clipboard saves then getHistory(50) (best of %d)\n", kItems, rounds);
    std::printf("                      saves ms   read of 50 ms\n");
    std::printf("  raw SQLite C API :  %9.1f   %9.3f\n", raw.saves, raw.read);
    std::printf("  clipboard service:  %9.1f   %9.3f\n", store.saves, store.read);
    std::printf("  ratio            :  %8.2fx   %8.2fx   (goals <= 2x, <= 3x)\n", store.saves / raw.saves,
                store.read / raw.read);
    std::printf("\nidle processor time per minute, median of %d alternating phases of %d s each, on Xvfb %s\n",
                phases, idleSeconds, x.display().c_str());
    std::printf("  GUI application, bare 1 s timer : %8.2f ms/min\n", bare);
    std::printf("  clipboard watcher (1 s polls)   : %8.2f ms/min\n", watcher);
    std::printf("  ratio                           : %8.2fx   (goal <= 1.5x)\n", bare > 0 ? watcher / bare : 0.0);
    return 0;
}
