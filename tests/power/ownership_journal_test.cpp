// The ownership journal's file: creation and migrations, the folder and file checks, the load
// rules that refuse a damaged head, the record JSON and the row and generation limits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/uuid.h"
#include "ownership_test_support.h"
#include "storage/database_migrator.h"
#include "storage/sqlite_database.h"

namespace ownership_journal_tests {

namespace fs = std::filesystem;
using namespace vantorel::power;
using namespace vantorel::power::ownership_testing;
using vantorel::storage::Database;

class OwnershipJournalTest : public ::testing::Test, public OwnershipFolder {
public:
    Database& db() { return journal().database(); }
    // Every way in refuses the state: the open journal and a fresh opening.
    void expectRefused() {
        EXPECT_EQ(ownershipErrorOf([&] { journal().snapshot(); }), NativePowerOwnershipError::storage);
        EXPECT_EQ(ownershipErrorOf([&] { openAnother(); }), NativePowerOwnershipError::storage);
        EXPECT_EQ(ownershipErrorOf([&] { requestHuman(); }), NativePowerOwnershipError::storage);
    }
};

TEST_F(OwnershipJournalTest, anEmptyFolderGetsThePrivateFileTheSchemaAndAFreeHeadAtZero) {
    EXPECT_EQ(vantorel::testing::modeOf(file()), 0600u);
    EXPECT_EQ(vantorel::testing::modeOf(folder()), 0700u);
    for (const char* table : {"power_owners", "power_human_requests", "power_owner_head"})
        EXPECT_TRUE(db().tableExists(table)) << table;
    const auto columns = db().columnNames("power_owner_head");
    EXPECT_EQ(columns, (std::vector<std::string>{"resource", "generation", "owner_id", "request_id", "recovery_nonce"}));
    EXPECT_EQ(vantorel::storage::DatabaseMigrator::appliedIdentifiers(db()),
              (std::vector<std::string>{"physical_power_ownership_v1", "physical_power_ownership_v2"}));
    EXPECT_EQ(journal().snapshot(), NativePowerOwnershipSnapshot{});
    EXPECT_EQ(journal().directory(), fs::canonical(folder()));
}

TEST_F(OwnershipJournalTest, aFileWithOnlyTheFirstMigrationGainsTheNonceColumnAndKeepsItsRows) {
    const auto handle = acquireNative();
    db().execute("ALTER TABLE power_owner_head DROP COLUMN recovery_nonce");
    db().execute("DELETE FROM schema_migrations WHERE identifier='physical_power_ownership_v2'");
    auto reopened = openAnother();
    const auto head = reopened->snapshot();
    EXPECT_EQ(head.generation, 1);
    ASSERT_TRUE(head.owner);
    EXPECT_EQ(*head.owner, handle->record());
    EXPECT_FALSE(head.recoveryNonce);
}

TEST_F(OwnershipJournalTest, foldersAndFilesThatAreNotPrivateAreRefused) {
    vantorel::testing::TempDir other;
    EXPECT_EQ(ownershipErrorOf([] { NativePowerOwnershipJournal::open("relative/authority"); }),
              NativePowerOwnershipError::invalid);

    const fs::path linked = other.path() / "linked";
    fs::create_directory_symlink(folder(), linked);
    EXPECT_EQ(ownershipErrorOf([&] { NativePowerOwnershipJournal::open(linked); }), NativePowerOwnershipError::storage);

    const fs::path open = other.path() / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0750);
    EXPECT_EQ(ownershipErrorOf([&] { NativePowerOwnershipJournal::open(open); }), NativePowerOwnershipError::storage);

    // A link in a parent is resolved: the journal lives in the real folder.
    const fs::path parentLink = other.path() / "parent";
    fs::create_directory_symlink(folder().parent_path(), parentLink);
    EXPECT_EQ(NativePowerOwnershipJournal::open(parentLink / "authority")->directory(), journal().directory());

    const auto fileCase = [&](const char* name, const std::function<void(const fs::path&)>& spoil) {
        const fs::path dir = other.path() / name;
        fs::create_directory(dir);
        ::chmod(dir.c_str(), 0700);
        spoil(dir / NativePowerOwnershipJournal::kFileName);
        EXPECT_EQ(ownershipErrorOf([&] { NativePowerOwnershipJournal::open(dir); }), NativePowerOwnershipError::storage)
            << name;
    };
    fileCase("symlink", [&](const fs::path& path) { fs::create_symlink(file(), path); });
    fileCase("mode", [](const fs::path& path) {
        std::ofstream(path).put('x');
        ::chmod(path.c_str(), 0640);
    });
    fileCase("hardlink", [&](const fs::path& path) {
        std::ofstream(path).flush();
        ::chmod(path.c_str(), 0600);
        fs::create_hard_link(path, path.string() + ".second");
    });
}

TEST_F(OwnershipJournalTest, aFileRenamedOverTheJournalIsRefusedByTheNextOperation) {
    const fs::path impostor = folder() / "impostor.sqlite";
    fs::copy_file(file(), impostor);
    ::chmod(impostor.c_str(), 0600);
    fs::rename(impostor, file());
    EXPECT_EQ(ownershipErrorOf([&] { journal().snapshot(); }), NativePowerOwnershipError::storage);
    EXPECT_EQ(ownershipErrorOf([&] { requestHuman(); }), NativePowerOwnershipError::storage);
    EXPECT_EQ(ownershipErrorOf([&] { journal().prepareNative(vantorel::core::uuidUpper(), vantorel::core::uuidUpper(),
                                                             kDevice, kNow, kUptime); }),
              NativePowerOwnershipError::storage);
}

TEST_F(OwnershipJournalTest, aReservationOfAnotherFolderIsRefused) {
    vantorel::testing::TempDir other;
    auto foreign = vantorel::authority::NativePowerReservation::make(other.path() / "authority", kDevice);
    auto preparation =
        journal().prepareNative(vantorel::core::uuidUpper(), vantorel::core::uuidUpper(), kDevice, kNow, kUptime);
    EXPECT_EQ(ownershipErrorOf([&] { journal().acquireNative(*preparation, *foreign); }),
              NativePowerOwnershipError::storage);
}

struct DamageCase {
    const char* name;
    std::vector<std::string> statements;
};

TEST_F(OwnershipJournalTest, everyBrokenLoadRuleRefusesTheStateWithStorage) {
    const std::string other = vantorel::core::uuidUpper();
    const std::vector<DamageCase> cases = {
        {"missing head row", {"DELETE FROM power_owner_head"}},
        {"lower-case nonce",
         {"UPDATE power_owner_head SET owner_id=NULL",
          "UPDATE power_owners SET state='released',value=json_set(value,'$.state','released')",
          "UPDATE power_owner_head SET recovery_nonce=lower('" + other + "')"}},
        {"nonce that is no UUID", {"UPDATE power_owners SET state='revoked',value=json_set(value,'$.state','revoked')",
                                   "UPDATE power_owner_head SET recovery_nonce='not-a-uuid'"}},
        {"named owner whose JSON id differs", {"UPDATE power_owners SET value=json_set(value,'$.id','" + other + "')"}},
        {"JSON generation differs from the column", {"UPDATE power_owners SET value=json_set(value,'$.generation',7)"}},
        {"state column differs from the JSON", {"UPDATE power_owners SET state='revoked'"}},
        {"second active owner the head does not name",
         {"UPDATE power_owner_head SET generation=10",
          "INSERT INTO power_owners(id,generation,state,value) VALUES('" + other + "',5,'active','{}')"}},
        {"head generation below a row", {"UPDATE power_owner_head SET generation=0"}},
        {"head generation above 2^53 - 1", {"UPDATE power_owner_head SET generation=9007199254740992"}},
        {"named owner already released",
         {"UPDATE power_owners SET state='released',value=json_set(value,'$.state','released')"}},
        {"nonce beside an active owner", {"UPDATE power_owner_head SET recovery_nonce='" + other + "'"}},
        {"value that is not JSON", {"UPDATE power_owners SET value='{'"}},
        {"owner without its runtime", {"UPDATE power_owners SET value=json_remove(value,'$.runtime')"}},
        {"native owner without intent", {"UPDATE power_owners SET value=json_remove(value,'$.intentId')"}},
        {"generation as text", {"UPDATE power_owner_head SET generation='one'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnershipFolder fresh;
        fresh.acquireNative();
        auto& d = fresh.journal().database();
        d.execute("PRAGMA foreign_keys=OFF");
        for (const auto& sql : c.statements) d.execute(sql);
        d.execute("PRAGMA foreign_keys=ON");
        EXPECT_EQ(ownershipErrorOf([&] { fresh.journal().snapshot(); }), NativePowerOwnershipError::storage);
        EXPECT_EQ(ownershipErrorOf([&] { fresh.openAnother(); }), NativePowerOwnershipError::storage);
        EXPECT_EQ(ownershipErrorOf([&] { fresh.requestHuman(); }), NativePowerOwnershipError::storage);
    }
}

TEST_F(OwnershipJournalTest, aNamedRequestWhileTheOwnerIsActiveIsRefused) {
    acquireNative();
    requestHuman();
    db().execute("UPDATE power_owners SET state='active',value=json_set(value,'$.state','active')");
    expectRefused();
}

TEST_F(OwnershipJournalTest, storedValuesAreReadUpTo4096BytesAndRefusedBeyond) {
    const auto handle = acquireNative();
    const std::string value =
        db().queryOne("SELECT value FROM power_owners WHERE id=?", {handle->record().id})->text("value");
    const auto padded = [&](std::size_t size) {
        std::string text = value.substr(0, value.size() - 1) + ",\"pad\":\"";
        text += std::string(size - text.size() - 2, 'x') + "\"}";
        return text;
    };
    db().execute("UPDATE power_owners SET value=?", {padded(4096)});
    EXPECT_EQ(journal().snapshot().owner, handle->record());
    db().execute("UPDATE power_owners SET value=?", {padded(4097)});
    expectRefused();
}

TEST_F(OwnershipJournalTest, recordJsonIsCompactWithUpperCaseUuidsAndReadsLowerCaseAndNullIntent) {
    NativePowerOwnerRecord record;
    record.id = "0A0B0C0D-0000-4000-8000-00000000000A";
    record.kind = NativePowerOwnerRecord::Kind::human;
    record.runtime = "0A0B0C0D-0000-4000-8000-00000000000B";
    record.deviceId = "dev/1";
    record.generation = 3;
    record.createdAt = kNow;
    record.createdUptime = 12.5;
    record.state = NativePowerOwnerRecord::State::revoked;
    const std::string text = encodeOwnershipRecord(record);
    EXPECT_EQ(text,
              "{\"id\":\"0A0B0C0D-0000-4000-8000-00000000000A\",\"kind\":\"human\",\"runtime\":\"0A0B0C0D-0000-4000-"
              "8000-00000000000B\",\"deviceId\":\"dev/1\",\"generation\":3,\"createdAt\":1780000000000,"
              "\"createdUptime\":12.5,\"state\":\"revoked\"}");
    // Readers take UUIDs in either case, a null intent and keys they do not know.
    std::string lower = text;
    for (const char* id : {"0A0B0C0D-0000-4000-8000-00000000000A", "0A0B0C0D-0000-4000-8000-00000000000B"}) {
        std::string down = id;
        std::transform(down.begin(), down.end(), down.begin(), [](unsigned char c) { return std::tolower(c); });
        lower.replace(lower.find(id), down.size(), down);
    }
    lower.replace(lower.find("\"dev/1\""), 7, "\"dev/1\",\"intentId\":null,\"extra\":[1]");
    EXPECT_EQ(decodeOwnerRecord(lower), record);

    record.deviceId = std::string(257, 'd');
    EXPECT_EQ(ownershipErrorOf([&] { record.validate(); }), NativePowerOwnershipError::storage);
    record.deviceId = "d";
    record.createdUptime = -1;
    EXPECT_EQ(ownershipErrorOf([&] { record.validate(); }), NativePowerOwnershipError::storage);
    record.createdUptime = -0.0;
    EXPECT_EQ(ownershipErrorOf([&] { record.validate(); }), std::nullopt);
    record.intentId = record.id;  // a human owner carries no intent
    EXPECT_EQ(ownershipErrorOf([&] { record.validate(); }), NativePowerOwnershipError::storage);
}

TEST_F(OwnershipJournalTest, theRowLimitAllowsTheHundredThousandthRowAndNoMore) {
    fillTo(NativePowerOwnershipJournal::kMaxRows - 1);
    const auto first = acquireNative();
    EXPECT_EQ(rows(), NativePowerOwnershipJournal::kMaxRows);
    journal().release(*first, reservation());
    EXPECT_EQ(ownershipErrorOf([&] { acquireNative(); }), NativePowerOwnershipError::capacity);
    EXPECT_EQ(rows(), NativePowerOwnershipJournal::kMaxRows);
}

TEST_F(OwnershipJournalTest, theLargestGenerationLoadsAndRefusesAnotherOwner) {
    db().execute("UPDATE power_owner_head SET generation=9007199254740991");
    EXPECT_EQ(journal().snapshot().generation, kNativePowerOwnershipMaxGeneration);
    EXPECT_EQ(ownershipErrorOf([&] { acquireNative(); }), NativePowerOwnershipError::capacity);
}

}  // namespace ownership_journal_tests
