// The folder grant journal on real files: its first setup and repair, the exact canonical bytes it
// accepts, limits, binding, the locks, and the checks of a caller's pairs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "core/uuid.h"
#include "files/grants/native_folder_grant_journal.h"
#include "files_test_support.h"
#include "support/fifo_guard.h"

namespace vantorel::testing {
namespace {

using files::NativeFolderGrantEntry;
using files::NativeFolderGrantError;
using files::NativeFolderGrantJournal;

constexpr char kFresh[] = R"({"bootstrapped":false,"entries":{},"version":1})";
constexpr char kEmptyBootstrapped[] = R"({"bootstrapped":true,"entries":{},"version":1})";

std::string hex64(char c) { return std::string(64, c); }

class GrantJournal : public ::testing::Test {
protected:
    TempTree tree;
    fs::path dir = tree.path() / "authority/folder-grants";
    fs::path json = dir / "folder-grants.json";
    fs::path lock = dir / "folder-grants.lock";

    std::shared_ptr<NativeFolderGrantJournal> open() {
        auto journal = NativeFolderGrantJournal::open(dir);
        EXPECT_TRUE(journal) << (journal ? "" : std::string(files::toString(journal.error())));
        return journal ? *journal : nullptr;
    }
    NativeFolderGrantError openError() {
        auto journal = NativeFolderGrantJournal::open(dir);
        EXPECT_FALSE(journal);
        return journal ? NativeFolderGrantError::unavailable : journal.error();
    }
    // A journal file of ours with this exact text.
    void writeJournal(const std::string& text, mode_t mode = 0600) {
        writeText(json, text);
        ::chmod(json.c_str(), mode);
    }
    // The canonical text of a bootstrapped state with `count` bound entries for bookmarks "b0".."bN".
    static std::string stateWith(int count) {
        nlohmann::json entries = nlohmann::json::object();
        for (int i = 0; i < count; ++i) {
            entries[core::sha256Hex("b" + std::to_string(i))] = {
                {"id", core::uuidLower()}, {"revision", core::uuidLower()}, {"identity", hex64('a')}};
        }
        return nlohmann::json{{"bootstrapped", true}, {"entries", entries}, {"version", 1}}.dump();
    }
};

TEST_F(GrantJournal, FirstOpenCreatesPrivateFilesAndAnUnchangedReconcileWritesNothing) {
    auto journal = open();
    ASSERT_TRUE(journal);
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(lock), 0600u);
    EXPECT_EQ(modeOf(json), 0600u);
    EXPECT_EQ(fileBytes(lock), "\x01");
    EXPECT_EQ(fileBytes(json), kFresh);

    ASSERT_TRUE(journal->reconcile({}));
    EXPECT_EQ(fileBytes(json), kEmptyBootstrapped);
    const auto written = statOf(json);
    ASSERT_TRUE(journal->reconcile({}));
    ASSERT_TRUE(NativeFolderGrantJournal::open(dir).value()->reconcile({}));
    const auto again = statOf(json);
    EXPECT_EQ(again.st_ino, written.st_ino);  // every write replaces the file: same inode, no write
    EXPECT_EQ(again.st_mtim.tv_nsec, written.st_mtim.tv_nsec);
    // Nothing but the two files is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(GrantJournal, ExistingAnswersNothingWhileTheFolderIsMissing) {
    auto missing = NativeFolderGrantJournal::existing(dir);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, nullptr);
    EXPECT_FALSE(fs::exists(dir));
    ASSERT_TRUE(open());
    auto present = NativeFolderGrantJournal::existing(dir);
    ASSERT_TRUE(present);
    EXPECT_NE(*present, nullptr);
    EXPECT_FALSE(NativeFolderGrantJournal::open("relative/folder"));
}

TEST_F(GrantJournal, BootstrapGivesEveryBookmarkAnEntryOnceAndLaterReconcilesOnlyDrop) {
    auto journal = open();
    ASSERT_TRUE(journal->reconcile({"a", "b", "a"}));
    auto entries = journal->existingEntries({"a", "b", "c"});
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_TRUE(core::isLowerUuid(entries->at("a").id));
    EXPECT_TRUE(core::isLowerUuid(entries->at("a").revision));
    EXPECT_EQ(entries->at("a").identity, std::nullopt);
    EXPECT_NE(entries->at("a").id, entries->at("b").id);

    // Stored later without `added`: no entry, and binding it is expired.
    ASSERT_TRUE(journal->reconcile({"a", "b", "c"}));
    EXPECT_EQ(journal->existingEntries({"c"})->size(), 0u);
    EXPECT_EQ(journal->entry("c", hex64('1')).error(), NativeFolderGrantError::expired);
    ASSERT_TRUE(journal->reconcile({"b"}));
    EXPECT_EQ(journal->existingEntries({"a", "b"})->size(), 1u);
    ASSERT_TRUE(journal->removed({"b", "never-added"}));
    EXPECT_EQ(fileBytes(json), kEmptyBootstrapped);
}

TEST_F(GrantJournal, AddingAgainGivesANewIdAndBindingChangesOnlyWhatItMust) {
    auto journal = open();
    ASSERT_TRUE(journal->added("a"));
    const auto first = journal->existingEntries({"a"})->at("a");
    ASSERT_TRUE(journal->added("a"));
    const auto second = journal->existingEntries({"a"})->at("a");
    EXPECT_NE(first.id, second.id);

    auto bound = journal->entry("a", hex64('1'));
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->id, second.id);
    EXPECT_EQ(bound->revision, second.revision);
    EXPECT_EQ(bound->identity, hex64('1'));
    const auto written = statOf(json);
    EXPECT_EQ(journal->entry("a", hex64('1')).value(), *bound);
    EXPECT_EQ(statOf(json).st_ino, written.st_ino);  // the same identity again writes nothing

    auto rebound = journal->entry("a", hex64('2'));
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->id, bound->id);
    EXPECT_NE(rebound->revision, bound->revision);
    EXPECT_EQ(rebound->identity, hex64('2'));

    // A malformed identity is refused before anything is locked or read.
    EXPECT_EQ(journal->entry("a", std::string(64, 'A')).error(), NativeFolderGrantError::invalid);
    EXPECT_EQ(journal->entry("a", hex64('1').substr(1)).error(), NativeFolderGrantError::invalid);
}

TEST_F(GrantJournal, LimitsCountTheItemsAndChangeNothing) {
    auto journal = open();
    ASSERT_TRUE(journal->reconcile({}));
    std::vector<std::string> many(513, "same");
    const auto before = fileBytes(json);
    EXPECT_EQ(journal->reconcile(many).error(), NativeFolderGrantError::limit);
    EXPECT_EQ(journal->existingEntries(many).error(), NativeFolderGrantError::limit);
    EXPECT_EQ(fileBytes(json), before);

    writeJournal(stateWith(512));
    const auto full = fileBytes(json);
    EXPECT_TRUE(journal->added("b7"));  // a key that has an entry is replaced
    EXPECT_EQ(journal->added("new").error(), NativeFolderGrantError::limit);
    EXPECT_EQ(journal->existingEntries({"new"})->size(), 0u);
    EXPECT_EQ(journal->existingEntries({"b7"})->size(), 1u);
    EXPECT_NE(fileBytes(json), full);
}

TEST_F(GrantJournal, OnlyTheExactCanonicalPrivateFileIsAccepted) {
    ASSERT_TRUE(open());
    const std::string id = core::uuidLower();
    const std::string revision = core::uuidLower();
    const std::string key = hex64('b');
    const std::string good = R"({"bootstrapped":true,"entries":{")" + key + R"(":{"id":")" + id +
                             R"(","identity":")" + hex64('c') + R"(","revision":")" + revision + R"("}},"version":1})";
    writeJournal(good);
    ASSERT_TRUE(open());

    struct Damage {
        const char* what;
        std::string text;
        mode_t mode = 0600;
    };
    std::string spaced = good;
    spaced.insert(1, " ");
    std::string upper = good;
    for (std::size_t at = upper.find(id), i = 0; i < id.size(); ++i) {
        if (upper[at + i] >= 'a' && upper[at + i] <= 'f') upper[at + i] = char(upper[at + i] - 'a' + 'A');
    }
    const std::vector<Damage> damages = {
        {"an added space", spaced},
        {"reordered keys", R"({"entries":{},"bootstrapped":true,"version":1})"},
        {"identity null", R"({"bootstrapped":true,"entries":{")" + key + R"(":{"id":")" + id +
                              R"(","identity":null,"revision":")" + revision + R"("}},"version":1})"},
        {"an upper-case id", upper},
        {"entries before bootstrap", R"({"bootstrapped":false,"entries":{")" + key + R"(":{"id":")" + id +
                                         R"(","revision":")" + revision + R"("}},"version":1})"},
        {"a key that is no digest", R"({"bootstrapped":true,"entries":{"abc":{"id":")" + id + R"(","revision":")" +
                                        revision + R"("}},"version":1})"},
        {"version 2", R"({"bootstrapped":true,"entries":{},"version":2})"},
        {"empty", ""},
        {"262,145 bytes", std::string(262'145, ' ')},
        {"group-readable", good, 0640},
    };
    const int descriptors = openDescriptorCount();
    for (const auto& damage : damages) {
        writeJournal(damage.text, damage.mode);
        EXPECT_EQ(openError(), NativeFolderGrantError::storage) << damage.what;
    }
    EXPECT_EQ(openDescriptorCount(), descriptors);  // a failed open closes what it opened

    writeJournal(good);
    fs::create_hard_link(json, dir / "second-link");
    EXPECT_EQ(openError(), NativeFolderGrantError::storage) << "a second link";
    fs::remove(dir / "second-link");
    ASSERT_TRUE(open());
}

TEST_F(GrantJournal, AFifoInPlaceOfTheJournalIsStorageWithoutWaitingForAWriter) {
    ASSERT_TRUE(open());
    fs::remove(json);
    std::optional<NativeFolderGrantError> error;
    EXPECT_TRUE(vantorel::testing::returnsBesideFifo(json, [&] { error = openError(); }));
    EXPECT_EQ(error, NativeFolderGrantError::storage);
}

TEST_F(GrantJournal, AFolderReplacedOrLinkedIsRefused) {
    auto journal = open();
    ASSERT_TRUE(journal->reconcile({}));
    ::chmod(dir.c_str(), 0750);
    EXPECT_EQ(journal->reconcile({}).error(), NativeFolderGrantError::storage);
    EXPECT_EQ(openError(), NativeFolderGrantError::storage);
    ::chmod(dir.c_str(), 0700);

    // Moved aside and replaced by a link to it: the path no longer names the opened folder.
    fs::rename(dir, tree.path() / "moved");
    fs::create_directory_symlink(tree.path() / "moved", dir);
    EXPECT_EQ(journal->reconcile({}).error(), NativeFolderGrantError::storage);
    EXPECT_EQ(openError(), NativeFolderGrantError::storage);

    // Replaced by another folder: its lock file is not the one held.
    fs::remove(dir);
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    EXPECT_EQ(journal->reconcile({}).error(), NativeFolderGrantError::storage);
}

TEST_F(GrantJournal, ACutOffFirstSetupIsRepairedUnderTheLock) {
    // The lock file was made and the process stopped before anything else: set up now.
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    writeText(lock, "");
    ::chmod(lock.c_str(), 0600);
    ASSERT_TRUE(open());
    EXPECT_EQ(fileBytes(lock), "\x01");
    EXPECT_EQ(fileBytes(json), kFresh);

    // Stopped after the journal was written, before the marker: the marker is written.
    writeText(lock, "");
    writeJournal(kEmptyBootstrapped);
    ASSERT_TRUE(open());
    EXPECT_EQ(fileBytes(lock), "\x01");
    EXPECT_EQ(fileBytes(json), kEmptyBootstrapped);

    // ... but not over a damaged journal.
    writeText(lock, "");
    writeJournal("{}");
    EXPECT_EQ(openError(), NativeFolderGrantError::storage);
    writeJournal(kEmptyBootstrapped);

    // A lock file with anything else in it is refused.
    writeText(lock, "\x02");
    EXPECT_EQ(openError(), NativeFolderGrantError::storage);
    writeText(lock, "\x01\x01");
    EXPECT_EQ(openError(), NativeFolderGrantError::storage);
}

TEST_F(GrantJournal, ANewLockBesideAJournalOrAMarkedLockWithoutJournalFails) {
    ASSERT_TRUE(open());
    fs::remove(lock);
    EXPECT_EQ(openError(), NativeFolderGrantError::storage);
    EXPECT_EQ(openError(), NativeFolderGrantError::storage);  // refused again: the failed open left nothing
    EXPECT_FALSE(fs::exists(lock));

    writeText(lock, "\x01");
    ::chmod(lock.c_str(), 0600);
    ASSERT_TRUE(open());
    fs::remove(json);
    EXPECT_EQ(openError(), NativeFolderGrantError::storage);
    ::chmod(lock.c_str(), 0640);
    writeJournal(kFresh);
    EXPECT_EQ(openError(), NativeFolderGrantError::storage);
}

TEST_F(GrantJournal, WithCurrentEntriesHoldsBothLocksAndChecksEveryPair) {
    auto journal = open();
    ASSERT_TRUE(journal->reconcile({"a", "b"}));
    const auto a = journal->entry("a", hex64('1')).value();
    const auto b = journal->entry("b", hex64('2')).value();
    auto other = open();

    std::vector<NativeFolderGrantJournal::Result<void>> inner;
    auto ran = journal->withCurrentEntries({{"a", a}, {"b", b}}, {}, [&] {
        inner.push_back(journal->reconcile({"a", "b"}));
        inner.push_back(other->reconcile({"a", "b"}));
        inner.push_back(other->withCurrentEntries({}, {}, [] {}));
        return 7;
    });
    ASSERT_TRUE(ran);
    EXPECT_EQ(*ran, 7);
    ASSERT_EQ(inner.size(), 3u);
    for (const auto& result : inner) EXPECT_EQ(result.error(), NativeFolderGrantError::busy);
    EXPECT_TRUE(other->reconcile({"a", "b"}));  // released on the way out

    // Pairs the journal does not hold as given are expired, and nothing runs.
    bool called = false;
    const auto body = [&] { called = true; };
    auto unbound = a;
    unbound.identity.reset();
    EXPECT_EQ(journal->withCurrentEntries({{"a", unbound}}, {}, body).error(), NativeFolderGrantError::expired);
    auto stale = a;
    stale.revision = core::uuidLower();
    EXPECT_EQ(journal->withCurrentEntries({{"a", stale}}, {}, body).error(), NativeFolderGrantError::expired);
    EXPECT_EQ(journal->withCurrentEntries({{"c", a}}, {}, body).error(), NativeFolderGrantError::expired);
    EXPECT_EQ(journal->withCurrentEntries({{"a", a}, {"b", a}}, {}, body).error(), NativeFolderGrantError::invalid);
    EXPECT_EQ(journal->withCurrentEntries(std::vector<files::NativeFolderGrantPair>(513, {"a", a}), {}, body).error(),
              NativeFolderGrantError::invalid);
    EXPECT_FALSE(called);

    // A failed validation renews that grant's revision: the same pair is expired from then on.
    std::vector<std::string> validated;
    auto refused = journal->withCurrentEntries(
        {{"a", a}, {"b", b}}, [&](const NativeFolderGrantEntry& e) { validated.push_back(e.id); return e.id != a.id; },
        body);
    EXPECT_EQ(refused.error(), NativeFolderGrantError::expired);
    EXPECT_EQ(validated, std::vector<std::string>{a.id});
    EXPECT_FALSE(called);
    EXPECT_EQ(journal->withCurrentEntries({{"a", a}}, {}, body).error(), NativeFolderGrantError::expired);
    const auto renewed = journal->existingEntries({"a"})->at("a");
    EXPECT_EQ(renewed.id, a.id);
    EXPECT_EQ(renewed.identity, a.identity);
    EXPECT_NE(renewed.revision, a.revision);
    EXPECT_TRUE(journal->withCurrentEntries({{"a", renewed}, {"b", b}}, {}, body));
    EXPECT_TRUE(called);
}

TEST_F(GrantJournal, ABodyThatThrowsReleasesTheLocks) {
    auto journal = open();
    EXPECT_THROW(journal->withCurrentEntries({}, {}, [] { throw std::runtime_error("body"); }), std::runtime_error);
    EXPECT_TRUE(journal->reconcile({}));
}

}  // namespace
}  // namespace vantorel::testing
