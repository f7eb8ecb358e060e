// The authority store on real files in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <filesystem>
#include <fstream>

#include "authority/authority_errors.h"
#include "lease_test_support.h"
#include "authority/native_operation_journal.h"
#include "authority/persistence_testing.h"
#include "core/clock.h"
#include "core/paths.h"
#include "support/temp_home.h"

namespace vantorel::authority {
namespace {

namespace fs = std::filesystem;
using T = CapabilityLeasePersistenceTesting;
using Map = T::Map;

constexpr const char* kProject = "proj-1";
using fixtures::kAccount;
using fixtures::kDevice;
using fixtures::res;

// "<sequence>:" and an upper-case UUID text.
bool isEpochId(const std::string& id, int64_t sequence) {
    const std::string prefix = std::to_string(sequence) + ":";
    if (id.size() != prefix.size() + 36 || id.compare(0, prefix.size(), prefix) != 0) return false;
    for (size_t i = prefix.size(); i < id.size(); ++i) {
        const char c = id[i];
        const bool dash = i - prefix.size() == 8 || i - prefix.size() == 13 || i - prefix.size() == 18 ||
                          i - prefix.size() == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

using vantorel::testing::modeOf;

class LeaseStoreTest : public ::testing::Test {
protected:
    testing::TempDir temp;
    fs::path folder = temp.path() / "authority";

    std::shared_ptr<CapabilityLeasePersistence> open(const std::string& account = kAccount,
                                                     const std::string& device = kDevice) {
        return CapabilityLeasePersistence::open(folder, kProject, account, device);
    }

    static int64_t count(CapabilityLeasePersistence& s, const std::string& sql,
                         std::initializer_list<storage::SqlValue> args = {}) {
        return T::db(s).queryOne(sql, args)->integer("n");
    }
};

// ---- File and folder ----

TEST_F(LeaseStoreTest, CreatesPrivateFolderAndFileWithTheSchema) {
    auto store = open();
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "leases.sqlite"), 0600u);
    EXPECT_EQ(store->scope(), CapabilityLeasePersistence::scope(kProject, kAccount, kDevice));
    EXPECT_EQ(store->deviceKey(), CapabilityLeasePersistence::deviceKey(kDevice));

    QProcess sqlite;
    sqlite.start("/usr/bin/sqlite3", {QString::fromStdString((folder / "leases.sqlite").string()), ".tables"});
    ASSERT_TRUE(sqlite.waitForFinished(10'000));
    const QStringList listed = QString::fromUtf8(sqlite.readAllStandardOutput()).split(QRegularExpression("\\s+"),
                                                                                      Qt::SkipEmptyParts);
    for (const char* table :
         {"capability_watermarks", "capability_connections", "capability_active_device_epochs",
          "native_operation_receipts", "capability_claim_revocations", "native_power_intents", "native_power_heads",
          "native_supervised_jobs", "native_power_cancellations", "native_power_withdrawals",
          "native_power_operation_withdrawals"}) {
        EXPECT_TRUE(listed.contains(table)) << table << " in " << listed.join(' ').toStdString();
    }
    const auto applied = storage::DatabaseMigrator::appliedIdentifiers(T::db(*store));
    EXPECT_EQ(applied, CapabilityLeasePersistence::migrator().identifiers());
    EXPECT_EQ(applied.front(), "capability_authority_v1");
    EXPECT_EQ(applied[9], "native_power_operation_withdrawals_v10");
    // The journal mode stays SQLite's default rollback journal.
    EXPECT_EQ(T::db(*store).queryOne("PRAGMA journal_mode")->text("journal_mode"), "delete");
    EXPECT_EQ(T::db(*store).queryOne("PRAGMA foreign_keys")->integer("foreign_keys"), 1);
}

TEST_F(LeaseStoreTest, MissingFoldersAboveAreCreatedPrivateToo) {
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    const fs::path deep = temp.path() / "a" / "b" / "authority";
    auto store = CapabilityLeasePersistence::open(deep, kProject, kAccount, kDevice);
    for (const fs::path& p : {temp.path() / "a", temp.path() / "a" / "b", deep}) EXPECT_EQ(modeOf(p), 0700u) << p;
    EXPECT_EQ(modeOf(deep / "leases.sqlite"), 0600u);
    EXPECT_EQ(modeOf(temp.path()), 0755u) << "an existing folder above is left as it is";
}

TEST_F(LeaseStoreTest, ReopenAppliesNothingAndRestoresModes) {
    {
        auto store = open();
        store->reserveConnectionEpoch();
    }
    ASSERT_EQ(::chmod((folder / "leases.sqlite").c_str(), 0644), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    auto store = open();
    EXPECT_EQ(modeOf(folder / "leases.sqlite"), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) AS n FROM schema_migrations"),
              static_cast<int64_t>(CapabilityLeasePersistence::migrator().identifiers().size()));
    EXPECT_EQ(store->reserveConnectionEpoch().sequence, 2) << "the first open's epoch was kept";
}

TEST_F(LeaseStoreTest, RefusesLinksAndNonFilesWithoutTouchingThem) {
    fs::create_directories(folder);
    const fs::path target = temp.path() / "elsewhere.sqlite";
    { std::ofstream(target) << "keep me"; }
    fs::create_symlink(target, folder / "leases.sqlite");
    EXPECT_EQ(leaseError([&] { open(); }), CapabilityLeaseError::persistenceFailed);
    EXPECT_TRUE(fs::is_symlink(folder / "leases.sqlite"));
    std::ifstream in(target);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");

    // A dangling link is refused too.
    fs::remove(folder / "leases.sqlite");
    fs::create_symlink(temp.path() / "missing", folder / "leases.sqlite");
    EXPECT_EQ(leaseError([&] { open(); }), CapabilityLeaseError::persistenceFailed);
    EXPECT_FALSE(fs::exists(temp.path() / "missing"));

    // A folder in the file's place.
    fs::remove(folder / "leases.sqlite");
    fs::create_directory(folder / "leases.sqlite");
    EXPECT_EQ(leaseError([&] { open(); }), CapabilityLeaseError::persistenceFailed);

    // The authority folder itself a link, or a plain file.
    const fs::path real = temp.path() / "real";
    fs::create_directory(real);
    const fs::path linked = temp.path() / "linked";
    fs::create_directory_symlink(real, linked);
    EXPECT_EQ(leaseError([&] { CapabilityLeasePersistence::open(linked, kProject, kAccount, kDevice); }),
              CapabilityLeaseError::persistenceFailed);
    EXPECT_FALSE(fs::exists(real / "leases.sqlite"));
    const fs::path plain = temp.path() / "plain";
    { std::ofstream(plain) << "x"; }
    EXPECT_EQ(leaseError([&] { CapabilityLeasePersistence::open(plain, kProject, kAccount, kDevice); }),
              CapabilityLeaseError::persistenceFailed);
}

TEST_F(LeaseStoreTest, ALinkAboveTheAuthorityFolderIsResolvedNotRefused) {
    // A home folder reached through a link still gets its store, opened on the real path.
    const fs::path realHome = temp.path() / "real-home";
    fs::create_directory(realHome);
    const fs::path linkedHome = temp.path() / "home";
    fs::create_directory_symlink(realHome, linkedHome);
    auto store = CapabilityLeasePersistence::open(linkedHome / "authority", kProject, kAccount, kDevice);
    EXPECT_TRUE(fs::is_regular_file(realHome / "authority" / "leases.sqlite"));
    EXPECT_EQ(T::db(*store).path(), fs::canonical(realHome) / "authority" / "leases.sqlite");
    EXPECT_EQ(store->reserveConnectionEpoch().sequence, 1);
}

TEST_F(LeaseStoreTest, BadIdentifiersTouchNothing) {
    EXPECT_EQ(leaseError([&] { open(std::string(257, 'a')); }), CapabilityLeaseError::invalidAuthority);
    EXPECT_EQ(leaseError([&] { open(kAccount, ""); }), CapabilityLeaseError::invalidAuthority);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_NO_THROW(open(std::string(256, 'a')));
}

// The test runner points HOME at a private temporary folder; the authority folder must not follow
// it (a guardian run has no HOME), so the default store is not opened here.
TEST_F(LeaseStoreTest, DefaultFolderComesFromTheAccountNotTheEnvironment) {
    const fs::path folder = core::authorityFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.filename(), "authority");
    EXPECT_TRUE(folder.string().ends_with("/.local/share/com.glenmarsh.vantorel/authority"));
    EXPECT_NE(folder, core::dataFolder() / "authority");
}

TEST_F(LeaseStoreTest, EpochColumnMigrationOnOlderFiles) {
    fs::create_directories(folder);
    {
        auto db = storage::Database::open(folder / "leases.sqlite");
        db->executeScript(
            "CREATE TABLE schema_migrations (identifier TEXT NOT NULL PRIMARY KEY);"
            "INSERT INTO schema_migrations VALUES ('capability_authority_v1'), ('capability_connection_sequence_v2');"
            "CREATE TABLE capability_watermarks (scope TEXT NOT NULL, resource TEXT NOT NULL, generation INTEGER NOT "
            "NULL, claim_id TEXT NOT NULL, revision INTEGER NOT NULL, revoked INTEGER NOT NULL DEFAULT 0, "
            "PRIMARY KEY (scope, resource));"
            "CREATE TABLE capability_connections (scope TEXT PRIMARY KEY NOT NULL, sequence INTEGER NOT NULL);"
            "INSERT INTO capability_connections VALUES ('old-scope', 4);");
    }
    auto store = open();
    const auto row = T::db(*store).queryOne("SELECT epoch FROM capability_connections WHERE scope = 'old-scope'");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text("epoch"), "");
}

TEST_F(LeaseStoreTest, RevocationMigrationCopiesRevokedPairsOnce) {
    fs::create_directories(folder);
    {
        auto db = storage::Database::open(folder / "leases.sqlite");
        CapabilityLeasePersistence::migrator().migrate(*db, "native_operation_receipts_v5");
        db->executeScript(
            "INSERT INTO capability_watermarks VALUES ('s', '[\"d\",\"power\"]', 1, 'c1', 1, 1);"
            "INSERT INTO capability_watermarks VALUES ('s', '[\"d\",\"desktop\"]', 1, 'c1', 1, 1);"
            "INSERT INTO capability_watermarks VALUES ('s', '[\"d\",\"audio\"]', 1, 'c2', 1, 0);");
    }
    auto store = open();
    EXPECT_EQ(count(*store, "SELECT COUNT(*) AS n FROM capability_claim_revocations"), 1);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) AS n FROM capability_claim_revocations WHERE claim_id = 'c1'"), 1);
}

// ---- Epochs ----

TEST_F(LeaseStoreTest, EpochsGrowAcrossScopesOfTheDevice) {
    auto a = open("acct-a");
    auto b = open("acct-b");
    const ConnectionEpoch first = a->reserveConnectionEpoch();
    EXPECT_TRUE(isEpochId(first.id, 1)) << first.id;
    EXPECT_EQ(first.sequence, 1);

    const ConnectionEpoch second = b->reserveConnectionEpoch();
    EXPECT_EQ(second.sequence, 2);
    EXPECT_NE(first.id.substr(2), second.id.substr(2));
    EXPECT_EQ(leaseError([&] { T::load(*a, first); }), CapabilityLeaseError::staleGeneration)
        << "the device row now names scope B";
    EXPECT_NO_THROW(T::load(*b, second));
    EXPECT_EQ(a->reserveConnectionEpoch().sequence, 3);
    EXPECT_EQ(leaseError([&] { T::load(*b, second); }), CapabilityLeaseError::staleGeneration);

    // Another device has its own sequence... but the scope's own row still counts.
    auto other = open("acct-a", "dev-2");
    EXPECT_EQ(other->reserveConnectionEpoch().sequence, 1);
}

TEST_F(LeaseStoreTest, SequenceLimit) {
    auto store = open();
    store->reserveConnectionEpoch();
    auto& db = T::db(*store);
    db.execute("UPDATE capability_connections SET sequence = 9007199254740990");
    EXPECT_EQ(store->reserveConnectionEpoch().sequence, 9'007'199'254'740'991);
    const auto before = db.queryOne("SELECT epoch FROM capability_connections")->text("epoch");
    EXPECT_EQ(leaseError([&] { store->reserveConnectionEpoch(); }), CapabilityLeaseError::persistenceFailed);
    EXPECT_EQ(db.queryOne("SELECT epoch FROM capability_connections")->text("epoch"), before);
}

// ---- Watermarks ----

class LeaseWatermarkTest : public LeaseStoreTest {
protected:
    std::shared_ptr<CapabilityLeasePersistence> store = open();
    ConnectionEpoch epoch = store->reserveConnectionEpoch();

    int64_t revokedFlag(const std::string& resource) {
        return T::db(*store)
            .queryOne("SELECT revoked FROM capability_watermarks WHERE resource = ?", {resource})
            ->integer("revoked");
    }
};

TEST_F(LeaseWatermarkTest, SaveRules) {
    const Map first{{res("power"), Watermark{1, "claim-1", 1}}};
    T::save(*store, first, epoch);
    EXPECT_NO_THROW(T::save(*store, first, epoch)) << "the same map twice";
    EXPECT_EQ(T::load(*store, epoch), first);

    struct {
        const char* name;
        Map map;
        std::optional<CapabilityLeaseError> error;
    } cases[] = {
        {"lower generation", {{res("power"), Watermark{0, "claim-1", 1}}}, CapabilityLeaseError::invalidAuthority},
        {"empty map", {}, CapabilityLeaseError::invalidAuthority},
        {"seven keys",
         {{res("a"), {1, "c", 1}}, {res("b"), {1, "c", 1}}, {res("c"), {1, "c", 1}}, {res("d"), {1, "c", 1}},
          {res("e"), {1, "c", 1}}, {res("f"), {1, "c", 1}}, {res("g"), {1, "c", 1}}},
         CapabilityLeaseError::invalidAuthority},
        {"non-canonical key", {{"[\"dev-1\", \"power\"]", Watermark{2, "claim-1", 1}}},
         CapabilityLeaseError::invalidAuthority},
        {"empty claim", {{res("power"), Watermark{2, "", 1}}}, CapabilityLeaseError::invalidAuthority},
        {"same generation, other claim", {{res("power"), Watermark{1, "claim-2", 5}}},
         CapabilityLeaseError::staleGeneration},
        {"same generation and claim, higher revision", {{res("power"), Watermark{1, "claim-1", 2}}}, std::nullopt},
        {"same generation and claim, lower revision", {{res("power"), Watermark{1, "claim-1", 1}}},
         CapabilityLeaseError::staleGeneration},
        {"higher generation, other claim", {{res("power"), Watermark{2, "claim-2", 1}}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(leaseError([&] { T::save(*store, c.map, epoch); }), c.error) << c.name;
    EXPECT_EQ(T::load(*store, epoch).at(res("power")), (Watermark{2, "claim-2", 1}));
}

TEST_F(LeaseWatermarkTest, AStaleSecondKeyWritesNothing) {
    T::save(*store, {{res("power"), Watermark{5, "claim-1", 1}}}, epoch);
    // "[\"dev-1\",\"desktop\"]" sorts before "[\"dev-1\",\"power\"]".
    const Map map{{res("desktop"), Watermark{1, "claim-2", 1}}, {res("power"), Watermark{4, "claim-2", 1}}};
    EXPECT_EQ(leaseError([&] { T::save(*store, map, epoch); }), CapabilityLeaseError::staleGeneration);
    EXPECT_EQ(T::load(*store, epoch).count(res("desktop")), 0u);
}

TEST_F(LeaseWatermarkTest, ANewEpochRevokesEveryWatermarkOfTheScope) {
    const Map map{{res("power"), Watermark{1, "claim-1", 1}}, {res("desktop"), Watermark{1, "claim-1", 1}}};
    T::save(*store, map, epoch);
    const ConnectionEpoch next = store->reserveConnectionEpoch();
    EXPECT_EQ(revokedFlag(res("power")), 1);
    EXPECT_EQ(revokedFlag(res("desktop")), 1);
    EXPECT_EQ(leaseError([&] { T::save(*store, map, epoch); }), CapabilityLeaseError::staleGeneration)
        << "the old epoch writes nothing";
    EXPECT_EQ(leaseError([&] { T::save(*store, map, next); }), CapabilityLeaseError::staleGeneration)
        << "a revoked mark cannot be passed at its generation";
    EXPECT_EQ(T::load(*store, next), map) << "revoked marks still load";
    T::save(*store, {{res("power"), Watermark{2, "claim-9", 1}}}, next);
    EXPECT_EQ(revokedFlag(res("power")), 0);
}

TEST_F(LeaseWatermarkTest, RevokingAClaim) {
    T::save(*store, {{res("power"), Watermark{1, "claim-1", 1}}, {res("audio"), Watermark{1, "claim-1", 1}}}, epoch);
    T::invalidate(*store, "claim-1", epoch);
    T::invalidate(*store, "claim-1", epoch);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) AS n FROM capability_claim_revocations"), 1);
    EXPECT_EQ(revokedFlag(res("power")), 1);
    EXPECT_EQ(revokedFlag(res("audio")), 1);
    EXPECT_EQ(leaseError([&] { T::save(*store, {{res("power"), Watermark{5, "claim-1", 1}}}, epoch); }),
              CapabilityLeaseError::staleGeneration);
    store->reserveConnectionEpoch();
    EXPECT_EQ(leaseError([&] { T::invalidate(*store, "claim-2", epoch); }), CapabilityLeaseError::staleGeneration);
}

// ---- Durable fence ----

TEST_F(LeaseWatermarkTest, FenceAdmitsOnlyTheExactLiveMark) {
    const Map map{{res("power"), Watermark{1, "claim-1", 1}}};
    T::save(*store, map, epoch);
    std::optional<CapabilityLeasePersistence::ActiveJobFence> seen;
    T::withFence(*store, map, epoch, [&] { seen = store->activeJobFence(); });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->connection, epoch);
    EXPECT_EQ(seen->thread, std::this_thread::get_id());
    EXPECT_EQ(seen->database, &T::db(*store));
    EXPECT_FALSE(store->activeJobFence());

    struct {
        const char* name;
        Map map;
    } refused[] = {
        {"no row", {{res("audio"), Watermark{1, "claim-1", 1}}}},
        {"other generation", {{res("power"), Watermark{2, "claim-1", 1}}}},
        {"other claim", {{res("power"), Watermark{1, "claim-2", 1}}}},
        {"other revision", {{res("power"), Watermark{1, "claim-1", 2}}}},
    };
    for (const auto& c : refused) {
        bool ran = false;
        EXPECT_EQ(leaseError([&] { T::withFence(*store, c.map, epoch, [&] { ran = true; }); }),
                  CapabilityLeaseError::staleGeneration)
            << c.name;
        EXPECT_FALSE(ran) << c.name;
    }
    T::invalidate(*store, "claim-1", epoch);
    EXPECT_EQ(leaseError([&] { T::withFence(*store, map, epoch, [] {}); }), CapabilityLeaseError::staleGeneration)
        << "revoked";
}

TEST_F(LeaseWatermarkTest, ThrowingEffectRollsBackAndLeavesNoHalfWrittenWatermark) {
    const Map map{{res("power"), Watermark{1, "claim-1", 1}}};
    T::save(*store, map, epoch);
    EXPECT_THROW(T::withFence(*store, map, epoch,
                              [&] {
                                  T::save(*store, {{res("power"), Watermark{3, "claim-1", 1}}}, epoch);
                                  T::save(*store, {{res("audio"), Watermark{1, "claim-1", 1}}}, epoch);
                                  throw std::runtime_error("effect failed");
                              }),
                 std::runtime_error);
    EXPECT_EQ(T::load(*store, epoch), map);
    EXPECT_FALSE(store->activeJobFence());
    EXPECT_FALSE(T::db(*store).isInTransaction());
}

TEST_F(LeaseWatermarkTest, NestedFailureDoesNotRollBackTheOuterFence) {
    const Map map{{res("power"), Watermark{1, "claim-1", 1}}};
    T::save(*store, map, epoch);
    T::withFence(*store, map, epoch, [&] {
        // A nested write that fails undoes only itself.
        EXPECT_EQ(leaseError([&] {
                      T::save(*store, {{res("audio"), Watermark{1, "claim-1", 1}}, {res("power"), Watermark{1, "x", 1}}},
                              epoch);
                  }),
                  CapabilityLeaseError::staleGeneration);
        // A fence inside a fence is refused and leaves the running one alone.
        try {
            T::withFence(*store, map, epoch, [] {});
            ADD_FAILURE() << "nested fence ran";
        } catch (const NativeOperationFailure& e) {
            EXPECT_EQ(e.error(), NativeOperationError::storageUnavailable);
        }
        EXPECT_TRUE(store->activeJobFence());
        store->activeJobFence()->database->execute(
            "INSERT INTO native_power_withdrawals (scope, holder, generation) VALUES (?, 'h', 1)", {store->scope()});
    });
    EXPECT_EQ(count(*store, "SELECT COUNT(*) AS n FROM native_power_withdrawals"), 1);
    EXPECT_EQ(T::load(*store, epoch), map);
}

// ---- Revocation list at its cap ----

class LeaseRevocationCapTest : public LeaseWatermarkTest {
protected:
    void seed(int64_t rows, int64_t sequence, const std::string& prefix) {
        T::db(*store).execute(
            "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ?) "
            "INSERT INTO capability_claim_revocations (scope, claim_id, sequence) SELECT ?, ? || x, ? FROM n",
            {rows, store->scope(), prefix, sequence});
    }
    int64_t revocations() {
        return count(*store, "SELECT COUNT(*) AS n FROM capability_claim_revocations WHERE scope = ?", {store->scope()});
    }
};

TEST_F(LeaseRevocationCapTest, FullListOfThisEpochRefusesNewClaimsButNotRepeats) {
    seed(CapabilityLeasePersistence::kMaxClaimRevocations, epoch.sequence, "now-");
    EXPECT_EQ(leaseError([&] { T::invalidate(*store, "brand-new", epoch); }), CapabilityLeaseError::persistenceFailed);
    EXPECT_EQ(leaseError([&] { T::invalidate(*store, "now-5", epoch); }), std::nullopt);
    EXPECT_EQ(leaseError([&] { T::save(*store, {{res("power"), Watermark{1, "claim-1", 1}}}, epoch); }),
              CapabilityLeaseError::persistenceFailed);
    EXPECT_EQ(revocations(), CapabilityLeasePersistence::kMaxClaimRevocations);
}

TEST_F(LeaseRevocationCapTest, RevocationsOfEarlierEpochsMakeRoomAndInstallsKeepWorking) {
    // Filled by earlier connections (and by files from before the sequence was kept).
    seed(CapabilityLeasePersistence::kMaxClaimRevocations - 10, 0, "old-");
    seed(10, epoch.sequence, "now-");
    const ConnectionEpoch current = store->reserveConnectionEpoch();
    seed(5, current.sequence, "current-");
    ASSERT_EQ(revocations(), CapabilityLeasePersistence::kMaxClaimRevocations + 5);

    core::ManualClock clock;
    auto authority = store->makeAuthority(current, nullptr, clock);
    authority->connect(kAccount, kDevice, current.id);
    CapabilityLeaseInstall in;
    in.claimId = "claim-1";
    in.accountId = kAccount;
    in.deviceId = kDevice;
    in.deviceEpoch = current.id;
    in.authorizationRevision = "auth";
    in.holder = "holder";
    in.actor = "human";
    in.revision = 1;
    in.tokenHash = CapabilityLeaseAuthority::digest("token");
    in.actions = {"keep-awake:set"};
    in.leases = {{res("power"), "claim-1", 1, clock.wallMillis() + 30'000}};
    EXPECT_EQ(leaseError([&] { authority->install(in); }), std::nullopt);

    // Only this epoch's revocations are left, and they still decide.
    EXPECT_EQ(revocations(), 5);
    EXPECT_EQ(leaseError([&] { T::save(*store, {{res("audio"), Watermark{1, "current-3", 1}}}, current); }),
              CapabilityLeaseError::staleGeneration);
    EXPECT_NO_THROW(authority->revoke("claim-1"));
    EXPECT_EQ(count(*store, "SELECT sequence AS n FROM capability_claim_revocations WHERE claim_id = 'claim-1'"),
              current.sequence);
}

// ---- The authority on the store ----

TEST_F(LeaseWatermarkTest, AuthorityInstallsFencesAndLosesEverythingOnANewEpoch) {
    core::ManualClock clock;
    auto authority = store->makeAuthority(epoch, nullptr, clock);
    authority->connect(kAccount, kDevice, epoch.id);
    CapabilityLeaseInstall in;
    in.claimId = "claim-1";
    in.accountId = kAccount;
    in.deviceId = kDevice;
    in.deviceEpoch = epoch.id;
    in.authorizationRevision = "auth";
    in.holder = "holder";
    in.actor = "human";
    in.revision = 1;
    in.tokenHash = CapabilityLeaseAuthority::digest("token");
    in.actions = {"audio:set"};
    in.leases = {{res("audio"), "claim-1", 3, clock.wallMillis() + 30'000}};
    authority->install(in);
    EXPECT_EQ(T::load(*store, epoch).at(res("audio")), (Watermark{3, "claim-1", 1}));

    const CapabilityLeaseCommand command{"claim-1", 1, "token", "holder", "audio:set", std::nullopt, std::nullopt};
    bool wroteInside = false;
    authority->tryLock()->performLocked(command, [&] {
        wroteInside = store->activeJobFence().has_value();
        return 0;
    });
    EXPECT_TRUE(wroteInside);

    // A throwing effect inside the real fence: uncertain, and its writes are gone.
    EXPECT_EQ(leaseError([&] {
                  authority->tryLock()->performLocked(command, [&] {
                      store->activeJobFence()->database->execute(
                          "INSERT INTO native_power_withdrawals (scope, holder, generation) VALUES (?, 'h', 1)",
                          {store->scope()});
                      throw std::runtime_error("effect failed");
                  });
              }),
              CapabilityLeaseError::effectOutcomeUncertain);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) AS n FROM native_power_withdrawals"), 0);

    // Another connection takes over: this authority can no longer persist or fence.
    const ConnectionEpoch next = store->reserveConnectionEpoch();
    EXPECT_EQ(leaseError([&] { authority->tryLock()->performLocked(command, [] {}); }),
              CapabilityLeaseError::staleGeneration);
    auto renewed = in;
    renewed.revision = 2;
    EXPECT_EQ(leaseError([&] { authority->install(renewed); }), CapabilityLeaseError::staleGeneration);

    auto successor = store->makeAuthority(next, nullptr, clock);
    successor->connect(kAccount, kDevice, next.id);
    auto again = in;
    again.deviceEpoch = next.id;
    EXPECT_EQ(leaseError([&] { successor->install(again); }), CapabilityLeaseError::staleGeneration);
    again.leases[0].generation = 4;
    EXPECT_EQ(leaseError([&] { successor->install(again); }), std::nullopt);
}

TEST_F(LeaseWatermarkTest, AuthorityAnswersReceiptQueriesThroughTheGivenJournal) {
    struct Journal : LookupOnlyJournal {
        std::vector<std::string> asked;
        std::optional<NativeOperationReceipt> lookup(const std::string& operationId) override {
            asked.push_back(operationId);
            return std::nullopt;
        }
    };
    const NativeOperationBinding binding{"0b5e4c2a-8f1d-4c3e-9a7b-123456789abc", kAccount, kDevice, "agent",
                                         "holder", "jobs:cancel", CapabilityLeaseAuthority::digest("{}")};
    auto journal = std::make_shared<Journal>();
    core::ManualClock clock;
    auto authority = store->makeAuthority(epoch, journal, clock);
    authority->connect(kAccount, kDevice, epoch.id);
    EXPECT_EQ(authority->queryOperationReceipt(binding, epoch.id), std::nullopt);
    EXPECT_EQ(journal->asked, std::vector<std::string>{binding.operationId});

    auto without = store->makeAuthority(epoch, nullptr, clock);
    without->connect(kAccount, kDevice, epoch.id);
    EXPECT_EQ(leaseError([&] { without->queryOperationReceipt(binding, epoch.id); }), CapabilityLeaseError::forbidden);
}

}  // namespace
}  // namespace vantorel::authority
