#include "storage/local_database.h"

#include <sqlite3.h>

#include <algorithm>

#include "core/log.h"
#include "core/private_files.h"

namespace vantorel::storage {

namespace {

bool hasColumn(const std::vector<std::string>& columns, std::string_view name) {
    return std::find(columns.begin(), columns.end(), name) != columns.end();
}

void createTablesV1(Database& db) {
    db.executeScript(
        "CREATE TABLE workflow_sessions ("
        "session_id TEXT PRIMARY KEY, "
        "anchor_pid INTEGER, "
        "anchor_process_name TEXT NOT NULL, "
        "bundle_id TEXT, "
        "workflow_name TEXT, "
        "monitor_kind TEXT, "
        "monitor_label TEXT, "
        "state TEXT NOT NULL, "
        "activity_score INTEGER DEFAULT 0, "
        "started_at TEXT NOT NULL, "
        "updated_at TEXT NOT NULL, "
        "ended_at TEXT, "
        "track INTEGER DEFAULT 0, "
        "user_track_override INTEGER, "
        "workflow_description TEXT, "
        "process_name_patterns TEXT)");
    db.executeScript(
        "CREATE TABLE activity_evidence ("
        "id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "session_id TEXT NOT NULL REFERENCES workflow_sessions(session_id) ON DELETE CASCADE, "
        "cpu_percent DOUBLE, "
        "disk_read_bps DOUBLE, "
        "disk_write_bps DOUBLE, "
        "net_rx_bps DOUBLE, "
        "net_tx_bps DOUBLE, "
        "window_title_changed INTEGER DEFAULT 0, "
        "process_count INTEGER, "
        "frontmost INTEGER DEFAULT 0, "
        "sampled_at TEXT NOT NULL)");
    db.executeScript(
        "CREATE TABLE workflow_registry_cache ("
        "bundle_id TEXT PRIMARY KEY, "
        "app_name TEXT NOT NULL, "
        "default_kind TEXT, "
        "default_label TEXT, "
        "confidence DOUBLE DEFAULT 0.0, "
        "synced_at TEXT NOT NULL)");
    db.executeScript(
        "CREATE TABLE command_history ("
        "id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "command_type TEXT NOT NULL, "
        "issued_by TEXT, "
        "issued_at TEXT NOT NULL, "
        "completed_at TEXT, "
        "status TEXT NOT NULL DEFAULT 'pending', "
        "error TEXT)");
    db.executeScript("CREATE INDEX idx_evidence_session ON activity_evidence(session_id, sampled_at)");
    db.executeScript("CREATE INDEX idx_sessions_active ON workflow_sessions(state) WHERE ended_at IS NULL");
    db.executeScript("CREATE INDEX idx_commands_recent ON command_history(issued_at DESC)");
}

void addTrackAndDescriptionV2(Database& db) {
    const auto columns = db.columnNames("workflow_sessions");
    if (!hasColumn(columns, "track")) {
        db.executeScript("ALTER TABLE workflow_sessions ADD COLUMN track INTEGER NOT NULL DEFAULT 0");
    }
    if (!hasColumn(columns, "user_track_override")) {
        db.executeScript("ALTER TABLE workflow_sessions ADD COLUMN user_track_override INTEGER");
    }
    if (!hasColumn(columns, "workflow_description")) {
        db.executeScript("ALTER TABLE workflow_sessions ADD COLUMN workflow_description TEXT");
    }
    if (!hasColumn(columns, "process_name_patterns")) {
        db.executeScript("ALTER TABLE workflow_sessions ADD COLUMN process_name_patterns TEXT");
    }
}

void addAverageScoreV3(Database& db) {
    const auto columns = db.columnNames("workflow_sessions");
    if (!hasColumn(columns, "score_sum")) {
        db.executeScript("ALTER TABLE workflow_sessions ADD COLUMN score_sum INTEGER NOT NULL DEFAULT 0");
    }
    if (!hasColumn(columns, "tick_count")) {
        db.executeScript("ALTER TABLE workflow_sessions ADD COLUMN tick_count INTEGER NOT NULL DEFAULT 0");
    }
}

void clipboardV4(Database& db) {
    db.executeScript(
        "CREATE TABLE clipboard_items ("
        "id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "content_hash TEXT NOT NULL, "
        "content_type TEXT NOT NULL, "
        "preview TEXT NOT NULL, "
        "text TEXT, "
        "source_app TEXT, "
        "source_bundle_id TEXT, "
        "file_entries_json TEXT, "
        "created_at TEXT NOT NULL, "
        "last_used_at TEXT NOT NULL, "
        "pinned INTEGER NOT NULL DEFAULT 0)");
    db.executeScript("CREATE UNIQUE INDEX idx_clipboard_hash ON clipboard_items(content_hash)");
    db.executeScript("CREATE INDEX idx_clipboard_recent ON clipboard_items(last_used_at DESC)");
}

void anchorWindowTitleV5(Database& db) {
    if (!hasColumn(db.columnNames("workflow_sessions"), "anchor_window_title")) {
        db.executeScript("ALTER TABLE workflow_sessions ADD COLUMN anchor_window_title TEXT");
    }
}

void windowContextsV6(Database& db) {
    db.executeScript(
        "CREATE TABLE window_contexts ("
        "window_fingerprint TEXT PRIMARY KEY, "
        "session_id TEXT NOT NULL REFERENCES workflow_sessions(session_id) ON DELETE CASCADE, "
        "window_title TEXT NOT NULL, "
        "normalized_title TEXT NOT NULL, "
        "monitor_kind TEXT, "
        "monitor_label TEXT, "
        "workflow_description TEXT, "
        "last_seen_at TEXT NOT NULL, "
        "is_active INTEGER NOT NULL DEFAULT 1)");
    db.executeScript("CREATE INDEX idx_window_contexts_session ON window_contexts(session_id)");
}

void windowContextsWindowIdV7(Database& db) {
    if (!hasColumn(db.columnNames("window_contexts"), "window_id")) {
        db.executeScript("ALTER TABLE window_contexts ADD COLUMN window_id INTEGER");
    }
}

void clipboardHtmlV8(Database& db) {
    if (!hasColumn(db.columnNames("clipboard_items"), "html_text")) {
        db.executeScript("ALTER TABLE clipboard_items ADD COLUMN html_text TEXT");
    }
}

}  // namespace

void LocalDatabase::logError(const std::string& prefix, const std::exception& e) {
    core::log(kLogTag, prefix + errorDescription(e));
}

LocalDatabase::LocalDatabase(std::unique_ptr<Database> db, const core::Clock& clock)
    : dbQueue_(std::move(db)), clock_(clock) {}

DatabaseMigrator LocalDatabase::migrator() {
    DatabaseMigrator m;
    m.registerMigration("createTables_v1", createTablesV1);
    m.registerMigration("add_track_and_description_v2", addTrackAndDescriptionV2);
    m.registerMigration("add_average_score_v3", addAverageScoreV3);
    m.registerMigration("clipboard_v4", clipboardV4);
    m.registerMigration("anchor_window_title_v5", anchorWindowTitleV5);
    m.registerMigration("window_contexts_v6", windowContextsV6);
    m.registerMigration("window_contexts_window_id_v7", windowContextsWindowIdV7);
    m.registerMigration("clipboard_html_v8", clipboardHtmlV8);
    m.registerMigration("clipboard_originals_v9", NativeClipboardOriginalStore::migrate);
    m.registerMigration("mcp_activity_v10", McpActivityStore::migrate);
    return m;
}

std::unique_ptr<LocalDatabase> LocalDatabase::open(const std::filesystem::path& folder, const core::Clock& clock) {
    // The folder is made first, so a store whose folder cannot be made logs nothing.
    if (auto opened = core::openPrivateFolder(folder); !opened) {
        throw DatabaseError(SQLITE_CANTOPEN,
                            "unable to open database folder " + folder.string() + ": " + core::toString(opened.error()));
    }
    const auto path = folder / kFileName;
    core::log(kLogTag, "Database path: " + path.string());
    DatabaseOptions options;
    options.foreignKeys = true;
    options.walJournal = true;
    options.fileMode = 0600;
    auto db = Database::open(path, options);
    migrator().migrate(*db);
    core::log(kLogTag, "Successfully initialized database & migrated.");
    return std::unique_ptr<LocalDatabase>(new LocalDatabase(std::move(db), clock));
}

void LocalDatabase::setClipboardContentChecks(ClipboardContentChecks checks) { clipboardChecks_ = std::move(checks); }

std::string LocalDatabase::storeMcpActivity(const McpActivitySnapshot& snapshot) {
    return dbQueue_->write([&](Database& db) { return McpActivityStore::replace(db, snapshot); });
}

void LocalDatabase::clearDatabase() {
    try {
        dbQueue_->write([](Database& db) {
            db.execute("DELETE FROM window_contexts");
            db.execute("DELETE FROM activity_evidence");
            db.execute("DELETE FROM workflow_sessions");
            db.execute("DELETE FROM clipboard_items");
            db.execute("DELETE FROM command_history");
            db.execute("DELETE FROM workflow_registry_cache");
        });
        core::log(kLogTag, "Database cleared successfully.");
    } catch (const std::exception& e) {
        core::log(kLogTag, "Error clearing database: " + errorDescription(e));
    }
}

}  // namespace vantorel::storage
