#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/digest.h"
#include "storage/local_database.h"
#include "support/temp_home.h"

using namespace vantorel;
using namespace vantorel::storage;

namespace {

McpActivitySnapshot::Report report(const std::string& id, const std::string& title) {
    McpActivitySnapshot::Report r;
    r.id = id;
    r.deviceId = "device-1";
    r.title = title;
    r.source = "agent_report";
    r.reportedState = "active";
    r.observedAt = "2026-01-01T00:00:00Z";
    return r;
}

class McpActivityStoreTest : public ::testing::Test {
protected:
    void SetUp() override { store = LocalDatabase::open(dir.path(), clock); }

    std::vector<std::pair<std::string, std::string>> rows() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& r : store->dbQueue().query(
                 "SELECT owner_id, device_id FROM mcp_activity_snapshots ORDER BY owner_id, device_id")) {
            out.emplace_back(r.text("owner_id"), r.text("device_id"));
        }
        return out;
    }

    vantorel::testing::TempDir dir;
    core::ManualClock clock;
    std::unique_ptr<LocalDatabase> store;
};

TEST_F(McpActivityStoreTest, UnchangedReportsKeepTheirRevision) {
    McpActivitySnapshot snapshot{"owner-1", "device-1", {report("a", "Refactor"), report("b", "Tests")}};
    const auto first = store->storeMcpActivity(snapshot);
    EXPECT_EQ(first.size(), 43u);
    EXPECT_TRUE(core::base64UrlDecode(first));
    EXPECT_EQ(first.find_first_of("+/="), std::string::npos);

    EXPECT_EQ(store->storeMcpActivity(snapshot), first);
    // Kept across a reopen of the file too.
    store.reset();
    store = LocalDatabase::open(dir.path(), clock);
    EXPECT_EQ(store->storeMcpActivity(snapshot), first);

    snapshot.reports[1].summary = "halfway";
    const auto second = store->storeMcpActivity(snapshot);
    EXPECT_NE(second, first);
    EXPECT_EQ(store->storeMcpActivity(snapshot), second);

    const auto stored = store->dbQueue().queryOne("SELECT reports FROM mcp_activity_snapshots");
    EXPECT_EQ(stored->blob("reports").bytes, McpActivitySnapshot::encodeReports(snapshot.reports));
}

TEST_F(McpActivityStoreTest, AnotherOwnerReplacesTheRowOfThisDeviceOnly) {
    store->storeMcpActivity({"owner-1", "device-1", {}});
    store->storeMcpActivity({"owner-1", "device-2", {}});
    store->storeMcpActivity({"owner-2", "device-1", {report("a", "x")}});
    EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::string>>{{"owner-1", "device-2"}, {"owner-2", "device-1"}}));
}

TEST_F(McpActivityStoreTest, ReportsEncodeWithSortedKeysAndWithoutAbsentFields) {
    auto full = report("id-1", "Title/1");
    full.summary = "s";
    full.reportedWorkMs = 9'007'199'254'740'993;
    full.metrics = McpActivitySnapshot::Metrics{3, std::nullopt, std::vector<std::string>{"a.cpp"}};
    full.attention = McpActivitySnapshot::Attention{"op", "why", "2026-01-01T00:00:00Z", "pending", std::nullopt};
    McpActivitySnapshot::Report connection;
    connection.id = "id-2";
    connection.deviceId = "device-1";
    connection.title = "Client";
    connection.source = "connection";
    connection.reportedState = "authorized";
    EXPECT_EQ(McpActivitySnapshot::encodeReports({}), "[]");
    EXPECT_EQ(McpActivitySnapshot::encodeReports({full, connection}),
              R"([{"attention":{"operationId":"op","reason":"why","requestedAt":"2026-01-01T00:00:00Z","status":"pending"},)"
              R"("deviceId":"device-1","id":"id-1","metrics":{"changedFileCount":3,"changedFiles":["a.cpp"]},)"
              R"("observedAt":"2026-01-01T00:00:00Z","reportedState":"active","reportedWorkMs":9007199254740993,)"
              R"("source":"agent_report","summary":"s","title":"Title/1"},)"
              R"({"deviceId":"device-1","id":"id-2","reportedState":"authorized","source":"connection","title":"Client"}])");
}

TEST_F(McpActivityStoreTest, ReportsThatCannotBeWrittenAsJsonAreRefused) {
    store->storeMcpActivity({"owner-1", "device-1", {report("a", "kept")}});
    const auto before = store->dbQueue().queryOne("SELECT reports, revision FROM mcp_activity_snapshots");
    EXPECT_FALSE(McpActivitySnapshot::encodeReports({report("b", "not UTF-8 \xff")}));
    try {
        store->storeMcpActivity({"owner-1", "device-1", {report("b", "not UTF-8 \xff")}});
        ADD_FAILURE() << "stored";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.resultCode(), SQLITE_MISMATCH);
    }
    const auto after = store->dbQueue().queryOne("SELECT reports, revision FROM mcp_activity_snapshots");
    EXPECT_EQ(after->blob("reports"), before->blob("reports"));
    EXPECT_EQ(after->text("revision"), before->text("revision"));
}

TEST_F(McpActivityStoreTest, AFailedStoreRollsBackAndReportsTheError) {
    store->storeMcpActivity({"owner-1", "device-1", {}});
    // A trigger makes the insert fail after the delete of the other owner's row ran.
    store->dbQueue().executeScript(
        "CREATE TRIGGER refuse BEFORE INSERT ON mcp_activity_snapshots BEGIN SELECT RAISE(ABORT, 'refused'); END");
    try {
        store->storeMcpActivity({"owner-2", "device-1", {}});
        ADD_FAILURE() << "stored";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.resultCode(), SQLITE_CONSTRAINT);
        EXPECT_EQ(e.message(), "refused");
    }
    EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::string>>{{"owner-1", "device-1"}}));
}

}  // namespace
