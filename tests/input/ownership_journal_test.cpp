// The input ownership journal's file: first use, the marker, what the folder, lock file and file
// must be, pins that notice a swapped folder or lock file, and the locked section.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "input/native_input_ownership_journal.h"
#include "ownership_test_support.h"
#include "platform/child_process.h"
#include "support/fifo_guard.h"
#include "support/temp_home.h"

namespace ownership_journal_tests {

namespace fs = std::filesystem;
using namespace vantorel::input;
using Journal = NativeInputOwnershipJournal;
using vantorel::testing::readText;
using vantorel::testing::writeText;
using vantorel::testing::ownership::outcomeOf;
using vantorel::testing::ownership::owner;
using vantorel::testing::ownership::seed;

constexpr const char* kFresh = R"({"version":4,"pending":[],"desktop":[],"desktopAcknowledged":[],"operationPending":false})";

std::string modes(const std::vector<fs::path>& paths) {
    vantorel::platform::SpawnSpec spec;
    spec.executable = "/usr/bin/stat";
    spec.arguments = {"-c", "%a"};
    for (const auto& p : paths) spec.arguments.push_back(p.string());
    const auto result = vantorel::platform::runCommand(spec, std::chrono::seconds(10));
    return result ? result->output : "stat failed";
}

std::string bytesOf(const fs::path& path) { return readText(path); }

class InputOwnershipJournalFile : public ::testing::Test {
protected:
    void TearDown() override { Journal::setSaveStepHookForTesting(nullptr); }
    std::string opened() {
        return outcomeOf([&] { Journal::open(dir); });
    }
    vantorel::testing::TempDir temp;
    fs::path dir = temp.path() / "share" / "authority";
    fs::path file = dir / "input-ownership.json";
    fs::path lock = dir / "input.lock";
};

TEST_F(InputOwnershipJournalFile, AFreshFolderGetsTheLockFileThenTheJournalThenTheMarker) {
    std::vector<std::string> steps;
    Journal::setSaveStepHookForTesting([&](std::string_view step) {
        // The marker comes only after the journal is in place.
        steps.push_back(std::string(step) + (fs::file_size(lock) == 0 ? " (lock empty)" : " (lock marked)"));
    });
    const auto journal = Journal::open(dir);
    ASSERT_TRUE(journal);
    EXPECT_EQ(steps.back(), "folder synced (lock empty)");
    EXPECT_EQ(bytesOf(file), kFresh);
    EXPECT_EQ(bytesOf(lock), std::string(1, '\x01'));
    EXPECT_EQ(modes({dir, lock, file}), "700\n600\n600\n");
    EXPECT_EQ(journal->snapshot(), NativeInputSnapshot{});
    // Nothing else is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(InputOwnershipJournalFile, ExistingCreatesNothingWhereNoJournalWasEverMade) {
    EXPECT_EQ(Journal::existing(dir), nullptr);
    EXPECT_FALSE(fs::exists(dir));
    Journal::open(dir);
    EXPECT_NE(Journal::existing(dir), nullptr);
}

TEST_F(InputOwnershipJournalFile, AJournalFileThatIsNotAPrivateSmallRegularFileIsStorage) {
    const struct {
        const char* name;
        std::function<void()> damage;
        const char* outcome;
    } cases[] = {
        {"a symbolic link", [&] {
             fs::rename(file, dir / "real.json");
             fs::create_symlink(dir / "real.json", file);
         }, "storage"},
        {"mode 0644", [&] { ::chmod(file.c_str(), 0644); }, "storage"},
        {"a second hard link", [&] { fs::create_hard_link(file, dir / "second.json"); }, "storage"},
        {"empty", [&] { writeText(file, ""); }, "storage"},
        {"16,385 bytes", [&] { writeText(file, std::string(kFresh) + std::string(16'385 - std::string(kFresh).size(), ' ')); },
         "storage"},
        {"16,384 bytes", [&] { writeText(file, std::string(kFresh) + std::string(16'384 - std::string(kFresh).size(), ' ')); },
         "ok"},
        {"a ninth top-level key", [&] {
             writeText(file, R"({"version":4,"pending":[],"desktop":[],"desktopAcknowledged":[],"operationPending":false,"x":1})");
         }, "storage"},
        {"a duplicate key", [&] {
             writeText(file, R"({"version":4,"version":4,"pending":[],"desktop":[],"desktopAcknowledged":[],"operationPending":false})");
         }, "parse:invalid"},
        {"not JSON", [&] { writeText(file, "{"); }, "parse:malformed"},
        {"a folder", [&] {
             fs::remove(file);
             fs::create_directory(file);
         }, "storage"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir);
        const auto journal = Journal::open(dir);
        c.damage();
        EXPECT_EQ(outcomeOf([&] { journal->snapshot(); }), c.outcome) << c.name;
        EXPECT_EQ(opened(), c.outcome) << c.name << " (reopened)";
    }
}

TEST_F(InputOwnershipJournalFile, AFifoInPlaceOfTheJournalIsStorageWithoutWaitingForAWriter) {
    const auto journal = Journal::open(dir);
    fs::remove(file);
    std::string outcome, reopened;
    EXPECT_TRUE(vantorel::testing::returnsBesideFifo(file, [&] {
        outcome = outcomeOf([&] { journal->snapshot(); });
        reopened = opened();
    })) << "the open waited for a writer";
    EXPECT_EQ(outcome, "storage");
    EXPECT_EQ(reopened, "storage");
}

TEST_F(InputOwnershipJournalFile, TheLockFileAndTheFolderMustBeTheUsersOwnAndPrivate) {
    Journal::open(dir);
    ::chmod(lock.c_str(), 0640);
    EXPECT_EQ(opened(), "storage");
    ::chmod(lock.c_str(), 0600);
    fs::create_hard_link(lock, temp.path() / "lock-link");
    EXPECT_EQ(opened(), "storage");
    fs::remove(temp.path() / "lock-link");
    ::chmod(dir.c_str(), 0750);
    EXPECT_EQ(opened(), "storage");
    ::chmod(dir.c_str(), 0700);
    EXPECT_EQ(opened(), "ok");
    // A folder given by a relative path, or reached through a symbolic link, is refused.
    EXPECT_EQ(outcomeOf([&] { Journal::open("relative/authority"); }), "storage");
    fs::create_directory_symlink(dir, temp.path() / "linked");
    EXPECT_EQ(outcomeOf([&] { Journal::open(temp.path() / "linked"); }), "storage");
}

TEST_F(InputOwnershipJournalFile, TheMarkerDecidesWhatAnUnfinishedFirstUseBecomes) {
    // An empty lock file and no journal (a first use cut off before its save): started afresh.
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    writeText(lock, "");
    ::chmod(lock.c_str(), 0600);
    ASSERT_EQ(opened(), "ok");
    EXPECT_EQ(bytesOf(file), kFresh);
    EXPECT_EQ(bytesOf(lock), std::string(1, '\x01'));

    // An empty lock file beside a valid journal (cut off before the marker): adopted and marked.
    const std::string owned = std::string(R"({"version":3,"owner":)") + vantorel::testing::ownership::kOwnerJson +
                              R"(,"pending":[],"desktop":[],"desktopAcknowledged":[]})";
    seed(dir, owned, 0);
    const auto journal = Journal::open(dir);
    EXPECT_EQ(bytesOf(lock), std::string(1, '\x01'));
    EXPECT_EQ(journal->snapshot().owner, owner());
    EXPECT_EQ(bytesOf(file), owned);  // read as version 4, rewritten only by the next save

    // A lock file deleted while the journal stays: a new one, the journal loaded, the marker written.
    fs::remove(lock);
    ASSERT_EQ(opened(), "ok");
    EXPECT_EQ(bytesOf(lock), std::string(1, '\x01'));

    // An empty lock file beside a journal that does not load stays empty, and opens once it does.
    seed(dir, "{", 0);
    EXPECT_EQ(opened(), "parse:malformed");
    EXPECT_EQ(fs::file_size(lock), 0u);
    writeText(file, kFresh);
    EXPECT_EQ(opened(), "ok");
    EXPECT_EQ(bytesOf(lock), std::string(1, '\x01'));
}

TEST_F(InputOwnershipJournalFile, AMarkedLockFileNeverLetsAMissingJournalStartOver) {
    Journal::open(dir);
    fs::remove(file);
    EXPECT_EQ(opened(), "storage");
    EXPECT_EQ(outcomeOf([&] { Journal::existing(dir); }), "storage");
    EXPECT_FALSE(fs::exists(file));

    // Any lock content but the one marker byte is storage, with or without a journal.
    for (const std::string& content : {std::string(1, '\x02'), std::string(2, '\x01'), std::string("\x01x")}) {
        seed(dir, kFresh);
        writeText(lock, content);
        EXPECT_EQ(opened(), "storage") << content.size();
    }
}

TEST_F(InputOwnershipJournalFile, AFolderOrLockFileSwappedWhileOpenFailsEveryLaterOperation) {
    auto journal = Journal::open(dir);
    fs::rename(dir, temp.path() / "away");
    Journal::open(dir);  // another folder in its place
    EXPECT_EQ(outcomeOf([&] { journal->snapshot(); }), "storage");
    EXPECT_EQ(outcomeOf([&] { journal->admit(owner()); }), "storage");

    journal = Journal::open(dir);
    fs::remove(lock);
    writeText(lock, "\x01");
    ::chmod(lock.c_str(), 0600);
    EXPECT_EQ(outcomeOf([&] { journal->snapshot(); }), "storage");
    // A new object pins what is in place now.
    EXPECT_EQ(outcomeOf([&] { Journal::open(dir)->snapshot(); }), "ok");

    journal = Journal::open(dir);
    ::chmod(dir.c_str(), 0711);
    EXPECT_EQ(outcomeOf([&] { journal->snapshot(); }), "storage");
    ::chmod(dir.c_str(), 0700);
    EXPECT_EQ(outcomeOf([&] { journal->snapshot(); }), "ok");
}

TEST_F(InputOwnershipJournalFile, TwoObjectsExcludeEachOtherAndNeitherWaits) {
    const auto first = Journal::open(dir);
    const auto second = Journal::open(dir);
    first->admit(owner());
    std::string inside;
    first->withOwner(owner(), [&](const auto&) {
        inside = outcomeOf([&] { second->snapshot(); });
        // The object's own process lock is only tried as well.
        EXPECT_EQ(outcomeOf([&] { first->snapshot(); }), "busy");
    });
    EXPECT_EQ(inside, "busy");
    EXPECT_EQ(second->snapshot().owner, owner());
}

TEST_F(InputOwnershipJournalFile, AnOlderVersionIsReadAsFourAndRewrittenOnlyByTheNextSave) {
    const std::string v2 = std::string(R"({"version":2,"owner":)") + vantorel::testing::ownership::kOwnerJson +
                           R"(,"pending":[{"kind":"key","key":4}]})";
    seed(dir, v2);
    const auto journal = Journal::open(dir);
    const NativeInputSnapshot s = journal->snapshot();
    EXPECT_EQ(s.version, 4);
    EXPECT_EQ(s.pending.size(), 1u);
    EXPECT_EQ(bytesOf(file), v2);
    journal->withOwner(owner(), [](const auto& access) { access->remove(NativeInputRelease::ofKey(4)); });
    EXPECT_EQ(bytesOf(file).substr(0, 12), R"({"version":4)");
    // No temp file is left behind by the saves.
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".input-")) << entry.path();
}

}  // namespace ownership_journal_tests
