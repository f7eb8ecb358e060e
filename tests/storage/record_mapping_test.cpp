#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/iso8601.h"
#include "core/log.h"
#include "storage/local_database.h"
#include "support/temp_home.h"

using namespace vantorel;
using namespace vantorel::storage;

namespace {

WorkflowSessionRecord session(const std::string& id) {
    WorkflowSessionRecord s;
    s.session_id = id;
    s.anchor_process_name = "Builder";
    s.started_at = 1'700'000'000'123;
    s.updated_at = 1'700'000'000'123;
    return s;
}

class RecordMappingTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = Database::open(":memory:");
        LocalDatabase::migrator().migrate(*db);
    }

    int64_t count(const std::string& sql) { return db->queryOne("SELECT COUNT(*) AS n FROM " + sql)->integer("n"); }

    std::unique_ptr<Database> db;
};

TEST_F(RecordMappingTest, ASaveOfAnExistingKeyUpdatesTheRowInPlaceAndKeepsItsChildren) {
    auto s = session("s1");
    s.bundle_id = "com.example.builder";
    s.monitor_label = "Nightly";
    saveRecord(*db, s);
    const int64_t rowid = db->queryOne("SELECT rowid AS r FROM workflow_sessions")->integer("r");

    ActivityEvidenceRecord e;
    e.session_id = "s1";
    e.sampled_at = 5;
    e.cpu_percent = 12.5;
    saveRecord(*db, e);  // a new evidence row: inserted, its id assigned
    ASSERT_TRUE(e.id);
    WindowContextRecord w;
    w.window_fingerprint = "w1";
    w.session_id = "s1";
    w.window_title = "Title";
    w.normalized_title = "title";
    w.last_seen_at = 7;
    saveRecord(*db, w);

    // Saved again with other values, an optional now absent: the same row changes, the rows that
    // would go with a deleted session (ON DELETE CASCADE) stay.
    s.state = "computing";
    s.bundle_id.reset();
    s.tick_count = 9;
    saveRecord(*db, s);
    EXPECT_EQ(fetchRecord<WorkflowSessionRecord>(*db, "s1"), s);
    EXPECT_EQ(db->queryOne("SELECT rowid AS r FROM workflow_sessions")->integer("r"), rowid);
    EXPECT_EQ(count("activity_evidence"), 1);
    EXPECT_EQ(count("window_contexts"), 1);

    // A record with an assigned key saved again updates its own row.
    const int64_t id = *e.id;
    e.cpu_percent.reset();
    e.frontmost = true;
    saveRecord(*db, e);
    EXPECT_EQ(e.id, id);
    EXPECT_EQ(fetchRecords<ActivityEvidenceRecord>(*db, "SELECT * FROM activity_evidence"),
              std::vector<ActivityEvidenceRecord>{e});

    // An update of a missing row is an error and inserts nothing.
    auto missing = session("missing");
    try {
        updateExistingRecord(*db, missing);
        ADD_FAILURE() << "updated a missing row";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.resultCode(), SQLITE_NOTFOUND);
        EXPECT_EQ(error.message(), "Key not found in table workflow_sessions");
    }
    EXPECT_EQ(count("workflow_sessions"), 1);
}

TEST_F(RecordMappingTest, RowsDecodeStrictlyByColumnName) {
    struct Case {
        const char* name;
        const char* appName;     // column expressions
        const char* confidence;
        const char* syncedAt;
        bool decodes;
    };
    const Case cases[] = {
        {"stored forms", "'App'", "0.5", "'2026-01-02 03:04:05.678'", true},
        {"an integer is widened for a real", "'App'", "2", "'2026-01-02 03:04:05.678'", true},
        {"NULL in a required column", "NULL", "0.5", "'2026-01-02 03:04:05.678'", false},
        {"an integer for text", "5", "0.5", "'2026-01-02 03:04:05.678'", false},
        {"a BLOB for text", "x'41'", "0.5", "'2026-01-02 03:04:05.678'", false},
        {"text for a real", "'App'", "'0.5'", "'2026-01-02 03:04:05.678'", false},
        {"a date without its time", "'App'", "0.5", "'2026-01-02'", false},
        {"a date as a number", "'App'", "0.5", "1767322800000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Columns in another order than the table's: they are found by name.
        const std::string sql = std::string("SELECT ") + c.syncedAt + " AS synced_at, " + c.confidence +
                                " AS confidence, NULL AS default_label, NULL AS default_kind, " + c.appName +
                                " AS app_name, 'b' AS bundle_id";
        if (!c.decodes) {
            EXPECT_THROW(fetchRecords<WorkflowRegistryCacheRecord>(*db, sql), RowDecodingError);
            continue;
        }
        const auto records = fetchRecords<WorkflowRegistryCacheRecord>(*db, sql);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].app_name, "App");
        EXPECT_FALSE(records[0].default_kind);
        EXPECT_EQ(records[0].synced_at, *core::parseDatabaseTimestamp("2026-01-02 03:04:05.678"));
    }
    EXPECT_DOUBLE_EQ(fetchRecords<WorkflowRegistryCacheRecord>(
                         *db, "SELECT 'b' AS bundle_id, 'A' AS app_name, NULL AS default_kind, NULL AS default_label, "
                              "2 AS confidence, '2026-01-02 03:04:05.678' AS synced_at")[0]
                         .confidence,
                     2.0);
    // A column the record needs and the result lacks.
    EXPECT_THROW(fetchRecords<WorkflowRegistryCacheRecord>(*db, "SELECT 'b' AS bundle_id, 'A' AS app_name"),
                 RowDecodingError);
    // A Boolean stored as a real is refused like any other storage class.
    db->execute("INSERT INTO workflow_sessions (session_id, anchor_process_name, state, started_at, updated_at, track) "
                "VALUES ('s', 'p', 'idle', '2026-01-02 03:04:05.678', '2026-01-02 03:04:05.678', 1.5)");
    EXPECT_THROW(fetchRecord<WorkflowSessionRecord>(*db, "s"), RowDecodingError);
}

TEST_F(RecordMappingTest, DatesOutsideTheWritableYearsFailTheSaveAndStoreNothing) {
    struct Case {
        const char* name;
        int64_t at;
        bool stored;
    };
    const Case cases[] = {
        {"first writable instant", core::kEarliestWritableMillis, true},
        {"last writable instant", core::kLatestWritableMillis, true},
        {"before year 0000", core::kEarliestWritableMillis - 1, false},
        {"after year 9999", core::kLatestWritableMillis + 1, false},
        {"least 64-bit value", INT64_MIN, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db->execute("DELETE FROM workflow_sessions");
        auto s = session("s1");
        s.ended_at = c.at;
        if (c.stored) {
            saveRecord(*db, s);
            EXPECT_EQ(fetchRecord<WorkflowSessionRecord>(*db, "s1"), s);
            continue;
        }
        for (int path = 0; path < 2; ++path) {
            try {
                if (path == 0) {
                    saveRecord(*db, s);
                } else {
                    insertRecord(*db, s);
                }
                ADD_FAILURE() << "stored";
            } catch (const DatabaseError& e) {
                EXPECT_EQ(e.resultCode(), SQLITE_RANGE);
                EXPECT_EQ(e.message(), "ended_at: date out of range");
            }
        }
        EXPECT_EQ(count("workflow_sessions"), 0);
        // An existing row keeps what it had.
        auto plain = session("s1");
        saveRecord(*db, plain);
        EXPECT_THROW(updateExistingRecord(*db, s), DatabaseError);
        EXPECT_FALSE(fetchRecord<WorkflowSessionRecord>(*db, "s1")->ended_at);
        EXPECT_THROW(dateValue(c.at), DatabaseError);
    }
}

TEST(LocalDatabaseDates, AStoreRefusesAnUnwritableDateWithItsErrorLine) {
    vantorel::testing::TempDir dir;
    core::ManualClock clock;
    auto store = LocalDatabase::open(dir.path(), clock);
    store->setClipboardContentChecks({[](const NativeClipboardHistoryRecord&) { return false; },
                                      [](const NativeClipboardOriginal&) { return false; }});
    auto s = session("s1");
    s.started_at = core::kLatestWritableMillis + 1;
    core::LogCapture logs;
    store->saveSession(s);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "[LocalDatabase] Error saving session: SQLite error 25: started_at: date out of range"}));
    EXPECT_FALSE(store->getSession("s1"));

    NativeClipboardHistoryRecord item;
    item.content_hash = "h";
    item.content_type = "plainText";
    item.preview = "p";
    item.created_at = core::kEarliestWritableMillis - 1;
    EXPECT_FALSE(store->saveClipboardItem(item, std::nullopt));
    EXPECT_TRUE(store->getClipboardHistory(10).empty());
}

}  // namespace
