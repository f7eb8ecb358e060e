// The lid-closed journal on real SQLite files: its file checks, its head consistency rules, the
// reservation rules over every head phase, its limits and the record's JSON form.
#include "power/intents/sleep_switch_journal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "authority/native_power_reservation.h"
#include "core/uuid.h"
#include "storage/database_migrator.h"
#include "storage/sqlite_database.h"
#include "support/temp_home.h"

namespace sleep_switch_journal_tests {

namespace fs = std::filesystem;
using vantorel::authority::NativePowerIntentError;
using vantorel::authority::NativePowerIntentFailure;
using vantorel::authority::NativePowerReservation;
using vantorel::authority::NativePowerResourceOwner;
using vantorel::power::SleepSwitchError;
using vantorel::power::SleepSwitchFailure;
using vantorel::power::SleepSwitchJournal;
using vantorel::power::SleepSwitchRecord;
using Phase = SleepSwitchRecord::Phase;

constexpr int64_t kMaxCounter = 9'007'199'254'740'991;
constexpr int64_t kNow = 1'780'000'000'000;
const std::string kDevice = "device-A";

// The error a call ends with: a journal error, or none when it succeeded.
std::optional<SleepSwitchError> journalErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const SleepSwitchFailure& failure) {
        return failure.error();
    }
    return std::nullopt;
}

NativePowerResourceOwner humanOwner(std::string deviceId = kDevice) {
    NativePowerResourceOwner owner;
    owner.id = vantorel::core::uuidUpper();
    owner.generation = 3;
    owner.runtime = vantorel::core::uuidUpper();
    owner.deviceId = std::move(deviceId);
    owner.kind = NativePowerResourceOwner::Kind::human;
    return owner;
}

class SleepSwitchJournalTest : public ::testing::Test {
public:
    void SetUp() override {
        folder_ = temp_.path() / "authority";
        reservation_ = NativePowerReservation::make(folder_, kDevice);
        journal_ = SleepSwitchJournal::open(folder_, *reservation_, kDevice);
    }

    fs::path file() const { return folder_ / SleepSwitchJournal::kFileName; }
    vantorel::storage::Database& db() { return journal_->database(); }

    SleepSwitchRecord reserve(bool observed = false, std::optional<NativePowerResourceOwner> physical = std::nullopt) {
        return journal_->reserve(owner_, runtime_, physical, observed, kNow);
    }
    int64_t historyRows() { return db().queryOne("SELECT count(*) AS n FROM pmset_history")->integer("n"); }
    std::string storedValue(const std::string& id) {
        return db().queryOne("SELECT value FROM pmset_history WHERE id=?", {id})->text("value");
    }
    // Puts a record straight into both tables, as another writer would have left it.
    void store(const SleepSwitchRecord& record) {
        db().execute("INSERT INTO pmset_history(id,generation,value) VALUES(?,?,?)",
                     {record.id, record.generation, record.encode()});
        db().execute("INSERT OR REPLACE INTO pmset_head(resource,id,generation) VALUES('pmset',?,?)",
                     {record.id, record.generation});
    }

    vantorel::testing::TempDir temp_;
    fs::path folder_;
    std::shared_ptr<NativePowerReservation> reservation_;
    std::unique_ptr<SleepSwitchJournal> journal_;
    std::string owner_ = vantorel::core::uuidUpper();
    std::string runtime_ = vantorel::core::uuidUpper();
};

TEST_F(SleepSwitchJournalTest, FreshFolderGivesPrivateFileWithBothTablesAndNoHead) {
    EXPECT_EQ(vantorel::testing::modeOf(file()), 0600u);
    EXPECT_TRUE(db().tableExists("pmset_history"));
    EXPECT_TRUE(db().tableExists("pmset_head"));
    EXPECT_EQ(vantorel::storage::DatabaseMigrator::appliedIdentifiers(db()),
              std::vector<std::string>{"pmset_observations_v1"});
    EXPECT_EQ(journal_->current(), std::nullopt);
    EXPECT_EQ(journal_->directory(), reservation_->directory());
}

TEST_F(SleepSwitchJournalTest, ReopeningAnExistingJournalKeepsItsHeadAndMigratesOnce) {
    const SleepSwitchRecord first = reserve();
    journal_.reset();
    auto again = SleepSwitchJournal::open(folder_, *reservation_, kDevice);
    EXPECT_EQ(again->current(), first);
    EXPECT_EQ(vantorel::storage::DatabaseMigrator::appliedIdentifiers(again->database()).size(), 1u);
}

TEST_F(SleepSwitchJournalTest, OpeningRefusesAnotherFolderAndALostLock) {
    vantorel::testing::TempDir other;
    EXPECT_EQ(journalErrorOf([&] { SleepSwitchJournal::open(other.path(), *reservation_, kDevice); }),
              SleepSwitchError::storage);
    // Another device's id fails the lock's proof before anything is touched.
    try {
        SleepSwitchJournal::open(folder_, *reservation_, "device-B");
        ADD_FAILURE() << "opened under another device's reservation";
    } catch (const NativePowerIntentFailure& failure) {
        EXPECT_EQ(failure.error(), NativePowerIntentError::stale);
    }
    reservation_->release();
    try {
        SleepSwitchJournal::open(folder_, *reservation_, kDevice);
        ADD_FAILURE() << "opened under a released reservation";
    } catch (const NativePowerIntentFailure& failure) {
        EXPECT_EQ(failure.error(), NativePowerIntentError::stale);
    }
}

TEST(SleepSwitchJournalFile, UnsafeFilesAreRefused) {
    const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
        {"symbolic link", [](const fs::path& file) { fs::create_symlink(file.parent_path() / "elsewhere", file); }},
        {"group readable",
         [](const fs::path& file) {
             ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
             ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
         }},
        {"second hard link",
         [](const fs::path& file) {
             ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
             fs::create_hard_link(file, file.parent_path() / "alias");
         }},
        {"folder in its place", [](const fs::path& file) { fs::create_directory(file); }},
    };
    for (const auto& [name, prepare] : cases) {
        SCOPED_TRACE(name);
        vantorel::testing::TempDir temp;
        const fs::path folder = temp.path() / "authority";
        auto reservation = NativePowerReservation::make(folder, kDevice);
        prepare(folder / SleepSwitchJournal::kFileName);
        EXPECT_EQ(journalErrorOf([&] { SleepSwitchJournal::open(folder, *reservation, kDevice); }),
                  SleepSwitchError::storage);
    }
}

TEST_F(SleepSwitchJournalTest, InconsistentTablesAreStorage) {
    struct Case {
        const char* name;
        std::function<void(SleepSwitchJournalTest&, const SleepSwitchRecord&)> damage;
    };
    const Case cases[] = {
        {"history without head", [](SleepSwitchJournalTest& t, const SleepSwitchRecord&) {
             t.db().execute("DELETE FROM pmset_head");
         }},
        {"head without history", [](SleepSwitchJournalTest& t, const SleepSwitchRecord& r) {
             t.db().execute("PRAGMA foreign_keys=OFF");
             t.db().execute("DELETE FROM pmset_history WHERE id=?", {r.id});
             t.db().execute("PRAGMA foreign_keys=ON");
         }},
        {"value of 4,097 bytes", [](SleepSwitchJournalTest& t, const SleepSwitchRecord& r) {
             std::string value = t.storedValue(r.id);
             value.insert(value.size() - 1, ",\"pad\":\"" + std::string(4096 - value.size() - 8, 'x') + "\"");
             ASSERT_EQ(value.size(), 4097u);
             t.db().execute("UPDATE pmset_history SET value=? WHERE id=?", {value, r.id});
         }},
        {"head id in lower case", [](SleepSwitchJournalTest& t, const SleepSwitchRecord& r) {
             std::string lower = r.id;
             for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
             t.db().execute("PRAGMA foreign_keys=OFF");
             t.db().execute("UPDATE pmset_history SET id=? WHERE id=?", {lower, r.id});
             t.db().execute("UPDATE pmset_head SET id=?", {lower});
             t.db().execute("PRAGMA foreign_keys=ON");
         }},
        {"head generation differs", [](SleepSwitchJournalTest& t, const SleepSwitchRecord&) {
             t.db().execute("UPDATE pmset_head SET generation=7");
         }},
        {"stored generation differs", [](SleepSwitchJournalTest& t, const SleepSwitchRecord& r) {
             t.db().execute("UPDATE pmset_history SET generation=7 WHERE id=?", {r.id});
         }},
        {"value not a record", [](SleepSwitchJournalTest& t, const SleepSwitchRecord& r) {
             t.db().execute("UPDATE pmset_history SET value='{\"id\":1}' WHERE id=?", {r.id});
         }},
        {"value not text", [](SleepSwitchJournalTest& t, const SleepSwitchRecord& r) {
             t.db().execute("UPDATE pmset_history SET value=X'7B7D' WHERE id=?", {r.id});
         }},
        {"record breaks its rules", [](SleepSwitchJournalTest& t, const SleepSwitchRecord& r) {
             nlohmann::json value = nlohmann::json::parse(t.storedValue(r.id));
             value["createdAt"] = 0;
             t.db().execute("UPDATE pmset_history SET value=? WHERE id=?", {value.dump(), r.id});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db().execute("DELETE FROM pmset_head");
        db().execute("DELETE FROM pmset_history");
        const SleepSwitchRecord record = reserve();
        c.damage(*this, record);
        EXPECT_EQ(journalErrorOf([&] { journal_->current(); }), SleepSwitchError::storage);
        EXPECT_EQ(journalErrorOf([&] { reserve(); }), SleepSwitchError::storage);
    }
}

TEST_F(SleepSwitchJournalTest, FirstReservationStartsAtGenerationOne) {
    const SleepSwitchRecord prepared = reserve(false);
    EXPECT_EQ(prepared.generation, 1);
    EXPECT_EQ(prepared.phase, Phase::prepared);
    EXPECT_FALSE(prepared.before);
    EXPECT_EQ(prepared.createdAt, kNow);
    EXPECT_EQ(prepared.owner, owner_);
    EXPECT_TRUE(vantorel::core::isUpperUuid(prepared.id));
    EXPECT_EQ(journal_->current(), prepared);

    vantorel::testing::TempDir temp;
    auto reservation = NativePowerReservation::make(temp.path(), kDevice);
    auto journal = SleepSwitchJournal::open(temp.path(), *reservation, kDevice);
    const SleepSwitchRecord applied = journal->reserve(owner_, runtime_, std::nullopt, true, kNow);
    EXPECT_EQ(applied.phase, Phase::applied);
    EXPECT_TRUE(applied.before);
}

// Which heads a new reservation may follow, and which saved value it carries.
TEST_F(SleepSwitchJournalTest, OpenHeadsBlockExceptAnAppliedOneOfTheSameOwner) {
    const NativePowerResourceOwner mine = humanOwner();
    const NativePowerResourceOwner theirs = humanOwner();
    struct Case {
        Phase headPhase;
        bool headBefore;
        bool sameOwner;
        bool observed;
        std::optional<SleepSwitchError> error;
        Phase newPhase;
        bool newBefore;
    };
    const Case cases[] = {
        {Phase::prepared, false, true, false, SleepSwitchError::busy, {}, {}},
        {Phase::launching, false, true, true, SleepSwitchError::busy, {}, {}},
        {Phase::restoring, false, true, true, SleepSwitchError::busy, {}, {}},
        {Phase::uncertain, false, true, true, SleepSwitchError::busy, {}, {}},
        {Phase::applied, false, false, true, SleepSwitchError::busy, {}, {}},
        // The earlier owner's saved value stays while the setting is still on.
        {Phase::applied, false, true, true, std::nullopt, Phase::applied, false},
        {Phase::applied, true, true, true, std::nullopt, Phase::applied, true},
        {Phase::applied, true, true, false, std::nullopt, Phase::prepared, false},
        {Phase::restored, false, false, true, std::nullopt, Phase::applied, true},
        {Phase::abandoned, true, false, false, std::nullopt, Phase::prepared, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(vantorel::power::toString(c.headPhase)) + (c.sameOwner ? " same" : " other") +
                     (c.observed ? " on" : " off"));
        db().execute("DELETE FROM pmset_head");
        db().execute("DELETE FROM pmset_history");
        SleepSwitchRecord head = reserve(c.headBefore, mine);
        journal_->mark(head, c.headPhase);
        head.phase = c.headPhase;

        std::optional<SleepSwitchRecord> next;
        const auto error = journalErrorOf(
            [&] { next = journal_->reserve(owner_, runtime_, c.sameOwner ? mine : theirs, c.observed, kNow + 1); });
        EXPECT_EQ(error, c.error);
        if (c.error) {
            EXPECT_EQ(historyRows(), 1);
            EXPECT_EQ(journal_->current(), head);
            continue;
        }
        ASSERT_TRUE(next);
        EXPECT_EQ(next->generation, 2);
        EXPECT_EQ(next->phase, c.newPhase);
        EXPECT_EQ(next->before, c.newBefore);
        EXPECT_EQ(journal_->current(), next);
        // The superseded row keeps its last phase.
        EXPECT_EQ(SleepSwitchRecord::decode(storedValue(head.id))->phase, c.headPhase);
    }
}

TEST_F(SleepSwitchJournalTest, AnAppliedHeadWithoutOwnerIsTakenOverOnlyWithoutOwner) {
    SleepSwitchRecord head = reserve(true);
    EXPECT_EQ(journalErrorOf([&] { reserve(true, humanOwner()); }), SleepSwitchError::busy);
    EXPECT_EQ(reserve(true).generation, head.generation + 1);
}

TEST_F(SleepSwitchJournalTest, HistoryOfOneHundredThousandRowsIsFull) {
    SleepSwitchRecord head = reserve();
    journal_->mark(head, Phase::abandoned);
    // Only the head's row is ever read, so the others need no real record.
    const auto seed = [&](int64_t rows) {
        db().execute(
            "INSERT INTO pmset_history(id,generation,value) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 "
            "FROM n WHERE i<?) SELECT 'seed-'||i,1000000+i,'{}' FROM n",
            {rows});
    };
    seed(99'998);
    ASSERT_EQ(historyRows(), 99'999);
    const SleepSwitchRecord last = reserve();  // the 100,000th row is still allowed
    EXPECT_EQ(last.generation, 2);
    journal_->mark(last, Phase::abandoned);
    ASSERT_EQ(historyRows(), 100'000);

    EXPECT_EQ(journalErrorOf([&] { reserve(); }), SleepSwitchError::capacity);
    EXPECT_EQ(historyRows(), 100'000);
    EXPECT_EQ(journal_->current()->id, last.id);
}

TEST_F(SleepSwitchJournalTest, GenerationStopsAtTheLargestSafeInteger) {
    SleepSwitchRecord record;
    record.id = vantorel::core::uuidUpper();
    record.owner = owner_;
    record.runtime = runtime_;
    record.generation = kMaxCounter - 1;
    record.createdAt = kNow;
    record.phase = Phase::abandoned;
    store(record);
    const SleepSwitchRecord last = reserve();
    EXPECT_EQ(last.generation, kMaxCounter);
    journal_->mark(last, Phase::restored);
    EXPECT_EQ(journalErrorOf([&] { reserve(); }), SleepSwitchError::capacity);
    EXPECT_EQ(historyRows(), 2);
}

TEST_F(SleepSwitchJournalTest, CheckedAndMarkFollowTheHeadsIdentity) {
    const SleepSwitchRecord first = reserve(true);
    journal_->mark(first, Phase::launching);
    SleepSwitchRecord stored = journal_->checked(first);
    EXPECT_EQ(stored.phase, Phase::launching);
    stored.phase = first.phase;
    EXPECT_EQ(stored, first);

    // Another generation, owner, runtime or physical owner is another record.
    const std::function<void(SleepSwitchRecord&)> changes[] = {
        [](SleepSwitchRecord& r) { r.generation -= 1; },
        [](SleepSwitchRecord& r) { r.generation += 1; },
        [](SleepSwitchRecord& r) { r.id = vantorel::core::uuidUpper(); },
        [](SleepSwitchRecord& r) { r.owner = vantorel::core::uuidUpper(); },
        [](SleepSwitchRecord& r) { r.runtime = vantorel::core::uuidUpper(); },
        [](SleepSwitchRecord& r) { r.physicalOwner = humanOwner(); },
    };
    const std::string before = storedValue(first.id);
    for (const auto& change : changes) {
        SleepSwitchRecord other = first;
        change(other);
        EXPECT_EQ(journalErrorOf([&] { journal_->checked(other); }), SleepSwitchError::stale);
        EXPECT_EQ(journalErrorOf([&] { journal_->mark(other, Phase::restored); }), SleepSwitchError::stale);
    }
    EXPECT_EQ(storedValue(first.id), before);

    // A superseded record is no longer the head.
    journal_->mark(first, Phase::restored);
    reserve();
    EXPECT_EQ(journalErrorOf([&] { journal_->mark(first, Phase::abandoned); }), SleepSwitchError::stale);
    EXPECT_EQ(SleepSwitchRecord::decode(storedValue(first.id))->phase, Phase::restored);
}

TEST(SleepSwitchRecordJson, WritesTableOrderAndReadsLeniently) {
    SleepSwitchRecord record;
    record.id = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    record.owner = "0E984725-C51C-4BF4-9960-E1C80E27ABA0";
    record.runtime = "A8098C1A-F86E-11DA-BD1A-00112444BE1E";
    record.generation = 12;
    record.createdAt = kNow;
    record.before = true;
    record.phase = Phase::restoring;
    const std::string text = record.encode();
    EXPECT_EQ(text,
              "{\"id\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\",\"owner\":\"0E984725-C51C-4BF4-9960-E1C80E27ABA0\","
              "\"runtime\":\"A8098C1A-F86E-11DA-BD1A-00112444BE1E\",\"generation\":12,\"createdAt\":1780000000000,"
              "\"before\":true,\"phase\":\"restoring\"}");
    EXPECT_EQ(SleepSwitchRecord::decode(text).value(), record);

    SleepSwitchRecord owned = record;
    owned.physicalOwner = humanOwner();
    owned.physicalOwner->kind = NativePowerResourceOwner::Kind::native;
    owned.physicalOwner->intentId = vantorel::core::uuidUpper();
    EXPECT_EQ(SleepSwitchRecord::decode(owned.encode()).value(), owned);

    // Any key order, UUIDs in lower case, unknown keys.
    nlohmann::json lenient = nlohmann::json::parse(owned.encode());
    lenient["extra"] = {1, 2};
    lenient["id"] = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    lenient["physicalOwner"]["intentId"] = "a8098c1a-f86e-11da-bd1a-00112444be1e";
    const auto read = SleepSwitchRecord::decode(lenient.dump());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->id, record.id);
    EXPECT_EQ(read->physicalOwner->intentId, "A8098C1A-F86E-11DA-BD1A-00112444BE1E");

    const std::pair<const char*, nlohmann::json> broken[] = {
        {"phase", "closed"}, {"before", 1}, {"generation", 1.5}, {"owner", "owner-1"}, {"runtime", nullptr},
    };
    for (const auto& [key, value] : broken) {
        SCOPED_TRACE(key);
        nlohmann::json bad = nlohmann::json::parse(text);
        bad[key] = value;
        EXPECT_FALSE(SleepSwitchRecord::decode(bad.dump()));
    }
}

TEST(SleepSwitchRecordRules, CountersAndOwnerAreValidated) {
    SleepSwitchRecord valid;
    valid.id = vantorel::core::uuidUpper();
    valid.owner = vantorel::core::uuidUpper();
    valid.runtime = vantorel::core::uuidUpper();
    valid.generation = kMaxCounter;
    valid.createdAt = kMaxCounter;
    EXPECT_EQ(journalErrorOf([&] { valid.validate(); }), std::nullopt);

    const std::function<void(SleepSwitchRecord&)> breaks[] = {
        [](SleepSwitchRecord& r) { r.generation = 0; },
        [](SleepSwitchRecord& r) { r.generation = kMaxCounter + 1; },
        [](SleepSwitchRecord& r) { r.createdAt = 0; },
        [](SleepSwitchRecord& r) { r.createdAt = kMaxCounter + 1; },
        [](SleepSwitchRecord& r) { r.owner = "not-a-uuid"; },
        [](SleepSwitchRecord& r) {
            r.physicalOwner = humanOwner();
            r.physicalOwner->generation = 0;
        },
        [](SleepSwitchRecord& r) {
            r.physicalOwner = humanOwner();
            r.physicalOwner->intentId = vantorel::core::uuidUpper();  // a human owner has no intent
        },
    };
    for (const auto& change : breaks) {
        SleepSwitchRecord broken = valid;
        change(broken);
        EXPECT_EQ(journalErrorOf([&] { broken.validate(); }), SleepSwitchError::storage);
        EXPECT_EQ(journalErrorOf([&] { broken.encode(); }), SleepSwitchError::storage);
    }
}

TEST_F(SleepSwitchJournalTest, AnInvalidPhysicalOwnerIsRefusedWithItsOwnError) {
    NativePowerResourceOwner owner = humanOwner();
    owner.deviceId.clear();
    try {
        reserve(false, owner);
        ADD_FAILURE() << "reserved for an invalid owner";
    } catch (const NativePowerIntentFailure& failure) {
        EXPECT_EQ(failure.error(), NativePowerIntentError::invalid);
    }
    EXPECT_EQ(historyRows(), 0);
}

}  // namespace sleep_switch_journal_tests
