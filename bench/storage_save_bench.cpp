// Clipboard history saves: LocalDatabase::saveClipboardItem (one write transaction per save)
// against the raw SQLite C API doing the same inserts with a prepared statement, one transaction
// per save, on the same schema with the same pragmas (WAL journal, foreign keys on, the same
// synchronous setting). Both run in the same process, interleaved, each round on a fresh file;
// the best round of each is compared.
//
// Two durabilities, the same on both sides:
// - the store's own (synchronous=FULL, SQLite's default: every commit syncs the WAL), the figure
//   that counts; where a sync is slow it dominates both sides;
// - synchronous=NORMAL (no sync per commit), which shows the layer's own cost per save.
//
//   bench_storage_save [saves per round, default 10000] [rounds, default 1] [folder, default the temp folder]
//
// A folder on tmpfs (/dev/shm) takes the disk out of both sides.

#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock.h"
#include "storage/local_database.h"

namespace {

using namespace vantorel;
using Clock = std::chrono::steady_clock;

// Wall time and this process's processor time of one run, in milliseconds.
struct Timing {
    double wall = 0;
    double cpu = 0;
};

double cpuMillis() {
    struct timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

class Stopwatch {
public:
    Timing elapsed() const {
        return {std::chrono::duration<double, std::milli>(Clock::now() - wall_).count(), cpuMillis() - cpu_};
    }

private:
    Clock::time_point wall_ = Clock::now();
    double cpu_ = cpuMillis();
};

constexpr int64_t kFirstUse = 1'780'000'000'000;

storage::NativeClipboardHistoryRecord item(int i) {
    storage::NativeClipboardHistoryRecord r;
    char hash[65];
    std::snprintf(hash, sizeof hash, "%064x", i);
    r.content_hash = hash;
    r.content_type = "plainText";
    r.text = "clipboard text number " + std::to_string(i) + " with a few more words to give it a usual length";
    r.preview = r.text->substr(0, 40);
    r.source_app = "Editor";
    r.source_bundle_id = "org.example.editor";
    r.created_at = kFirstUse + i;
    r.last_used_at = kFirstUse + i;
    return r;
}

std::filesystem::path freshFolder(const std::filesystem::path& root, const std::string& name) {
    const auto folder = root / name;
    std::filesystem::remove_all(folder);
    return folder;
}

enum class Durability { full, normal };

Timing saveThroughLocalDatabase(const std::filesystem::path& folder, int count, Durability durability) {
    core::ManualClock clock;
    auto store = storage::LocalDatabase::open(folder, clock);
    if (durability == Durability::normal) store->dbQueue().executeScript("PRAGMA synchronous=NORMAL");
    store->setClipboardContentChecks({
        [](const storage::NativeClipboardHistoryRecord&) { return false; },
        [](const storage::NativeClipboardOriginal&) { return false; },
    });
    std::vector<storage::NativeClipboardHistoryRecord> items;
    items.reserve(size_t(count));
    for (int i = 0; i < count; ++i) items.push_back(item(i));

    const Stopwatch watch;
    for (const auto& r : items) {
        if (!store->saveClipboardItem(r, std::nullopt)) throw std::runtime_error("LocalDatabase save failed");
    }
    return watch.elapsed();
}

void check(sqlite3* db, int rc, int wanted = SQLITE_OK) {
    if (rc != wanted) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
}

void exec(sqlite3* db, const char* sql) { check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)); }

void step(sqlite3* db, sqlite3_stmt* statement) {
    check(db, sqlite3_step(statement), SQLITE_DONE);
    sqlite3_reset(statement);
}

// "yyyy-MM-dd HH:mm:ss.SSS" in UTC, the store's form of a date.
std::string databaseTimestamp(int64_t millis) {
    const time_t seconds = time_t(millis / 1000);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(millis % 1000));
    return text;
}

void bindText(sqlite3_stmt* statement, int index, const std::optional<std::string>& text) {
    if (text) {
        sqlite3_bind_text(statement, index, text->data(), int(text->size()), SQLITE_STATIC);
    } else {
        sqlite3_bind_null(statement, index);
    }
}

Timing saveThroughRawSqlite(const std::filesystem::path& folder, int count, Durability durability) {
    std::filesystem::create_directories(folder);
    const auto path = folder / storage::LocalDatabase::kFileName;
    sqlite3* db = nullptr;
    check(db, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr));
    exec(db, "PRAGMA foreign_keys = ON");
    exec(db, "PRAGMA journal_mode=WAL");
    if (durability == Durability::normal) exec(db, "PRAGMA synchronous=NORMAL");
    // The same table and indexes as the store's clipboard history.
    exec(db,
         "CREATE TABLE clipboard_items (id INTEGER PRIMARY KEY AUTOINCREMENT, content_hash TEXT NOT NULL, "
         "content_type TEXT NOT NULL, preview TEXT NOT NULL, text TEXT, source_app TEXT, source_bundle_id TEXT, "
         "file_entries_json TEXT, created_at TEXT NOT NULL, last_used_at TEXT NOT NULL, pinned INTEGER NOT NULL "
         "DEFAULT 0, html_text TEXT, original_payload_digest TEXT)");
    exec(db, "CREATE UNIQUE INDEX idx_clipboard_hash ON clipboard_items(content_hash)");
    exec(db, "CREATE INDEX idx_clipboard_recent ON clipboard_items(last_used_at DESC)");

    std::vector<storage::NativeClipboardHistoryRecord> items;
    items.reserve(size_t(count));
    for (int i = 0; i < count; ++i) items.push_back(item(i));

    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* commit = nullptr;
    sqlite3_stmt* insert = nullptr;
    check(db, sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr));
    check(db, sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr));
    check(db, sqlite3_prepare_v2(db,
                                 "INSERT INTO clipboard_items (content_hash, content_type, preview, text, source_app, "
                                 "source_bundle_id, file_entries_json, created_at, last_used_at, pinned, html_text, "
                                 "original_payload_digest) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                 -1, &insert, nullptr));

    const Stopwatch watch;
    for (const auto& r : items) {
        // Dates are written as text, as the store writes them.
        const std::optional<std::string> created = databaseTimestamp(r.created_at);
        const std::optional<std::string> lastUsed = databaseTimestamp(r.last_used_at);
        step(db, begin);
        sqlite3_bind_text(insert, 1, r.content_hash.data(), int(r.content_hash.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, r.content_type.data(), int(r.content_type.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, r.preview.data(), int(r.preview.size()), SQLITE_STATIC);
        bindText(insert, 4, r.text);
        bindText(insert, 5, r.source_app);
        bindText(insert, 6, r.source_bundle_id);
        bindText(insert, 7, r.file_entries_json);
        bindText(insert, 8, created);
        bindText(insert, 9, lastUsed);
        sqlite3_bind_int64(insert, 10, r.pinned ? 1 : 0);
        bindText(insert, 11, r.html_text);
        bindText(insert, 12, r.original_payload_digest);
        step(db, insert);
        step(db, commit);
    }
    const Timing timing = watch.elapsed();

    sqlite3_finalize(begin);
    sqlite3_finalize(commit);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return timing;
}

struct Result {
    Timing raw;
    Timing store;
};

Timing best(const std::vector<Timing>& runs) {
    Timing b = runs.front();
    for (const auto& t : runs) {
        b.wall = std::min(b.wall, t.wall);
        b.cpu = std::min(b.cpu, t.cpu);
    }
    return b;
}

Result compare(const std::filesystem::path& root, int count, int rounds, Durability durability, const char* label) {
    std::vector<Timing> raw, store;
    for (int round = 0; round < rounds; ++round) {
        raw.push_back(saveThroughRawSqlite(freshFolder(root, "raw"), count, durability));
        store.push_back(saveThroughLocalDatabase(freshFolder(root, "store"), count, durability));
        std::printf("%s round %d: raw %.1f ms, LocalDatabase %.1f ms\n", label, round + 1, raw.back().wall,
                    store.back().wall);
    }
    return {best(raw), best(store)};
}

void print(const char* label, const Result& r, int count) {
    const auto perSave = [count](double millis) { return 1000.0 * millis / count; };
    std::printf("%s\n", label);
    std::printf("                     wall ms   us/save   cpu us/save\n");
    std::printf("  raw SQLite C API : %9.1f %9.2f %9.2f\n", r.raw.wall, perSave(r.raw.wall), perSave(r.raw.cpu));
    std::printf("  LocalDatabase    : %9.1f %9.2f %9.2f\n", r.store.wall, perSave(r.store.wall),
                perSave(r.store.cpu));
    std::printf("  ratio            : %8.2fx           %8.2fx\n", r.store.wall / r.raw.wall, r.store.cpu / r.raw.cpu);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10'000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    const std::filesystem::path base = argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path();
    const auto root = base / ("vt-storage-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);

    Result full{}, normal{};
    try {
        full = compare(root, count, rounds, Durability::full, "synchronous=FULL");
        normal = compare(root, count, rounds, Durability::normal, "synchronous=NORMAL");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        std::filesystem::remove_all(root);
        return 1;
    }
    std::filesystem::remove_all(root);

    std::printf("\n%d clipboard saves, one write transaction each, WAL journal (best of %d)\n", count, rounds);
    print("store's durability (synchronous=FULL, a WAL sync per commit), goal <= 5x:", full, count);
    print("synchronous=NORMAL on both sides (no sync per commit: the layer's own cost):", normal, count);
    return 0;
}
