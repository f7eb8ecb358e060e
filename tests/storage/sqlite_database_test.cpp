#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include "storage/database_migrator.h"
#include "storage/sqlite_database.h"
#include "support/temp_home.h"

using namespace vantorel::storage;

namespace {

using vantorel::testing::modeOf;

int64_t countRows(Database& db, const char* table) {
    return db.queryOne(std::string("SELECT COUNT(*) AS n FROM ") + table)->integer("n");
}

class SqliteDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = Database::open(dir.path() / "test.sqlite");
        db->executeScript("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, data BLOB, score DOUBLE)");
    }
    vantorel::testing::TempDir dir;
    std::unique_ptr<Database> db;
};

TEST_F(SqliteDatabaseTest, BoundValuesRoundTripWithTheirStorageClass) {
    const std::string awkward = "it's \"quoted\"; DROP TABLE t; --";
    const Blob bytes{std::string("\0\x01\xff", 3)};
    db->execute("INSERT INTO t (id, name, data, score) VALUES (?, ?, ?, ?)", {7, awkward, bytes, 2.5});
    db->execute("INSERT INTO t (id, name, data, score) VALUES (?, ?, ?, ?)", {8, "empty", Blob{}, std::nullopt});

    auto row = db->queryOne("SELECT * FROM t WHERE name = ?", {awkward});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->integer("id"), 7);
    EXPECT_EQ(row->text("name"), awkward);
    EXPECT_EQ(row->blob("data"), bytes);
    EXPECT_DOUBLE_EQ(row->real("score"), 2.5);

    auto empty = db->queryOne("SELECT * FROM t WHERE id = ?", {8});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->blob("data"), Blob{});
    EXPECT_FALSE(empty->optionalReal("score"));
    EXPECT_THROW(empty->real("score"), RowDecodingError);
    EXPECT_THROW(empty->text("data"), RowDecodingError);
    EXPECT_THROW(empty->value("missing"), RowDecodingError);
    EXPECT_EQ(countRows(*db, "t"), 2);
}

TEST_F(SqliteDatabaseTest, ErrorsCarryTheResultCodeAndMessage) {
    db->execute("INSERT INTO t (name) VALUES (?)", {"a"});
    struct Case {
        const char* sql;
        int code;
        const char* messagePart;
    };
    const Case cases[] = {
        {"INSERT INTO t (name) VALUES ('a')", SQLITE_CONSTRAINT, "UNIQUE constraint failed: t.name"},
        {"INSERT INTO t (id) VALUES (1)", SQLITE_CONSTRAINT, "NOT NULL constraint failed: t.name"},
        {"SELEC 1", SQLITE_ERROR, "syntax error"},
        {"SELECT * FROM nowhere", SQLITE_ERROR, "no such table: nowhere"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        try {
            db->execute(c.sql);
            ADD_FAILURE() << "no error";
        } catch (const DatabaseError& e) {
            EXPECT_EQ(e.resultCode(), c.code);
            EXPECT_NE(e.message().find(c.messagePart), std::string::npos) << e.message();
            EXPECT_EQ(e.description(), "SQLite error " + std::to_string(c.code) + ": " + e.message());
        }
    }
    try {
        db->execute("INSERT INTO t (name) VALUES ('a')");
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.extendedResultCode(), SQLITE_CONSTRAINT_UNIQUE);
    }
}

TEST_F(SqliteDatabaseTest, WriteCommitsOrRollsBackAsAWhole) {
    db->write([](Database& tx) { tx.execute("INSERT INTO t (name) VALUES ('kept')"); });
    EXPECT_THROW(db->write([](Database& tx) {
        tx.execute("INSERT INTO t (name) VALUES ('lost')");
        tx.execute("INSERT INTO t (name) VALUES ('kept')");  // unique violation
    }),
                 DatabaseError);
    EXPECT_THROW(db->writeImmediate([](Database& tx) {
        tx.execute("INSERT INTO t (name) VALUES ('also lost')");
        throw std::runtime_error("effect failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(countRows(*db, "t"), 1);
    EXPECT_FALSE(db->isInTransaction());
    EXPECT_EQ(db->read([](Database& tx) { return tx.isInTransaction(); }), true);
}

TEST_F(SqliteDatabaseTest, NestedWriteNeverRollsBackTheOuterTransaction) {
    db->write([](Database& outer) {
        outer.execute("INSERT INTO t (name) VALUES ('outer')");
        // A failing nested write undoes only its own work ...
        EXPECT_THROW(outer.writeImmediate([](Database& inner) {
            inner.execute("INSERT INTO t (name) VALUES ('inner')");
            throw std::runtime_error("inner failed");
        }),
                     std::runtime_error);
        EXPECT_TRUE(outer.isInTransaction());
        // ... and a successful one commits only with the outer transaction.
        outer.write([](Database& inner) { inner.execute("INSERT INTO t (name) VALUES ('inner ok')"); });
        EXPECT_TRUE(outer.isInTransaction());
    });
    std::vector<std::string> names;
    for (const auto& row : db->query("SELECT name FROM t ORDER BY id")) names.push_back(row.text("name"));
    EXPECT_EQ(names, (std::vector<std::string>{"outer", "inner ok"}));

    // An outer failure after a successful nested write removes both.
    EXPECT_THROW(db->write([](Database& outer) {
        outer.write([](Database& inner) { inner.execute("INSERT INTO t (name) VALUES ('gone')"); });
        throw std::runtime_error("outer failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(countRows(*db, "t"), 2);
}

TEST_F(SqliteDatabaseTest, ImmediateTransactionHoldsTheWriteLockAgainstAnotherConnection) {
    auto other = Database::open(dir.path() / "test.sqlite");
    db->writeImmediate([&](Database&) {
        try {
            other->executeScript("BEGIN IMMEDIATE");
            ADD_FAILURE() << "second writer got the lock";
        } catch (const DatabaseError& e) {
            EXPECT_EQ(e.resultCode(), SQLITE_BUSY);
        }
    });
    other->writeImmediate([](Database& tx) { tx.execute("INSERT INTO t (name) VALUES ('after')"); });
    EXPECT_EQ(countRows(*db, "t"), 1);
}

// ---- the statement cache ----

TEST_F(SqliteDatabaseTest, EachTextIsPreparedOnceAndRunsWithItsNewArgumentsOnly) {
    const char* insert = "INSERT INTO t (name, score) VALUES (?, ?)";
    db->execute(insert, {"a", 1.5});
    const auto afterFirst = db->statementCacheStats();
    db->execute(insert, {"b"});  // the second argument is left unbound: NULL, not the earlier 1.5
    db->execute(insert, {"c", 3.0});
    const auto afterThree = db->statementCacheStats();
    EXPECT_EQ(afterThree.prepared, afterFirst.prepared);
    EXPECT_EQ(afterThree.reused, afterFirst.reused + 2);

    std::vector<std::string> seen;
    for (const auto& row : db->query("SELECT name, score FROM t ORDER BY id")) {
        seen.push_back(row.text("name") + "=" + (row.isNull("score") ? "NULL" : std::to_string(row.real("score"))));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a=1.500000", "b=NULL", "c=3.000000"}));
    // Transactions reuse their statements too.
    const auto beforeWrites = db->statementCacheStats().prepared;
    for (int i = 0; i < 3; ++i) db->write([&](Database& tx) { tx.execute(insert, {std::to_string(i) + " written", 0.0}); });
    EXPECT_EQ(db->statementCacheStats().prepared, beforeWrites + 2);  // BEGIN DEFERRED, COMMIT
}

TEST_F(SqliteDatabaseTest, CachedStatementsFollowSchemaChanges) {
    db->execute("INSERT INTO t (name, score) VALUES ('a', 1)");
    const char* all = "SELECT * FROM t";
    ASSERT_EQ(db->queryOne(all)->columns(), (std::vector<std::string>{"id", "name", "data", "score"}));

    db->executeScript("ALTER TABLE t ADD COLUMN note TEXT DEFAULT 'n'");
    auto row = db->queryOne(all);
    EXPECT_EQ(row->columns(), (std::vector<std::string>{"id", "name", "data", "score", "note"}));
    EXPECT_EQ(row->text("note"), "n");

    db->executeScript("DROP TABLE t");
    try {
        db->query(all);
        ADD_FAILURE() << "read a dropped table";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.resultCode(), SQLITE_ERROR);
        EXPECT_NE(e.message().find("no such table: t"), std::string::npos) << e.message();
    }
    db->executeScript("CREATE TABLE t (other TEXT)");
    db->execute("INSERT INTO t VALUES ('x')");
    row = db->queryOne(all);
    EXPECT_EQ(row->columns(), (std::vector<std::string>{"other"}));
    EXPECT_EQ(row->text("other"), "x");
}

TEST_F(SqliteDatabaseTest, AFailedUseLeavesTheStatementReusableAndNoLockBehind) {
    const char* insert = "INSERT INTO t (name) VALUES (?)";
    db->execute(insert, {"taken"});
    EXPECT_THROW(db->execute(insert, {"taken"}), DatabaseError);
    EXPECT_THROW(db->execute(insert, {std::nullopt}), DatabaseError);
    db->execute(insert, {"free"});
    EXPECT_EQ(countRows(*db, "t"), 2);

    // A read that failed part way and one that completed hold no lock: another connection writes.
    EXPECT_EQ(db->query("SELECT * FROM t").size(), 2u);
    try {
        // The second row overflows.
        db->query("SELECT abs(CASE name WHEN 'taken' THEN 1 ELSE -9223372036854775807 - 1 END) AS a FROM t ORDER BY id");
        ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
        EXPECT_NE(e.message().find("integer overflow"), std::string::npos) << e.message();
    }
    EXPECT_FALSE(db->isInTransaction());
    auto other = Database::open(dir.path() / "test.sqlite");
    EXPECT_NO_THROW(other->writeImmediate([](Database& tx) { tx.execute("INSERT INTO t (name) VALUES ('other')"); }));
    EXPECT_EQ(countRows(*db, "t"), 3);
}

TEST(SqliteDatabaseCache, KeepsAtMostItsCapacityAndDropsTheLeastRecentlyUsed) {
    DatabaseOptions options;
    options.statementCacheCapacity = 2;
    auto db = Database::open(":memory:", options);
    const auto prepared = [&] { return db->statementCacheStats().prepared; };
    const auto start = prepared();
    db->queryOne("SELECT 1");
    db->queryOne("SELECT 2");
    db->queryOne("SELECT 1");  // cached
    EXPECT_EQ(prepared(), start + 2);
    db->queryOne("SELECT 3");  // drops "SELECT 2", the least recently used
    db->queryOne("SELECT 1");  // still cached
    EXPECT_EQ(prepared(), start + 3);
    EXPECT_EQ(db->queryOne("SELECT 2")->integer("2"), 2);  // prepared again
    EXPECT_EQ(prepared(), start + 4);
    EXPECT_EQ(db->statementCacheStats().cached, 2u);

    DatabaseOptions none;
    none.statementCacheCapacity = 0;
    auto uncached = Database::open(":memory:", none);
    uncached->queryOne("SELECT 1");
    uncached->queryOne("SELECT 1");
    EXPECT_EQ(uncached->statementCacheStats().cached, 0u);
    EXPECT_EQ(uncached->statementCacheStats().reused, 0u);
}

TEST(SqliteDatabaseOptions, ConnectionSettingsAndFileModes) {
    vantorel::testing::TempDir dir;
    const auto path = dir.path() / "leases.sqlite";
    {
        // A file left with looser permissions is tightened on open.
        std::ofstream(path).close();
        ::chmod(path.c_str(), 0644);
    }
    DatabaseOptions options;
    options.busyTimeoutMs = 3000;
    options.walJournal = true;
    auto db = Database::open(path, options);
    EXPECT_EQ(db->queryOne("PRAGMA busy_timeout")->integer("timeout"), 3000);
    EXPECT_EQ(db->queryOne("PRAGMA journal_mode")->text("journal_mode"), "wal");
    EXPECT_EQ(db->queryOne("PRAGMA foreign_keys")->integer("foreign_keys"), 1);
    db->write([](Database& tx) { tx.executeScript("CREATE TABLE x (a)"); });
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(path.string() + "-wal"), 0600u);
    EXPECT_EQ(modeOf(path.string() + "-shm"), 0600u);

    auto plain = Database::open(dir.path() / "plain.sqlite");
    EXPECT_EQ(plain->queryOne("PRAGMA busy_timeout")->integer("timeout"), 0);
    EXPECT_EQ(plain->queryOne("PRAGMA journal_mode")->text("journal_mode"), "delete");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "plain.sqlite-wal"));
}

TEST(SqliteDatabaseOptions, FilesArePrivateFromTheStart) {
    vantorel::testing::TempDir dir;
    // A missing folder is made 0700; the file and, in WAL mode, its side files exist 0600
    // before SQLite writes anything.
    const auto folder = dir.path() / "made" / "here";
    DatabaseOptions wal;
    wal.walJournal = true;
    auto db = Database::open(folder / "new.sqlite", wal);
    EXPECT_EQ(modeOf(folder), 0700u);
    for (const char* name : {"new.sqlite", "new.sqlite-wal", "new.sqlite-shm"}) EXPECT_EQ(modeOf(folder / name), 0600u) << name;
    db.reset();

    // Side files left with loose modes are tightened.
    const auto loose = dir.path() / "loose";
    std::filesystem::create_directory(loose);
    ::chmod(loose.c_str(), 0755);
    for (const char* name : {"old.sqlite", "old.sqlite-journal"}) {
        std::ofstream(loose / name).close();
        ::chmod((loose / name).c_str(), 0666);
    }
    Database::open(loose / "old.sqlite");
    EXPECT_EQ(modeOf(loose), 0700u);
    EXPECT_EQ(modeOf(loose / "old.sqlite"), 0600u);
    EXPECT_EQ(modeOf(loose / "old.sqlite-journal"), 0600u);

    DatabaseOptions wide;
    wide.fileMode = 0644;
    try {
        Database::open(dir.path() / "wide.sqlite", wide);
        ADD_FAILURE() << "opened with a wider mode";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.resultCode(), SQLITE_MISUSE);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "wide.sqlite"));
}

TEST(SqliteDatabaseOptions, RefusesALinkInPlaceOfTheFileOrASideFile) {
    vantorel::testing::TempDir dir;
    std::ofstream(dir.path() / "real.sqlite").close();
    std::filesystem::create_symlink(dir.path() / "real.sqlite", dir.path() / "link.sqlite");
    std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "side.sqlite-wal");
    DatabaseOptions wal;
    wal.walJournal = true;
    for (const auto& name : {"link.sqlite", "side.sqlite"}) {
        try {
            Database::open(dir.path() / name, wal);
            ADD_FAILURE() << "opened through a link: " << name;
        } catch (const DatabaseError& e) {
            EXPECT_EQ(e.resultCode(), SQLITE_CANTOPEN) << name;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

TEST(SqliteDatabaseOptions, NoFollowRefusesALinkAnywhereInThePathAndCreatesNothing) {
    vantorel::testing::TempDir dir;
    const auto real = dir.path() / "real";
    std::filesystem::create_directory(real);
    std::filesystem::create_directory_symlink(real, dir.path() / "linked");
    std::ofstream(real / "file.sqlite").close();
    std::filesystem::create_symlink(real / "file.sqlite", real / "link.sqlite");

    DatabaseOptions noFollow;
    noFollow.noFollow = true;
    for (const auto& path : {dir.path() / "linked" / "new.sqlite", real / "link.sqlite"}) {
        try {
            Database::open(path, noFollow);
            ADD_FAILURE() << "opened through a link: " << path;
        } catch (const DatabaseError& e) {
            EXPECT_EQ(e.resultCode(), SQLITE_CANTOPEN) << path;
            EXPECT_EQ(e.extendedResultCode(), SQLITE_CANTOPEN_SYMLINK) << path;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(real / "new.sqlite"));

    // Without the option a linked folder is followed; with it a plain path opens as usual.
    EXPECT_NO_THROW(Database::open(dir.path() / "linked" / "followed.sqlite"));
    auto db = Database::open(real / "plain.sqlite", noFollow);
    db->executeScript("CREATE TABLE t (a)");
    EXPECT_TRUE(db->tableExists("t"));
}

// ---- migrator ----

class MigratorTest : public ::testing::Test {
protected:
    void SetUp() override { db = Database::open(":memory:"); }

    DatabaseMigrator migrator(bool failThird = false) {
        DatabaseMigrator m;
        m.registerMigration("one", [this](Database& tx) {
            runs.push_back("one");
            tx.executeScript("CREATE TABLE a (x)");
        });
        m.registerMigration("two", [this](Database& tx) {
            runs.push_back("two");
            tx.executeScript("CREATE TABLE b (x)");
        });
        m.registerMigration("three", [this, failThird](Database& tx) {
            runs.push_back("three");
            tx.executeScript("CREATE TABLE c (x)");
            if (failThird) tx.executeScript("CREATE TABLE a (x)");
        });
        return m;
    }

    std::unique_ptr<Database> db;
    std::vector<std::string> runs;
};

TEST_F(MigratorTest, AppliesEachMigrationOnceInOrder) {
    migrator().migrate(*db, "two");
    EXPECT_EQ(runs, (std::vector<std::string>{"one", "two"}));
    migrator().migrate(*db);
    migrator().migrate(*db);
    EXPECT_EQ(runs, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(*db), (std::vector<std::string>{"one", "two", "three"}));
    const auto columns = db->columnNames(DatabaseMigrator::kTableName);
    EXPECT_EQ(columns, (std::vector<std::string>{"identifier"}));
}

TEST_F(MigratorTest, AFailedMigrationLeavesNoTraceAndStopsTheRun) {
    EXPECT_THROW(migrator(true).migrate(*db), DatabaseError);
    EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(*db), (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(db->tableExists("c"));
    runs.clear();
    migrator().migrate(*db);
    EXPECT_EQ(runs, (std::vector<std::string>{"three"}));
    EXPECT_TRUE(db->tableExists("c"));
}

TEST_F(MigratorTest, RefusesDuplicateAndUnknownIdentifiers) {
    DatabaseMigrator m = migrator();
    EXPECT_THROW(m.registerMigration("two", [](Database&) {}), std::invalid_argument);
    EXPECT_THROW(m.migrate(*db, "four"), std::invalid_argument);
    EXPECT_TRUE(runs.empty());
}

}  // namespace
