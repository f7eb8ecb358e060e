// The brightness journal on real SQLite files: its file checks, the head consistency rules, the
// record rules, the inheritance of saved values over a dimmed head, the owner and capacity limits,
// and the record's JSON form.
#include "power/intents/native_brightness_journal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "authority/native_power_reservation.h"
#include "core/record.h"
#include "core/uuid.h"
#include "storage/sqlite_database.h"
#include "support/temp_home.h"

namespace brightness_journal_tests {

namespace fs = std::filesystem;
using vantorel::authority::NativePowerReservation;
using vantorel::authority::NativePowerResourceOwner;
using vantorel::power::NativeBrightnessError;
using vantorel::power::NativeBrightnessFailure;
using vantorel::power::NativeBrightnessJournal;
using vantorel::power::NativeBrightnessRecord;
using vantorel::power::NativeBrightnessTarget;
using Phase = NativeBrightnessRecord::Phase;
using Kind = NativeBrightnessTarget::Kind;

constexpr int64_t kNow = 1'780'000'000'000;
const std::string kDevice = "device-A";
const std::string kBoot = "6F0E3C1A-2B4D-4E5F-8A9B-0C1D2E3F4A5B";

std::optional<NativeBrightnessError> errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const NativeBrightnessFailure& failure) {
        return failure.error();
    }
    return std::nullopt;
}

NativeBrightnessTarget display(std::string boot = kBoot) {
    return {.kind = Kind::display,
            .boot = std::move(boot),
            .identifier = "0B6E6C53-3A55-4B7A-9C0D-5E1F2A3B4C5D",
            .displayUUID = std::nullopt};
}
NativeBrightnessTarget keyboard(std::string identifier = "17") {
    return {.kind = Kind::keyboard, .boot = kBoot, .identifier = std::move(identifier), .displayUUID = std::nullopt};
}

NativeBrightnessRecord::Entry planned(NativeBrightnessTarget target, float value) {
    return {
        .target = std::move(target), .before = value, .observedBefore = value, .written = 0, .phase = Phase::planned};
}

NativePowerResourceOwner humanOwner() {
    NativePowerResourceOwner owner;
    owner.id = vantorel::core::uuidUpper();
    owner.generation = 2;
    owner.runtime = vantorel::core::uuidUpper();
    owner.deviceId = kDevice;
    owner.kind = NativePowerResourceOwner::Kind::human;
    return owner;
}

NativeBrightnessRecord validRecord(int64_t generation = 1) {
    NativeBrightnessRecord record;
    record.id = vantorel::core::uuidUpper();
    record.owner = vantorel::core::uuidUpper();
    record.runtime = vantorel::core::uuidUpper();
    record.generation = generation;
    record.createdAt = kNow;
    record.entries = {planned(display(), 0.7f)};
    record.entries[0].phase = Phase::applied;
    return record;
}

class BrightnessJournalTest : public ::testing::Test {
public:
    void SetUp() override {
        folder_ = temp_.path() / "authority";
        reservation_ = NativePowerReservation::make(folder_, kDevice);
        journal_ = NativeBrightnessJournal::open(folder_, *reservation_, kDevice);
    }

    fs::path file() const { return folder_ / NativeBrightnessJournal::kFileName; }
    vantorel::storage::Database& db() { return journal_->database(); }
    int64_t historyRows() { return db().queryOne("SELECT count(*) AS n FROM brightness_history")->integer("n"); }

    NativeBrightnessRecord reserve(NativeBrightnessJournal::Observed observed,
                                   std::optional<NativePowerResourceOwner> physical = std::nullopt) {
        return journal_->reserve(owner_, runtime_, physical, observed, kNow);
    }
    // Puts a value straight into both tables, as another writer could have left it.
    void storeText(const std::string& id, int64_t generation, const std::string& value) {
        db().execute("INSERT INTO brightness_history(id,generation,value) VALUES(?,?,?)", {id, generation, value});
        db().execute("INSERT INTO brightness_head(resource,id,generation) VALUES('brightness',?,?)", {id, generation});
    }
    std::string reopenError() {
        auto error = errorOf([&] { NativeBrightnessJournal::open(folder_, *reservation_, kDevice); });
        return error ? std::string(vantorel::power::toString(*error)) : "none";
    }

protected:
    vantorel::testing::TempDir temp_;
    fs::path folder_;
    std::shared_ptr<NativePowerReservation> reservation_;
    std::unique_ptr<NativeBrightnessJournal> journal_;
    std::string owner_ = vantorel::core::uuidUpper();
    std::string runtime_ = vantorel::core::uuidLower();
};

TEST_F(BrightnessJournalTest, FreshFolderGivesAPrivateFileWithBothTablesAndNoHead) {
    EXPECT_EQ(vantorel::testing::modeOf(file()), 0600u);
    const auto tables = db().query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    std::vector<std::string> names;
    for (const auto& row : tables) names.push_back(row.text("name"));
    EXPECT_NE(std::find(names.begin(), names.end(), "brightness_history"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "brightness_head"), names.end());
    EXPECT_EQ(journal_->current(), std::nullopt);
    EXPECT_EQ(journal_->directory(), fs::canonical(folder_));

    // A second open accepts the existing file and keeps what is in it.
    const auto record = reserve({{display(), 0.7f}});
    auto again = NativeBrightnessJournal::open(folder_, *reservation_, kDevice);
    EXPECT_EQ(again->current(), record);
}

TEST_F(BrightnessJournalTest, OpeningRefusesAFileThatIsNotPrivateAndSingle) {
    journal_.reset();
    const fs::path moved = folder_ / "moved.sqlite";

    fs::rename(file(), moved);
    fs::create_symlink(moved, file());
    EXPECT_EQ(reopenError(), "storage") << "a symbolic link";
    fs::remove(file());
    fs::rename(moved, file());

    fs::permissions(file(), fs::perms::group_read, fs::perm_options::add);
    EXPECT_EQ(reopenError(), "storage") << "group read";
    fs::permissions(file(), fs::perms::group_read, fs::perm_options::remove);

    fs::create_hard_link(file(), folder_ / "second-link");
    EXPECT_EQ(reopenError(), "storage") << "two links";
    fs::remove(folder_ / "second-link");

    EXPECT_EQ(reopenError(), "none");
    // Another folder than the reservation's.
    fs::create_directories(temp_.path() / "elsewhere");
    EXPECT_EQ(errorOf([&] { NativeBrightnessJournal::open(temp_.path() / "elsewhere", *reservation_, kDevice); }),
              NativeBrightnessError::storage);
}

TEST_F(BrightnessJournalTest, HeadAndHistoryMustFitTogether) {
    const auto record = validRecord();
    db().execute("PRAGMA foreign_keys=OFF");
    db().execute("INSERT INTO brightness_head(resource,id,generation) VALUES('brightness',?,1)", {record.id});
    EXPECT_EQ(errorOf([&] { journal_->current(); }), NativeBrightnessError::storage) << "head without history";
    db().execute("DELETE FROM brightness_head");
    db().execute("INSERT INTO brightness_history(id,generation,value) VALUES(?,1,?)", {record.id, record.encode()});
    EXPECT_EQ(errorOf([&] { journal_->current(); }), NativeBrightnessError::storage) << "history without head";
}

TEST_F(BrightnessJournalTest, StoredRecordsThatBreakARuleAreStorage) {
    struct Case {
        const char* name;
        std::function<void(NativeBrightnessRecord&)> change;
    };
    const Case cases[] = {
        {"three entries",
         [](auto& r) {
             r.entries.push_back(planned(keyboard("1"), 0.5f));
             r.entries.push_back(planned(keyboard("2"), 0.5f));
         }},
        {"two keyboards and no display",
         [](auto& r) {
             r.entries = {planned(keyboard("1"), 0.5f), planned(keyboard("2"), 0.5f)};
         }},
        {"the same target twice", [](auto& r) { r.entries.push_back(r.entries[0]); }},
        {"written 0.2", [](auto& r) { r.entries[0].written = 0.2f; }},
        {"before 1.5", [](auto& r) { r.entries[0].before = 1.5f; }},
        {"before -0.1", [](auto& r) { r.entries[0].before = -0.1f; }},
        {"keyboard identifier 0", [](auto& r) { r.entries.push_back(planned(keyboard("0"), 0.5f)); }},
        {"keyboard identifier with a leading zero",
         [](auto& r) { r.entries.push_back(planned(keyboard("017"), 0.5f)); }},
        {"display identifier not a UUID", [](auto& r) { r.entries[0].target.identifier = "12"; }},
        {"display with a display UUID", [](auto& r) { r.entries[0].target.displayUUID = kBoot; }},
        {"registry display without a display UUID",
         [](auto& r) {
             r.entries[0].target = {Kind::displayRegistry, kBoot, "4", std::nullopt};
         }},
        {"boot not a UUID", [](auto& r) { r.entries[0].target.boot = "boot"; }},
        {"createdAt 0", [](auto& r) { r.createdAt = 0; }},
    };
    for (const auto& c : cases) {
        NativeBrightnessRecord record = validRecord();
        c.change(record);
        EXPECT_EQ(errorOf([&] { record.encode(); }), NativeBrightnessError::storage) << c.name;
        // Stored by someone else all the same: the head load refuses it.
        NativeBrightnessRecord base = validRecord();
        c.change(base);
        const nlohmann::json json = nlohmann::json::parse(*vantorel::core::encodeRecord(base));
        db().execute("DELETE FROM brightness_head");
        db().execute("DELETE FROM brightness_history");
        storeText(base.id, base.generation, json.dump());
        EXPECT_EQ(errorOf([&] { journal_->current(); }), NativeBrightnessError::storage) << c.name;
    }
}

TEST_F(BrightnessJournalTest, OversizedOrMismatchedHeadTextIsStorage) {
    NativeBrightnessRecord record = validRecord();
    std::string text = record.encode();
    // Padded with white space to 16,385 bytes: still a record, but too long.
    std::string padded = text;
    padded.insert(padded.size() - 1, std::string(NativeBrightnessRecord::kMaxEncodedBytes + 1 - text.size(), ' '));
    ASSERT_EQ(padded.size(), NativeBrightnessRecord::kMaxEncodedBytes + 1);
    storeText(record.id, 1, padded);
    EXPECT_EQ(errorOf([&] { journal_->current(); }), NativeBrightnessError::storage);

    db().execute("DELETE FROM brightness_head");
    db().execute("DELETE FROM brightness_history");
    // The row's id must be the record's exactly: a row id in lower case does not name it.
    std::string id = record.id;
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    storeText(id, 1, text);
    EXPECT_EQ(errorOf([&] { journal_->current(); }), NativeBrightnessError::storage);
}

TEST_F(BrightnessJournalTest, FirstReservationPlansEveryTargetAtItsObservedValue) {
    const auto record = reserve({{display(), 0.7f}, {keyboard(), 0.4f}});
    EXPECT_EQ(record.generation, 1);
    EXPECT_EQ(record.createdAt, kNow);
    EXPECT_EQ(record.owner, owner_);
    EXPECT_TRUE(vantorel::core::isUpperUuid(record.runtime));
    ASSERT_EQ(record.entries.size(), 2u);
    EXPECT_EQ(record.entries[0], (NativeBrightnessRecord::Entry{display(), 0.7f, 0.7f, 0.0f, Phase::planned}));
    EXPECT_EQ(record.entries[1], (NativeBrightnessRecord::Entry{keyboard(), 0.4f, 0.4f, 0.0f, Phase::planned}));
    EXPECT_EQ(journal_->current(), record);

    // No display, or a keyboard alone: nothing is written.
    EXPECT_EQ(errorOf([&] { reserve({{keyboard(), 0.4f}}); }), NativeBrightnessError::storage);
    EXPECT_EQ(historyRows(), 1);
}

TEST_F(BrightnessJournalTest, ADimmedTargetCarriesTheEarlierSavedValueOver) {
    struct Case {
        const char* name;
        Phase earlierPhase;
        float observed;
        Phase phase;
        float before;
    };
    const Case cases[] = {
        {"applied, 0.01 away", Phase::applied, 0.01f, Phase::inherited, 0.7f},
        {"applied, 0.02 away", Phase::applied, 0.02f, Phase::planned, 0.02f},
        {"inherited, at the dimmed value", Phase::inherited, 0.0f, Phase::inherited, 0.7f},
        // A run killed after its dimming write, before it marked the entry.
        {"planned, at the dimmed value", Phase::planned, 0.005f, Phase::inherited, 0.7f},
        {"planned, never dimmed", Phase::planned, 0.7f, Phase::planned, 0.7f},
        {"restored", Phase::restored, 0.0f, Phase::planned, 0.0f},
        {"abandoned", Phase::abandoned, 0.0f, Phase::planned, 0.0f},
    };
    for (const auto& c : cases) {
        const auto earlier = reserve({{display(), 0.7f}});
        journal_->withCurrent(earlier, [&](NativeBrightnessRecord& head) { head.entries[0].phase = c.earlierPhase; });
        const auto next = reserve({{display(), c.observed}});
        EXPECT_EQ(next.generation, earlier.generation + 1) << c.name;
        EXPECT_EQ(next.entries[0].phase, c.phase) << c.name;
        EXPECT_FLOAT_EQ(next.entries[0].before, c.before) << c.name;
        EXPECT_FLOAT_EQ(next.entries[0].observedBefore, c.observed) << c.name;
        // The superseded record keeps its phases; close it so the next case starts clean.
        EXPECT_EQ(NativeBrightnessRecord::decode(
                      db().queryOne("SELECT value FROM brightness_history WHERE id=?", {earlier.id})->text("value"))
                      ->entries[0]
                      .phase,
                  c.earlierPhase);
        journal_->withCurrent(next, [](NativeBrightnessRecord& head) { head.entries[0].phase = Phase::restored; });
    }
    // A target of another boot never matches.
    const auto earlier = reserve({{display(), 0.7f}});
    journal_->withCurrent(earlier, [](NativeBrightnessRecord& head) { head.entries[0].phase = Phase::applied; });
    const auto other = reserve({{display("11111111-2222-4333-8444-555555555555"), 0.0f}});
    EXPECT_EQ(other.entries[0].phase, Phase::planned);
}

TEST_F(BrightnessJournalTest, AnOpenHeadOfAnotherPhysicalOwnerBlocks) {
    const auto owner = humanOwner();
    const auto first = reserve({{display(), 0.7f}}, owner);
    EXPECT_EQ(errorOf([&] { reserve({{display(), 0.7f}}); }), NativeBrightnessError::stale);
    EXPECT_EQ(errorOf([&] { reserve({{display(), 0.7f}}, humanOwner()); }), NativeBrightnessError::stale);
    EXPECT_EQ(historyRows(), 1);
    // The same owner may follow, and anyone once every entry is final.
    const auto second = reserve({{display(), 0.7f}}, owner);
    journal_->withCurrent(second, [](NativeBrightnessRecord& head) { head.entries[0].phase = Phase::abandoned; });
    EXPECT_EQ(reserve({{display(), 0.7f}}).generation, 3);
    EXPECT_NE(first.id, second.id);
}

TEST_F(BrightnessJournalTest, GenerationAndHistoryLimitsGiveCapacity) {
    auto top = validRecord(vantorel::authority::kNativePowerMaxCounter);
    top.entries[0].phase = Phase::restored;
    storeText(top.id, top.generation, top.encode());
    EXPECT_EQ(errorOf([&] { reserve({{display(), 0.7f}}); }), NativeBrightnessError::capacity);

    db().execute("DELETE FROM brightness_head");
    db().execute("DELETE FROM brightness_history");
    auto head = validRecord(1);
    head.entries[0].phase = Phase::restored;
    storeText(head.id, 1, head.encode());
    db().execute(
        "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i+1 FROM n WHERE i<100000) "
        "INSERT INTO brightness_history(id,generation,value) SELECT 'row-'||i,i+1000000,'{}' FROM n");
    ASSERT_EQ(historyRows(), 100'000);
    EXPECT_EQ(errorOf([&] { reserve({{display(), 0.7f}}); }), NativeBrightnessError::capacity);
    db().execute("DELETE FROM brightness_history WHERE id='row-100000'");
    EXPECT_EQ(reserve({{display(), 0.7f}}).generation, 2);
}

TEST_F(BrightnessJournalTest, WithCurrentWritesOnlyForTheHeadItWasGiven) {
    const auto record = reserve({{display(), 0.7f}});
    auto older = record;
    older.generation -= 1;
    bool ran = false;
    EXPECT_EQ(errorOf([&] { journal_->withCurrent(older, [&](NativeBrightnessRecord&) { ran = true; }); }),
              NativeBrightnessError::stale);
    EXPECT_FALSE(ran);

    // A failing body writes nothing.
    EXPECT_EQ(errorOf([&] {
                  journal_->withCurrent(record, [](NativeBrightnessRecord& head) {
                      head.entries[0].phase = Phase::applied;
                      throw NativeBrightnessFailure(NativeBrightnessError::changed);
                  });
              }),
              NativeBrightnessError::changed);
    EXPECT_EQ(journal_->current()->entries[0].phase, Phase::planned);

    journal_->withCurrent(record, [](NativeBrightnessRecord& head) { head.entries[0].phase = Phase::applied; });
    EXPECT_EQ(journal_->current()->entries[0].phase, Phase::applied);
    // An empty journal is stale for everyone.
    db().execute("DELETE FROM brightness_head");
    db().execute("DELETE FROM brightness_history");
    EXPECT_EQ(errorOf([&] { journal_->withCurrent(record, [](NativeBrightnessRecord&) {}); }),
              NativeBrightnessError::stale);
}

TEST(BrightnessRecordForm, AbsentOwnerAndDisplayUuidAreLeftOutAndReadBackEqual) {
    NativeBrightnessRecord record = validRecord();
    record.entries.push_back(planned(keyboard(), 0.25f));
    const auto text = record.encode();
    const auto json = nlohmann::json::parse(text);
    EXPECT_FALSE(json.contains("physicalOwner"));
    EXPECT_FALSE(json["entries"][0]["target"].contains("displayUUID"));
    EXPECT_EQ(json["entries"][0]["phase"], "applied");
    EXPECT_EQ(json["entries"][1]["target"]["kind"], "keyboard");
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys.size(), 6u);
    EXPECT_EQ(NativeBrightnessRecord::decode(text).value(), record);

    record.physicalOwner = humanOwner();
    record.entries[0].target = {
        .kind = Kind::displayRegistry, .boot = kBoot, .identifier = "4097", .displayUUID = kBoot};
    EXPECT_EQ(NativeBrightnessRecord::decode(record.encode()).value(), record);
    // Keys in another order and unknown keys are accepted.
    auto reordered = nlohmann::json::parse(record.encode());
    reordered["later"] = 1;
    EXPECT_EQ(NativeBrightnessRecord::decode(reordered.dump()).value(), record);
    // -0 is a valid before.
    record.entries[1].before = -0.0f;
    EXPECT_EQ(errorOf([&] { record.encode(); }), std::nullopt);
    record.entries[1].before = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(errorOf([&] { record.validate(); }), NativeBrightnessError::storage);
}

}  // namespace brightness_journal_tests
