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

unsigned modeOf(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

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
}

TEST(SqliteDatabaseOptions, RefusesALinkInPlaceOfTheFile) {
    vantorel::testing::TempDir dir;
    std::ofstream(dir.path() / "real.sqlite").close();
    std::filesystem::create_symlink(dir.path() / "real.sqlite", dir.path() / "link.sqlite");
    try {
        Database::open(dir.path() / "link.sqlite");
        ADD_FAILURE() << "opened through a link";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.resultCode(), SQLITE_CANTOPEN);
    }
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
