// BookmarkManager over preferences in memory (and once over the real user defaults) and a grant
// journal in a temporary folder: launch, add, remove, the grant context, and how journal failures
// leave the stored bookmarks alone.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/log.h"
#include "core/user_defaults.h"
#include "core/uuid.h"
#include "files/grants/bookmark_manager.h"
#include "files/grants/confined_io.h"
#include "files/grants/folder_bookmark.h"
#include "platform/fake/fake_file_identities.h"
#include "files_test_support.h"

namespace vantorel::testing {
namespace {

using files::BookmarkManager;
using files::NativeFolderGrantError;
using files::NativeFolderGrantJournal;

class Bookmarks : public ::testing::Test {
protected:
    Bookmarks() : manager(std::make_unique<BookmarkManager>(preferences, provider())) {}

    NativeFolderGrantJournal::Provider provider() const { return NativeFolderGrantJournal::provider(journalDir); }
    // The agent starts again: a new manager over the same preferences and journal restores them.
    void relaunch() {
        manager = std::make_unique<BookmarkManager>(preferences, provider());
        manager->loadAndAccessBookmarks();
    }
    std::vector<std::string> stored() const {
        const auto found = preferences->values.find(BookmarkManager::kBookmarksKey);
        return found == preferences->values.end() ? std::vector<std::string>{} : found->second;
    }
    std::shared_ptr<NativeFolderGrantJournal> journal() const {
        return NativeFolderGrantJournal::open(journalDir).value();
    }
    std::size_t entryCount() const { return journal()->existingEntries(stored())->size(); }

    TempTree tree;
    fs::path journalDir = tree.path() / "grants";
    fs::path a = tree.folder("Projects");
    fs::path b = tree.folder("Documents");
    std::shared_ptr<MemoryBookmarkPreferences> preferences = std::make_shared<MemoryBookmarkPreferences>();
    std::unique_ptr<BookmarkManager> manager;
    core::LogCapture log;
};

TEST_F(Bookmarks, WithoutAJournalAnAddStoresAndTheFirstContextBootstrapsEveryBookmark) {
    const auto revision = manager->accessRevision();
    manager->saveBookmark(a);
    EXPECT_EQ(manager->activeURLs(), std::vector<fs::path>{a});
    EXPECT_EQ(stored().size(), 1u);
    EXPECT_NE(manager->accessRevision(), revision);
    EXPECT_TRUE(log.contains("[BookmarkManager] Saved bookmark for: " + a.string()));
    EXPECT_FALSE(fs::exists(journalDir));  // an add never creates the journal

    auto context = manager->folderGrantContext();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->accessRevision, manager->accessRevision());
    ASSERT_EQ(context->bookmarks.size(), 1u);
    EXPECT_EQ(context->bookmarks[0].url, a);
    EXPECT_EQ(entryCount(), 1u);

    // From now on an add creates the entry before the bookmark is stored.
    manager->saveBookmark(b.string() + "/");
    EXPECT_EQ(manager->activeURLs(), (std::vector<fs::path>{a, b}));
    EXPECT_EQ(entryCount(), 2u);
    EXPECT_EQ(manager->folderGrantError(), std::nullopt);

    // The same folder again, however its bytes would differ: nothing stored.
    const auto before = stored();
    manager->saveBookmark(a);
    EXPECT_TRUE(log.contains("[BookmarkManager] Folder " + a.string() + " is already bookmarked"));
    EXPECT_EQ(stored(), before);

    relaunch();
    EXPECT_EQ(manager->activeURLs(), (std::vector<fs::path>{a, b}));
    EXPECT_TRUE(log.contains("[BookmarkManager] Loaded folder: " + b.string()));
    manager->removeBookmark(a);
    EXPECT_EQ(manager->activeURLs(), std::vector<fs::path>{b});
    EXPECT_EQ(stored().size(), 1u);
    EXPECT_EQ(entryCount(), 1u);
    EXPECT_TRUE(log.contains("[BookmarkManager] Removed bookmark for: " + a.string()));
}

TEST_F(Bookmarks, AccessRevisionChangesOnEveryRebuildButNotWhenNothingIsStored) {
    auto revision = manager->accessRevision();
    EXPECT_TRUE(core::isUpperUuid(revision));
    manager->loadAndAccessBookmarks();
    EXPECT_EQ(manager->accessRevision(), revision);
    EXPECT_TRUE(log.contains("[BookmarkManager] No folder bookmarks stored in UserDefaults"));

    std::vector<BookmarkManager::Field> seen;
    manager->observe([&](BookmarkManager::Field field) { seen.push_back(field); });
    preferences->values[BookmarkManager::kBookmarksKey] = {};
    manager->loadAndAccessBookmarks();  // an empty list is a list: a fresh token, no list change
    EXPECT_NE(manager->accessRevision(), revision);
    EXPECT_EQ(seen, std::vector<BookmarkManager::Field>{BookmarkManager::Field::accessRevision});
    revision = manager->accessRevision();
    manager->saveBookmark(a);
    EXPECT_NE(manager->accessRevision(), revision);
    revision = manager->accessRevision();
    relaunch();
    EXPECT_NE(manager->accessRevision(), revision);
    revision = manager->accessRevision();
    manager->removeBookmark(a);
    EXPECT_NE(manager->accessRevision(), revision);
    EXPECT_TRUE(manager->activeURLs().empty());
}

TEST_F(Bookmarks, AnAddAtTheLimitStoresNothingAndPublishesTheError) {
    std::vector<std::string> full;
    for (int i = 0; i < 512; ++i) full.push_back("grant-" + std::to_string(i));
    ASSERT_TRUE(journal()->reconcile(full));
    const auto revision = manager->accessRevision();
    std::vector<BookmarkManager::Field> seen;
    manager->observe([&](BookmarkManager::Field field) { seen.push_back(field); });

    manager->saveBookmark(a);
    EXPECT_EQ(manager->folderGrantError(), NativeFolderGrantError::limit);
    EXPECT_TRUE(log.contains("[BookmarkManager] Folder grant update unavailable"));
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE(manager->activeURLs().empty());
    EXPECT_EQ(manager->accessRevision(), revision);
    EXPECT_EQ(seen, std::vector<BookmarkManager::Field>{BookmarkManager::Field::folderGrantError});

    // The next successful journal step clears it.
    ASSERT_TRUE(journal()->reconcile({}));
    manager->saveBookmark(a);
    EXPECT_EQ(manager->folderGrantError(), std::nullopt);
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(Bookmarks, RemovingAFolderDropsOnlyItsOwnBookmarks) {
    const auto missing = tree.folder("Removable");
    manager->saveBookmark(a);
    manager->saveBookmark(missing);
    manager->saveBookmark(b);
    ASSERT_TRUE(manager->folderGrantContext());
    const auto away = tree.path() / "Removable.away";
    fs::rename(missing, away);
    preferences->values[BookmarkManager::kBookmarksKey].push_back("damaged bytes");

    // The missing folder cannot be resolved: it stays stored, with its journal entry.
    relaunch();
    EXPECT_TRUE(log.contains("[BookmarkManager] Error resolving bookmark: No such file or directory"));
    EXPECT_EQ(manager->activeURLs(), (std::vector<fs::path>{a, b}));
    EXPECT_EQ(stored().size(), 4u);
    EXPECT_EQ(entryCount(), 3u);

    // Removing another folder leaves that grant alone: the folder may come back. Bytes that name
    // no folder go.
    manager->removeBookmark(a);
    ASSERT_EQ(stored().size(), 2u);
    EXPECT_EQ(files::recordedFolderPath(stored()[0]), missing);
    EXPECT_EQ(entryCount(), 2u);
    fs::rename(away, missing);
    relaunch();
    EXPECT_EQ(manager->activeURLs(), (std::vector<fs::path>{missing, b}));

    // Removing it by name drops it whether or not it resolves.
    fs::remove(missing);
    manager->removeBookmark(missing);
    EXPECT_EQ(stored().size(), 1u);
    EXPECT_EQ(entryCount(), 1u);
}

TEST_F(Bookmarks, AFolderReplacedAtItsPathDoesNotResolveAndDamagedBytesAreSkipped) {
    manager->saveBookmark(a);
    manager->saveBookmark(b);
    ASSERT_TRUE(manager->folderGrantContext());
    fs::rename(a, tree.path() / "Projects.old");
    fs::create_directory(a);
    preferences->values[BookmarkManager::kBookmarksKey].push_back("not a bookmark");
    relaunch();
    // Another folder at the path is not the folder granted: not published, still stored.
    EXPECT_EQ(manager->activeURLs(), std::vector<fs::path>{b});
    EXPECT_TRUE(log.contains("[BookmarkManager] Error resolving bookmark: Stale file handle"));
    EXPECT_FALSE(log.contains("is stale"));
    EXPECT_TRUE(log.contains("[BookmarkManager] Error resolving bookmark: Invalid argument"));
    EXPECT_EQ(stored().size(), 3u);  // none is rewritten
    EXPECT_EQ(entryCount(), 2u);     // the grant keeps its entry
    // The granted folder back at its path resolves again.
    fs::remove(a);
    fs::rename(tree.path() / "Projects.old", a);
    relaunch();
    EXPECT_EQ(manager->activeURLs(), (std::vector<fs::path>{a, b}));
}

// A folder's bookmark records what a folder made later at its path cannot share: its handle (and
// birth time). One made with the granted folder's device, inode and birth time, as a file system that
// hands the inode out again gives it, is not the grant. Bookmarks stored before the handle and birth
// time were recorded still resolve, by device and inode, once: they are then recorded anew under
// the same grant, and from then on compared in full.
TEST_F(Bookmarks, AGrantIsTheFolderItsHandleNamesAndOlderBookmarksAreRecordedAnewOnce) {
    platform::FakeFileIdentities identities;
    auto original = platform::FakeFileIdentities::kernelFactsAt(a.string()).value();
    original.handle = platform::FileHandle{1, "the granted folder"};
    ASSERT_TRUE(identities.report(a.string(), original));
    const auto current = files::makeFolderBookmark(a).value();
    ASSERT_NE(current.find(R"("creation":{)"), std::string::npos) << current;
    ASSERT_NE(current.find(R"("handle":{"bytes":")" + core::base64Encode("the granted folder") + R"(","type":1})"),
              std::string::npos)
        << current;
    // The form written before: the same record without "creation".
    const std::string older = "{" + current.substr(current.find(R"("device":)"));
    const auto recordedOlder = files::recordedFolder(older);
    ASSERT_TRUE(recordedOlder);
    EXPECT_FALSE(recordedOlder->creationRecorded);
    EXPECT_EQ(recordedOlder->path, a);
    ASSERT_TRUE(files::recordedFolder(current));
    EXPECT_TRUE(files::recordedFolder(current)->creationRecorded);
    // Only the exact bytes written are a bookmark.
    EXPECT_FALSE(files::recordedFolder(R"({"creation":null,)" + older.substr(1)));
    auto damaged = current;
    damaged.replace(damaged.find(core::base64Encode("the granted folder")), 4, "!!!!");
    EXPECT_FALSE(files::recordedFolder(damaged));

    // Stored and journalled as an earlier version of the agent left them.
    preferences->values[BookmarkManager::kBookmarksKey] = {older, files::makeFolderBookmark(b).value()};
    ASSERT_TRUE(manager->folderGrantContext());
    const auto before = journal()->existingEntries(stored()).value().at(older);
    const int writes = preferences->writes;

    relaunch();
    EXPECT_EQ(manager->activeURLs(), (std::vector<fs::path>{a, b}));
    ASSERT_EQ(stored().size(), 2u);
    EXPECT_EQ(stored()[0], current) << "recorded anew in its place";
    EXPECT_EQ(preferences->writes, writes + 1);
    EXPECT_EQ(manager->activeBookmarkBindings()[0].data, current);
    const auto entries = journal()->existingEntries({older, current}).value();
    EXPECT_FALSE(entries.contains(older));
    ASSERT_TRUE(entries.contains(current));
    EXPECT_EQ(entries.at(current), before) << "the same grant: id, revision and identity kept";
    relaunch();
    EXPECT_EQ(preferences->writes, writes + 1) << "recorded once";
    EXPECT_EQ(stored()[0], current);

    // Made again at the path with the granted folder's device, inode and birth time.
    fs::rename(a, tree.path() / "Projects.old");
    fs::create_directory(a);
    auto again = original;
    again.handle = platform::FileHandle{1, "a folder made again"};
    ASSERT_TRUE(identities.report(a.string(), again));
    EXPECT_EQ(files::resolveFolderBookmark(current).error(), ESTALE);
    EXPECT_FALSE(manager->activeRoots().holds(files::confined::openFolder(a.string(), O_RDONLY)->get(), a.string()));
    relaunch();
    EXPECT_EQ(manager->activeURLs(), std::vector<fs::path>{b});
    EXPECT_TRUE(log.contains("[BookmarkManager] Error resolving bookmark: Stale file handle"));
    EXPECT_EQ(stored()[0], current) << "kept for when the folder is back";
    fs::remove(a);
    fs::rename(tree.path() / "Projects.old", a);
    relaunch();
    EXPECT_EQ(manager->activeURLs(), (std::vector<fs::path>{a, b}));
}

// A grant is named out of access only while it is still held and its folder is not under access:
// never before a journal exists, while its folder is under access, or once the grant is withdrawn.
TEST_F(Bookmarks, OnlyAHeldGrantWhoseFolderIsNotUnderAccessIsNamedOutOfAccess) {
    const auto named = [&](const std::vector<files::NativeFolderGrantSelection>& selection) {
        const auto answer = manager->namesGrantOutOfAccess(selection);
        EXPECT_TRUE(answer);
        return answer && *answer;
    };
    const auto replaceA = [&] {
        fs::rename(a, tree.path() / "Projects.old");
        fs::create_directory(a);
        relaunch();
    };
    manager->saveBookmark(a);
    manager->saveBookmark(b);
    replaceA();
    const files::NativeFolderGrantSelection stranger{core::uuidLower(), core::uuidLower()};
    EXPECT_FALSE(named({stranger}));
    EXPECT_FALSE(fs::exists(journalDir)) << "asking never creates the journal";
    fs::remove(a);
    fs::rename(tree.path() / "Projects.old", a);
    relaunch();
    ASSERT_TRUE(manager->folderGrantContext());
    const auto entries = journal()->existingEntries(stored()).value();
    const files::NativeFolderGrantSelection ofA{entries.at(stored()[0]).id, entries.at(stored()[0]).revision};
    const files::NativeFolderGrantSelection ofB{entries.at(stored()[1]).id, entries.at(stored()[1]).revision};
    EXPECT_FALSE(named({ofA, ofB})) << "both under access";

    replaceA();
    EXPECT_TRUE(named({ofA}));
    EXPECT_TRUE(named({ofB, ofA}));
    EXPECT_FALSE(named({ofB, stranger}));

    manager->removeBookmark(a);
    EXPECT_FALSE(named({ofA})) << "withdrawn";
}

TEST_F(Bookmarks, OneFolderIsOneGrantWhateverNameReachesIt) {
    const auto link = tree.path() / "LinkToProjects";
    fs::create_directory_symlink(a, link);
    manager->saveBookmark(link);
    // Listed under the folder's own path, as a restart lists it.
    EXPECT_EQ(manager->activeURLs(), std::vector<fs::path>{a});
    EXPECT_TRUE(log.contains("[BookmarkManager] Saved bookmark for: " + a.string()));
    ASSERT_TRUE(manager->folderGrantContext());
    manager->saveBookmark(a);
    EXPECT_TRUE(log.contains("[BookmarkManager] Folder " + a.string() + " is already bookmarked"));
    // Renamed since it was granted, it is still the same folder.
    const auto renamed = tree.path() / "Renamed";
    fs::rename(a, renamed);
    manager->saveBookmark(renamed);
    EXPECT_TRUE(log.contains("[BookmarkManager] Folder " + renamed.string() + " is already bookmarked"));
    fs::rename(renamed, a);
    EXPECT_EQ(stored().size(), 1u);
    EXPECT_EQ(entryCount(), 1u);
    EXPECT_EQ(manager->activeURLs(), std::vector<fs::path>{a});

    // Removed through the link's name: gone from storage, the journal and the active folders.
    manager->saveBookmark(b);
    manager->removeBookmark(link);
    EXPECT_EQ(manager->activeURLs(), std::vector<fs::path>{b});
    EXPECT_EQ(stored().size(), 1u);
    EXPECT_EQ(entryCount(), 1u);
    relaunch();
    EXPECT_EQ(manager->activeURLs(), std::vector<fs::path>{b});
}

TEST_F(Bookmarks, AJournalHeldElsewhereChangesNothingButTheError) {
    manager->saveBookmark(a);
    ASSERT_TRUE(manager->folderGrantContext());
    const auto revision = manager->accessRevision();
    const auto before = stored();
    auto other = journal();
    auto held = other->withCurrentEntries({}, {}, [&] {
        manager->removeBookmark(a);
        manager->saveBookmark(b);
        EXPECT_EQ(manager->folderGrantContext().error(), NativeFolderGrantError::busy);
    });
    ASSERT_TRUE(held);
    EXPECT_EQ(manager->folderGrantError(), NativeFolderGrantError::busy);
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(manager->activeURLs(), std::vector<fs::path>{a});
    EXPECT_EQ(manager->accessRevision(), revision);
    ASSERT_TRUE(manager->folderGrantContext());
    EXPECT_EQ(manager->folderGrantError(), std::nullopt);
}

TEST_F(Bookmarks, ALaunchWithADamagedJournalStillOpensTheFolders) {
    manager->saveBookmark(a);
    ASSERT_TRUE(manager->folderGrantContext());
    writeText(journalDir / NativeFolderGrantJournal::kFilename, "{}");
    relaunch();
    EXPECT_EQ(manager->activeURLs(), std::vector<fs::path>{a});
    EXPECT_EQ(manager->folderGrantError(), NativeFolderGrantError::storage);
    EXPECT_EQ(manager->folderGrantContext().error(), NativeFolderGrantError::storage);
}

TEST_F(Bookmarks, AFileOrAMissingFolderIsNotSaved) {
    const auto file = tree.file("notes.txt", "x");
    manager->saveBookmark(file);
    EXPECT_TRUE(log.contains("[BookmarkManager] Error saving bookmark for " + file.string() + ": Not a directory"));
    manager->saveBookmark(tree.path() / "absent");
    EXPECT_TRUE(log.contains("No such file or directory"));
    EXPECT_TRUE(stored().empty());
}

TEST(BookmarkPreferences, TheUserDefaultsKeepTheListAndAnotherKindReadsAsNone) {
    TempTree tree;
    core::UserDefaults defaults(tree.path() / "defaults.json");
    auto preferences = std::make_shared<files::UserDefaultsBookmarkPreferences>(defaults);
    const auto folder = tree.folder("Work");
    ASSERT_TRUE(defaults.set(BookmarkManager::kBookmarksKey, "not a list"));
    BookmarkManager manager(preferences, NativeFolderGrantJournal::provider(tree.path() / "grants"));
    core::LogCapture log;
    manager.loadAndAccessBookmarks();
    EXPECT_TRUE(log.contains("[BookmarkManager] No folder bookmarks stored in UserDefaults"));
    manager.saveBookmark(folder);
    const auto list = defaults.dataArray(BookmarkManager::kBookmarksKey);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(files::recordedFolderPath(list->front()), folder);
    BookmarkManager next(preferences, NativeFolderGrantJournal::provider(tree.path() / "grants"));
    next.loadAndAccessBookmarks();
    EXPECT_EQ(next.activeURLs(), std::vector<fs::path>{folder});
}

}  // namespace
}  // namespace vantorel::testing
