#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/log.h"
#include "core/paths.h"
#include "storage/local_database.h"
#include "support/temp_home.h"

using namespace vantorel;
using namespace vantorel::storage;

namespace {

using vantorel::testing::modeOf;

// The schema as one line per table, column, foreign key and index, read back from SQLite's own
// catalogue (not from our statement texts).
std::vector<std::string> describeSchema(Database& db) {
    std::vector<std::string> lines;
    const auto tables = db.query(
        "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "AND name <> ? ORDER BY name",
        {DatabaseMigrator::kTableName});
    for (const auto& t : tables) {
        const std::string table = t.text("name");
        std::string head = "table " + table;
        if (t.text("sql").find("AUTOINCREMENT") != std::string::npos) head += " AUTOINCREMENT";
        lines.push_back(head);
        for (const auto& c : db.query("SELECT name, type, \"notnull\" AS nn, dflt_value, pk FROM pragma_table_info(?) "
                                      "ORDER BY cid",
                                      {table})) {
            std::string line = "  " + c.text("name") + " " + c.text("type");
            if (c.integer("nn")) line += " NOT NULL";
            if (auto d = c.optionalText("dflt_value")) line += " DEFAULT " + *d;
            if (c.integer("pk")) line += " PK" + std::to_string(c.integer("pk"));
            lines.push_back(line);
        }
        for (const auto& f : db.query("SELECT \"from\" AS f, \"table\" AS t, \"to\" AS c, on_delete FROM "
                                      "pragma_foreign_key_list(?) ORDER BY id",
                                      {table})) {
            lines.push_back("  FK " + f.text("f") + " -> " + f.text("t") + "(" + f.text("c") + ") ON DELETE " +
                            f.text("on_delete"));
        }
    }
    const auto indexes = db.query(
        "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
    for (const auto& i : indexes) {
        const std::string name = i.text("name");
        std::string line = "index " + name + " ON " + i.text("tbl_name") + "(";
        bool first = true;
        for (const auto& k : db.query("SELECT name, \"desc\" AS d FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno",
                                      {name})) {
            if (!first) line += ", ";
            first = false;
            line += k.text("name") + (k.integer("d") ? " DESC" : "");
        }
        line += ")";
        const auto info = db.queryOne("SELECT \"unique\" AS u, partial FROM pragma_index_list(?) WHERE name = ?",
                                      {i.text("tbl_name"), name});
        if (info->integer("u")) line += " UNIQUE";
        if (info->integer("partial")) {
            const auto sql = i.text("sql");
            line += " WHERE " + sql.substr(sql.find(" WHERE ") + 7);
        }
        lines.push_back(line);
    }
    return lines;
}

// Every table and index of the store after all ten migrations.
const std::vector<std::string> kExpectedSchema = {
    "table activity_evidence AUTOINCREMENT",
    "  id INTEGER PK1",
    "  session_id TEXT NOT NULL",
    "  cpu_percent DOUBLE",
    "  disk_read_bps DOUBLE",
    "  disk_write_bps DOUBLE",
    "  net_rx_bps DOUBLE",
    "  net_tx_bps DOUBLE",
    "  window_title_changed INTEGER DEFAULT 0",
    "  process_count INTEGER",
    "  frontmost INTEGER DEFAULT 0",
    "  sampled_at TEXT NOT NULL",
    "  FK session_id -> workflow_sessions(session_id) ON DELETE CASCADE",
    "table clipboard_items AUTOINCREMENT",
    "  id INTEGER PK1",
    "  content_hash TEXT NOT NULL",
    "  content_type TEXT NOT NULL",
    "  preview TEXT NOT NULL",
    "  text TEXT",
    "  source_app TEXT",
    "  source_bundle_id TEXT",
    "  file_entries_json TEXT",
    "  created_at TEXT NOT NULL",
    "  last_used_at TEXT NOT NULL",
    "  pinned INTEGER NOT NULL DEFAULT 0",
    "  html_text TEXT",
    "  original_payload_digest TEXT",
    "table clipboard_originals",
    "  item_id INTEGER PK1",
    "  digest TEXT NOT NULL",
    "  data BLOB NOT NULL",
    "  FK item_id -> clipboard_items(id) ON DELETE CASCADE",
    "table command_history AUTOINCREMENT",
    "  id INTEGER PK1",
    "  command_type TEXT NOT NULL",
    "  issued_by TEXT",
    "  issued_at TEXT NOT NULL",
    "  completed_at TEXT",
    "  status TEXT NOT NULL DEFAULT 'pending'",
    "  error TEXT",
    "table mcp_activity_snapshots",
    "  owner_id TEXT NOT NULL PK1",
    "  device_id TEXT NOT NULL PK2",
    "  reports BLOB NOT NULL",
    "  revision TEXT NOT NULL",
    "table window_contexts",
    "  window_fingerprint TEXT PK1",
    "  session_id TEXT NOT NULL",
    "  window_title TEXT NOT NULL",
    "  normalized_title TEXT NOT NULL",
    "  monitor_kind TEXT",
    "  monitor_label TEXT",
    "  workflow_description TEXT",
    "  last_seen_at TEXT NOT NULL",
    "  is_active INTEGER NOT NULL DEFAULT 1",
    "  window_id INTEGER",
    "  FK session_id -> workflow_sessions(session_id) ON DELETE CASCADE",
    "table workflow_registry_cache",
    "  bundle_id TEXT PK1",
    "  app_name TEXT NOT NULL",
    "  default_kind TEXT",
    "  default_label TEXT",
    "  confidence DOUBLE DEFAULT 0.0",
    "  synced_at TEXT NOT NULL",
    "table workflow_sessions",
    "  session_id TEXT PK1",
    "  anchor_pid INTEGER",
    "  anchor_process_name TEXT NOT NULL",
    "  bundle_id TEXT",
    "  workflow_name TEXT",
    "  monitor_kind TEXT",
    "  monitor_label TEXT",
    "  state TEXT NOT NULL",
    "  activity_score INTEGER DEFAULT 0",
    "  started_at TEXT NOT NULL",
    "  updated_at TEXT NOT NULL",
    "  ended_at TEXT",
    "  track INTEGER DEFAULT 0",
    "  user_track_override INTEGER",
    "  workflow_description TEXT",
    "  process_name_patterns TEXT",
    "  score_sum INTEGER NOT NULL DEFAULT 0",
    "  tick_count INTEGER NOT NULL DEFAULT 0",
    "  anchor_window_title TEXT",
    "index idx_clipboard_hash ON clipboard_items(content_hash) UNIQUE",
    "index idx_clipboard_recent ON clipboard_items(last_used_at DESC)",
    "index idx_commands_recent ON command_history(issued_at DESC)",
    "index idx_evidence_session ON activity_evidence(session_id, sampled_at)",
    "index idx_sessions_active ON workflow_sessions(state) WHERE ended_at IS NULL",
    "index idx_window_contexts_session ON window_contexts(session_id)",
};

const std::vector<std::string> kAllMigrations = {
    "createTables_v1",      "add_track_and_description_v2", "add_average_score_v3", "clipboard_v4",
    "anchor_window_title_v5", "window_contexts_v6",         "window_contexts_window_id_v7", "clipboard_html_v8",
    "clipboard_originals_v9", "mcp_activity_v10"};

std::vector<std::string> masterSql(Database& db) {
    std::vector<std::string> out;
    for (const auto& r : db.query("SELECT type || ' ' || name || ' ' || IFNULL(sql, '') AS s FROM sqlite_master ORDER BY name")) {
        out.push_back(r.text("s"));
    }
    return out;
}

// The data folder of a home with no XDG variables set, as the application finds it.
std::filesystem::path dataFolderOf(const std::filesystem::path& home) {
    const core::FolderRules rules{[&](const char* name) -> std::optional<std::string> {
                                      if (std::string_view(name) == "HOME") return home.string();
                                      return std::nullopt;
                                  },
                                  {}};
    return rules.applicationSupport() / core::kBundleIdentifier;
}

class LocalDatabaseSchemaTest : public ::testing::Test {
protected:
    vantorel::testing::TempDir root;
    core::ManualClock clock;
    std::filesystem::path folder = dataFolderOf(root.path() / "home");

    std::unique_ptr<Database> rawFile() {
        std::filesystem::create_directories(folder);
        return Database::open(folder / LocalDatabase::kFileName);
    }
};

TEST_F(LocalDatabaseSchemaTest, FirstOpenCreatesPrivateFilesAndTheWholeSchema) {
    ASSERT_FALSE(std::filesystem::exists(folder));
    core::LogCapture logs;
    auto store = LocalDatabase::open(folder, clock);
    const auto path = folder / "vantorel.sqlite";
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"[LocalDatabase] Database path: " + path.string(),
                                                      "[LocalDatabase] Successfully initialized database & migrated."}));
    EXPECT_EQ(folder, root.path() / "home/.local/share/com.glenmarsh.vantorel");
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(path.string() + "-wal"), 0600u);
    EXPECT_EQ(modeOf(path.string() + "-shm"), 0600u);

    auto& db = store->dbQueue();
    EXPECT_EQ(db.queryOne("PRAGMA journal_mode")->text("journal_mode"), "wal");
    EXPECT_EQ(db.queryOne("PRAGMA foreign_keys")->integer("foreign_keys"), 1);
    EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(db), kAllMigrations);
    EXPECT_EQ(describeSchema(db), kExpectedSchema);
}

TEST_F(LocalDatabaseSchemaTest, ReopeningAMigratedFileChangesNothing) {
    std::vector<std::string> before;
    {
        auto store = LocalDatabase::open(folder, clock);
        before = masterSql(store->dbQueue());
    }
    auto store = LocalDatabase::open(folder, clock);
    EXPECT_EQ(masterSql(store->dbQueue()), before);
    EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(store->dbQueue()), kAllMigrations);
}

TEST_F(LocalDatabaseSchemaTest, IntermediateFileGainsExactlyTheLaterMigrations) {
    {
        auto raw = rawFile();
        LocalDatabase::migrator().migrate(*raw, "window_contexts_v6");
        ASSERT_EQ(DatabaseMigrator::appliedIdentifiers(*raw),
                  std::vector<std::string>(kAllMigrations.begin(), kAllMigrations.begin() + 6));
        ASSERT_FALSE(raw->tableExists("clipboard_originals"));
        // Rows written at that stage survive the later steps.
        raw->execute(
            "INSERT INTO clipboard_items (content_hash, content_type, preview, created_at, last_used_at) "
            "VALUES ('h', 'text', 'p', '2026-01-01 00:00:00.000', '2026-01-01 00:00:00.000')");
    }
    auto store = LocalDatabase::open(folder, clock);
    auto& db = store->dbQueue();
    EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(db), kAllMigrations);
    EXPECT_EQ(describeSchema(db), kExpectedSchema);
    auto item = store->getClipboardItem(1);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->content_hash, "h");
    EXPECT_FALSE(item->html_text);
    EXPECT_FALSE(item->original_payload_digest);
}

TEST_F(LocalDatabaseSchemaTest, ColumnsThatAlreadyExistAreNotAddedAgain) {
    {
        // A file whose checked columns were added while their migrations stayed unrecorded.
        auto raw = rawFile();
        LocalDatabase::migrator().migrate(*raw, "window_contexts_v6");
        raw->executeScript("ALTER TABLE window_contexts ADD COLUMN window_id INTEGER");
        raw->executeScript("ALTER TABLE clipboard_items ADD COLUMN html_text TEXT");
        raw->executeScript("ALTER TABLE clipboard_items ADD COLUMN original_payload_digest TEXT");
    }
    auto store = LocalDatabase::open(folder, clock);
    EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(store->dbQueue()), kAllMigrations);
    EXPECT_EQ(describeSchema(store->dbQueue()), kExpectedSchema);
}

TEST_F(LocalDatabaseSchemaTest, EarlySessionTableGetsTheLaterColumnsWithTheirConstraints) {
    {
        // The sessions table as the first release wrote it, before track and description.
        auto raw = rawFile();
        raw->executeScript(
            "CREATE TABLE workflow_sessions (session_id TEXT PRIMARY KEY, anchor_pid INTEGER, anchor_process_name TEXT "
            "NOT NULL, bundle_id TEXT, workflow_name TEXT, monitor_kind TEXT, monitor_label TEXT, state TEXT NOT NULL, "
            "activity_score INTEGER DEFAULT 0, started_at TEXT NOT NULL, updated_at TEXT NOT NULL, ended_at TEXT, "
            "user_track_override INTEGER)");
        raw->executeScript("CREATE TABLE activity_evidence (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT)");
        raw->executeScript("CREATE TABLE workflow_registry_cache (bundle_id TEXT PRIMARY KEY)");
        raw->executeScript("CREATE TABLE command_history (id INTEGER PRIMARY KEY AUTOINCREMENT, issued_at TEXT)");
        raw->executeScript("CREATE TABLE schema_migrations (identifier TEXT NOT NULL PRIMARY KEY)");
        raw->execute("INSERT INTO schema_migrations (identifier) VALUES (?)", {"createTables_v1"});
    }
    auto store = LocalDatabase::open(folder, clock);
    std::vector<std::string> sessionColumns;
    bool inSessions = false;
    for (const auto& line : describeSchema(store->dbQueue())) {
        if (line.rfind("  ", 0) != 0) inSessions = line == "table workflow_sessions";
        else if (inSessions) sessionColumns.push_back(line);
    }
    const std::vector<std::string> tail(sessionColumns.end() - 7, sessionColumns.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"  user_track_override INTEGER", "  track INTEGER NOT NULL DEFAULT 0",
                                              "  workflow_description TEXT", "  process_name_patterns TEXT",
                                              "  score_sum INTEGER NOT NULL DEFAULT 0",
                                              "  tick_count INTEGER NOT NULL DEFAULT 0", "  anchor_window_title TEXT"}));
}

TEST_F(LocalDatabaseSchemaTest, AFailingMigrationKeepsTheEarlierOnesAndIsRetried) {
    {
        // A stray table of the tenth step makes its plain CREATE TABLE fail.
        auto raw = rawFile();
        LocalDatabase::migrator().migrate(*raw, "clipboard_originals_v9");
        raw->executeScript("CREATE TABLE mcp_activity_snapshots (x)");
    }
    try {
        LocalDatabase::open(folder, clock);
        ADD_FAILURE() << "opened";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.resultCode(), SQLITE_ERROR);
    }
    auto raw = Database::open(folder / LocalDatabase::kFileName);
    EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(*raw),
              std::vector<std::string>(kAllMigrations.begin(), kAllMigrations.end() - 1));
    raw->executeScript("DROP TABLE mcp_activity_snapshots");
    raw.reset();
    auto store = LocalDatabase::open(folder, clock);
    EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(store->dbQueue()), kAllMigrations);
}

TEST_F(LocalDatabaseSchemaTest, ARegularFileInPlaceOfTheFolderFailsToOpen) {
    std::filesystem::create_directories(folder.parent_path());
    std::ofstream(folder).put('x');
    EXPECT_ANY_THROW(LocalDatabase::open(folder, clock));
}

TEST_F(LocalDatabaseSchemaTest, ConstraintsOfTheSchemaHold) {
    auto store = LocalDatabase::open(folder, clock);
    auto& db = store->dbQueue();
    const char* insertItem =
        "INSERT INTO clipboard_items (content_hash, content_type, preview, created_at, last_used_at) "
        "VALUES (?, 'text', 'p', '2026-01-01 00:00:00.000', '2026-01-01 00:00:00.000')";
    db.execute(insertItem, {"same"});
    try {
        db.execute(insertItem, {"same"});
        ADD_FAILURE() << "duplicate content hash stored";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.extendedResultCode(), SQLITE_CONSTRAINT_UNIQUE);
    }
    try {
        db.execute(
            "INSERT INTO activity_evidence (session_id, sampled_at) VALUES ('nobody', '2026-01-01 00:00:00.000')");
        ADD_FAILURE() << "evidence without a session stored";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.extendedResultCode(), SQLITE_CONSTRAINT_FOREIGNKEY);
    }
}

}  // namespace
