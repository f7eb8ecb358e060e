// The folder catalogue: roots opened and bound in the journal, what is listed and counted, the reply
// sent only under current grants, and the strict envelope of "GET_AUTHORIZED_FOLDERS".
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <QCryptographicHash>
#include <nlohmann/json.hpp>

#include "core/iso8601.h"
#include "core/record.h"
#include "core/uuid.h"
#include "files/grants/folder_bookmark.h"
#include "grants_fixture.h"

namespace vantorel::testing {
namespace {

using files::NativeFolderCatalog;
using files::NativeFolderCatalogRequest;
using files::NativeFolderGrantError;

// The root identity, computed here from the folder's statx record.
std::string expectedIdentity(const fs::path& folder) {
    struct statx stx {};
    EXPECT_EQ(::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &stx), 0);
    const bool birth = (stx.stx_mask & STATX_BTIME) != 0;
    const std::string text = "vantorel-folder-root:v1\n" +
                             std::to_string(static_cast<std::int64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor))) +
                             ":" + std::to_string(stx.stx_ino) + ":" +
                             std::to_string(birth ? stx.stx_btime.tv_sec : 0) + ":" +
                             std::to_string(birth ? stx.stx_btime.tv_nsec : 0) + "\n" + folder.string();
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256).toHex().toStdString();
}

class FolderCatalog : public GrantedFolders {};

TEST_F(FolderCatalog, ListsEachFolderBoundToItsRootIdentity) {
    const auto projects = tree.folder("b-Projects");
    const auto documents = tree.folder("a-Documents");
    manager->saveBookmark(projects);
    manager->saveBookmark(documents);
    auto listed = catalog();
    ASSERT_TRUE(listed);
    const auto& result = listed->result();
    ASSERT_TRUE(result.folders);
    ASSERT_EQ(result.folders->size(), 2u);
    EXPECT_EQ(result.unavailableCount, 0);
    EXPECT_EQ((*result.folders)[0].displayPath, documents.string());  // in path order
    EXPECT_EQ((*result.folders)[0].name, "a-Documents");
    EXPECT_EQ((*result.folders)[1].name, "b-Projects");

    const auto entries = journal()->existingEntries(preferences->values[files::BookmarkManager::kBookmarksKey]);
    ASSERT_EQ(entries->size(), 2u);
    for (const auto& [bookmark, entry] : *entries) {
        const auto& item = entry.id == (*result.folders)[0].id ? (*result.folders)[0] : (*result.folders)[1];
        EXPECT_EQ(entry.revision, item.revision);
        EXPECT_EQ(entry.identity, expectedIdentity(item.displayPath));
    }

    const auto json = nlohmann::json::parse(*core::encodeRecord(result));
    EXPECT_EQ(json.size(), 5u);
    EXPECT_EQ(json["command"], "GET_AUTHORIZED_FOLDERS");
    EXPECT_EQ(json["folderCatalogPolicyVersion"], 1);
    EXPECT_EQ(json["folders"][0].size(), 4u);
    EXPECT_EQ(*core::encodeRecord(files::NativeFolderCatalogResult::failure(NativeFolderGrantError::busy)),
              R"({"success":false,"command":"GET_AUTHORIZED_FOLDERS","folderCatalogPolicyVersion":1,)"
              R"("error":"FOLDER_GRANT_STORAGE_BUSY"})");
}

TEST_F(FolderCatalog, TheFileSystemRootIsListedAsItself) {
    manager->saveBookmark("/");
    auto listed = catalog();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->result().folders->size(), 1u);
    EXPECT_EQ(listed->result().folders->front().name, "/");
    EXPECT_EQ(listed->result().folders->front().displayPath, "/");
    EXPECT_EQ(journal()->existingEntries(preferences->values[files::BookmarkManager::kBookmarksKey])->begin()
                  ->second.identity,
              expectedIdentity("/"));
}

TEST_F(FolderCatalog, UnopenableFoldersAreCountedAndOneFolderIsListedOnce) {
    const auto kept = tree.folder("Kept");
    const auto gone = tree.folder("Gone");
    const auto fileAtFolder = tree.folder("Plain");
    const auto untracked = tree.folder("Untracked");
    const auto link = tree.path() / "LinkToKept";
    fs::create_directory_symlink(kept, link);
    const auto bookmark = [](const fs::path& folder) { return files::makeFolderBookmark(folder).value(); };
    const auto k1 = bookmark(kept);
    const auto f = bookmark(fileAtFolder);
    const auto g = bookmark(gone);
    EXPECT_EQ(bookmark(link), k1);  // a link's bookmark records its target
    // A folder, a folder that became a file, a folder that is gone and one without entry; the
    // same bytes twice are considered once.
    auto journalled = journal();
    ASSERT_TRUE(journalled->reconcile({k1, f, g}));
    files::NativeFolderGrantContext context{
        journalled, {{k1, kept}, {f, fileAtFolder}, {g, gone}, {k1, kept}, {bookmark(untracked), untracked}}, "R"};
    fs::remove(gone);
    fs::remove(fileAtFolder);
    writeText(fileAtFolder, "x");
    auto built = NativeFolderCatalog::build(context);
    ASSERT_TRUE(built);
    const auto& result = (*built)->result();
    ASSERT_EQ(result.folders->size(), 1u);
    EXPECT_EQ(result.folders->front().displayPath, kept.string());
    EXPECT_EQ(result.unavailableCount, 3);  // the file, the missing folder, the bookmark without entry
    EXPECT_EQ(result.folders->front().id, journalled->existingEntries({k1}).value().at(k1).id);

    std::vector<files::NativeFolderBookmark> many(513, {k1, kept});
    context.bookmarks = many;
    EXPECT_EQ(NativeFolderCatalog::build(context).error(), NativeFolderGrantError::limit);
    context.bookmarks.clear();
    auto empty = NativeFolderCatalog::build(context);
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)->result().folders->size(), 0u);
    EXPECT_EQ((*empty)->result().unavailableCount, 0);
}

TEST_F(FolderCatalog, TheReplyGoesOutOnlyUnderCurrentGrants) {
    const auto folder = tree.folder("Shared");
    manager->saveBookmark(folder);
    auto listed = catalog();
    auto sent = listed->withCurrentResult([&](const files::NativeFolderCatalogResult& result) {
        EXPECT_EQ(files::NativeFolderGrantJournal::open(tree.path() / "grants").error(), NativeFolderGrantError::busy);
        return result.folders->size();
    });
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, 1u);

    fs::rename(folder, tree.path() / "Renamed");
    bool called = false;
    EXPECT_EQ(listed->withCurrentResult([&](const auto&) { called = true; }).error(),
              NativeFolderGrantError::unavailable);
    EXPECT_FALSE(called);
}

TEST_F(FolderCatalog, AFolderReplacedOrMovedAwayIsCountedNotListedUntilItReturns) {
    const auto folder = tree.folder("Work");
    const auto other = tree.folder("Other");
    manager->saveBookmark(folder);
    manager->saveBookmark(other);
    const auto before = selectionOf(folder);
    EXPECT_EQ(selectionOf(folder), before);  // listing again changes nothing
    const auto listedNow = [&] {
        auto listed = catalog();
        std::vector<std::string> paths;
        for (const auto& item : listed->result().folders.value()) paths.push_back(item.displayPath);
        return std::make_pair(paths, listed->result().unavailableCount.value());
    };
    // Another folder at the path, then a link to another folder, then nothing there.
    fs::rename(folder, tree.path() / "Work.old");
    fs::create_directory(folder);
    EXPECT_EQ(listedNow(), std::make_pair(std::vector<std::string>{other.string()}, std::int64_t{1}));
    fs::remove(folder);
    fs::create_directory_symlink(other, folder);
    EXPECT_EQ(listedNow(), std::make_pair(std::vector<std::string>{other.string()}, std::int64_t{1}));
    fs::remove(folder);
    EXPECT_EQ(listedNow(), std::make_pair(std::vector<std::string>{other.string()}, std::int64_t{1}));
    // Back at its path: the same grant, still valid.
    fs::rename(tree.path() / "Work.old", folder);
    EXPECT_EQ(selectionOf(folder), before);
}

TEST_F(FolderCatalog, ARootOpensOnlyTheFolderItsBookmarkRecords) {
    for (const char* system : {"/proc", "/sys", "/dev", "/run", "/proc/self"}) {
        const auto bytes = files::makeFolderBookmark(system);
        ASSERT_TRUE(bytes) << system;
        EXPECT_EQ(files::NativeFolderRoot::open({*bytes, system}).error(), NativeFolderGrantError::unavailable)
            << system;
    }
    EXPECT_TRUE(files::NativeFolderRoot::open({files::makeFolderBookmark("/").value(), "/"}));
    // Bytes that are no bookmark, and a bookmark whose folder was replaced, open nothing.
    const auto folder = tree.folder("Work");
    const auto bytes = files::makeFolderBookmark(folder).value();
    EXPECT_EQ(files::NativeFolderRoot::open({"not a bookmark", folder}).error(), NativeFolderGrantError::unavailable);
    auto root = files::NativeFolderRoot::open({bytes, folder});
    ASSERT_TRUE(root);
    fs::rename(folder, tree.path() / "Work.old");
    fs::create_directory(folder);
    EXPECT_EQ(files::NativeFolderRoot::open({bytes, folder}).error(), NativeFolderGrantError::unavailable);
    EXPECT_EQ((*root)->verify().error(), NativeFolderGrantError::unavailable);
}

// ---- the envelope ----

struct EnvelopeCase {
    const char* what;
    std::function<void(nlohmann::json&)> change;
    bool accepted;
};

TEST(FolderCatalogRequest, TheEnvelopeIsCheckedStrictly) {
    const std::int64_t now = 1'760'000'000'000;
    const auto at = [](std::int64_t millis) { return *core::formatIso8601Millis(millis); };
    const std::vector<EnvelopeCase> cases = {
        {"valid", [](nlohmann::json&) {}, true},
        {"60 s early", [&](nlohmann::json& e) { e["timestamp"] = at(now - 60'000); }, true},
        {"60 s late", [&](nlohmann::json& e) { e["timestamp"] = at(now + 60'000); }, true},
        {"whole seconds", [&](nlohmann::json& e) { e["timestamp"] = *core::formatIso8601Seconds(now); }, true},
        {"61 s early", [&](nlohmann::json& e) { e["timestamp"] = at(now - 61'000); }, false},
        {"61 s late", [&](nlohmann::json& e) { e["timestamp"] = at(now + 61'000); }, false},
        {"no timestamp text", [](nlohmann::json& e) { e["timestamp"] = "yesterday"; }, false},
        {"an eighth key", [](nlohmann::json& e) { e["extra"] = 1; }, false},
        {"no payload", [](nlohmann::json& e) { e.erase("payload"); }, false},
        {"a payload member", [](nlohmann::json& e) { e["payload"] = {{"a", 1}}; }, false},
        {"a list payload", [](nlohmann::json& e) { e["payload"] = nlohmann::json::array(); }, false},
        {"from the browser", [](nlohmann::json& e) { e["sourceRole"] = "browser"; }, false},
        {"another type", [](nlohmann::json& e) { e["type"] = "SEARCH_FILES"; }, false},
        {"another session", [](nlohmann::json& e) { e["sessionId"] = "other"; }, false},
        {"another version", [](nlohmann::json& e) { e["protocolVersion"] = "0.2.0"; }, false},
        {"128-byte id", [](nlohmann::json& e) { e["requestId"] = std::string(128, 'r'); }, true},
        {"129-byte id", [](nlohmann::json& e) { e["requestId"] = std::string(129, 'r'); }, false},
        {"empty id", [](nlohmann::json& e) { e["requestId"] = ""; }, false},
        {"numeric id", [](nlohmann::json& e) { e["requestId"] = 5; }, false},
    };
    for (const auto& c : cases) {
        nlohmann::json envelope = {{"type", "GET_AUTHORIZED_FOLDERS"}, {"sourceRole", "server"},
                                   {"sessionId", "session-1"},        {"protocolVersion", "0.1.0"},
                                   {"timestamp", at(now)},            {"requestId", "req-1"},
                                   {"payload", nlohmann::json::object()}};
        c.change(envelope);
        const auto id = NativeFolderCatalogRequest::requestID(envelope.dump(), "session-1", "0.1.0", now);
        EXPECT_EQ(static_cast<bool>(id), c.accepted) << c.what;
        if (id) {
            EXPECT_EQ(*id, envelope["requestId"].get<std::string>()) << c.what;
        }
        if (!id) {
            EXPECT_EQ(std::get<NativeFolderGrantError>(id.error()), NativeFolderGrantError::invalid) << c.what;
        }
    }
    const nlohmann::json valid = {{"type", "GET_AUTHORIZED_FOLDERS"}, {"sourceRole", "server"},
                                  {"sessionId", "session-1"},        {"protocolVersion", "0.1.0"},
                                  {"timestamp", at(now)},            {"requestId", "req-1"},
                                  {"payload", nlohmann::json::object()}};
    EXPECT_FALSE(NativeFolderCatalogRequest::requestID(valid.dump(), std::nullopt, "0.1.0", now));
    EXPECT_FALSE(NativeFolderCatalogRequest::requestID(valid.dump(), "", "0.1.0", now));
    // The strict reader's own refusals come through as they are.
    const std::string twice = R"({"type":"GET_AUTHORIZED_FOLDERS","type":"GET_AUTHORIZED_FOLDERS"})";
    const auto refused = NativeFolderCatalogRequest::requestID(twice, "s", "0.1.0", now);
    EXPECT_EQ(std::get<core::json::ParseFailure>(refused.error()), core::json::ParseFailure::invalid);
    EXPECT_TRUE(std::holds_alternative<core::json::ParseFailure>(
        NativeFolderCatalogRequest::requestID(std::string(65'537, ' '), "s", "0.1.0", now).error()));
}

}  // namespace
}  // namespace vantorel::testing
