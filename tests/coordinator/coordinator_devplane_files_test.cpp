// The file requests from devplane's signalling server: the strict envelope check runs before
// routing, so a valid "GET_AUTHORIZED_FOLDERS" reaches the coordinator and one with an eighth
// envelope key gets no answer at all; then the whole path over a real grant: the catalogue, a
// search, metadata and chunked reads that rebuild the file byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <QJsonArray>
#include <random>

#include "../files/files_test_support.h"
#include "core/log.h"
#include "files/grants/bookmark_manager.h"
#include "files/grants/confined_io.h"
#include "files/grants/native_folder_grant_journal.h"
#include "files/grants/native_folder_scope.h"
#include "files/search/native_scoped_directory_scan.h"
#include "files/search/file_launcher_service.h"
#include "platform/fake/fake_file_identities.h"
#include "platform/fake/fake_file_index.h"
#include "devplane_rig.h"
#include "support/devplane_suite.h"
#include "support/event_loop.h"

namespace vantorel::testing {
namespace {

constexpr char kFilesProject[] = "demo-coordinator-files";

class CoordinatorFilesDevplane : public DevplaneSuite<kFilesProject> {};

TEST_F(CoordinatorFilesDevplane, OnlyAStrictFolderCatalogueRequestIsAnswered) {
    ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    DevplaneRig rig(*devplane, kFilesProject, clock, scheduler);
    state::AgentState state({rig.config, "COORD-FILES-1", "Host", {}, &rig.defaults, {}, {}, false, {}});
    auto coordinator = rig.makeCoordinator(state);
    coordinator->start();
    coordinator->account().signIn(account::AuthProvider::google);
    ASSERT_TRUE(rig.followSignInPage());
    ASSERT_TRUE(waitUntil([&] {
        return state.connectionStatus() == state::ConnectionStatus::connected && state.sessionId().has_value();
    }, 15000)) << devplane->output().toStdString();

    const auto& session = *state.sessionId();
    EXPECT_EQ(rig.inject(*devplane, session, "GET_AUTHORIZED_FOLDERS", "folders-extra", "{}", "server",
                         R"(,"extra":true)"),
              204);
    EXPECT_EQ(rig.inject(*devplane, session, "GET_AUTHORIZED_FOLDERS", "folders-browser", "{}", "browser"), 204);
    EXPECT_EQ(rig.inject(*devplane, session, "GET_AUTHORIZED_FOLDERS", "folders-1", "{}", "server"), 204);
    std::optional<QJsonObject> reply;
    ASSERT_TRUE(waitUntil([&] { return (reply = DevplaneRig::replyTo(*devplane, "folders-1")).has_value(); }))
        << devplane->output().toStdString();
    EXPECT_EQ((*reply)["command"], "GET_AUTHORIZED_FOLDERS");
    EXPECT_EQ((*reply)["success"], false);
    // Messages are handled in order: by now the refused ones would have been answered.
    EXPECT_FALSE(DevplaneRig::replyTo(*devplane, "folders-extra"));
    EXPECT_FALSE(DevplaneRig::replyTo(*devplane, "folders-browser"));
    coordinator->shutdown();
}

// The payload of the agent's message of `type` answering a request.
std::optional<QJsonObject> answer(DevplaneProcess& devplane, const std::string& requestId, const char* type) {
    const auto received = devplane.signalingReceived();
    for (const auto& m : QJsonDocument::fromJson(received.body).object()["messages"].toArray()) {
        const auto message = QJsonDocument::fromJson(m.toString().toUtf8()).object();
        if (message["type"] == type && message["requestId"] == QString::fromStdString(requestId))
            return message["payload"].toObject();
    }
    return std::nullopt;
}

TEST_F(CoordinatorFilesDevplane, AGrantedFileIsListedFoundAndReadBackByteForByte) {
    ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
    TempTree tree;
    const auto docs = tree.folder("Docs");
    std::string content(150'000, '\0');
    std::mt19937 random(7);
    for (auto& c : content) c = static_cast<char>('a' + random() % 26);
    const auto notes = tree.file("Docs/notes-q3.txt", content);
    tree.file("Elsewhere/notes-q3.txt", "not granted");
    auto bookmarks = std::make_shared<files::BookmarkManager>(std::make_shared<MemoryBookmarkPreferences>(),
                                                              files::NativeFolderGrantJournal::provider(tree / "grants"));
    bookmarks->saveBookmark(docs);

    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    auto launcher = std::make_shared<files::FileLauncherService>(files::FileLauncherService::Platform{
        scheduler, bookmarks, nullptr, nullptr, nullptr, nullptr, tree / "home", {}});
    DevplaneRig rig(*devplane, kFilesProject, clock, scheduler);
    state::AgentState state({rig.config, "COORD-FILES-2", "Host", {}, &rig.defaults, {}, {}, false, {}});
    auto coordinator = rig.makeCoordinator(state);
    coordinator->setFileServices(bookmarks, launcher);
    coordinator->start();
    coordinator->account().signIn(account::AuthProvider::google);
    ASSERT_TRUE(rig.followSignInPage());
    ASSERT_TRUE(waitUntil([&] {
        return state.connectionStatus() == state::ConnectionStatus::connected && state.sessionId().has_value();
    }, 15000)) << devplane->output().toStdString();
    const auto& session = *state.sessionId();
    const auto request = [&](const char* type, const std::string& id, const std::string& payload,
                             const char* replyType = "ACTION_RESULT") {
        EXPECT_EQ(rig.inject(*devplane, session, type, id, payload.c_str(), "server"), 204);
        std::optional<QJsonObject> reply;
        EXPECT_TRUE(waitUntil([&] { return (reply = answer(*devplane, id, replyType)).has_value(); }, 10000))
            << type << " " << devplane->output().toStdString();
        return reply.value_or(QJsonObject{});
    };

    const auto folders = request("GET_AUTHORIZED_FOLDERS", "folders", "{}");
    EXPECT_EQ(folders["success"], true);
    ASSERT_EQ(folders["folders"].toArray().size(), 1);
    EXPECT_EQ(folders["folders"].toArray()[0].toObject()["displayPath"].toString().toStdString(), docs.string());

    const auto found = request("SEARCH_FILES", "search", R"({"query":"notes-q3"})", "FILE_SEARCH_RESULTS");
    const auto results = found["results"].toArray();
    ASSERT_EQ(results.size(), 1) << "the one outside the grant is not listed";
    const auto fileId = results[0].toObject()["fileId"].toString().toStdString();
    EXPECT_EQ(launcher->resolveFile(fileId), notes);

    const auto metadata = request("READ_FILE_METADATA", "metadata", R"({"fileId":")" + fileId + R"("})");
    EXPECT_EQ(metadata["success"], true);
    EXPECT_EQ(metadata["sizeBytes"].toInteger(), 150'000);
    const auto version = metadata["version"].toString().toStdString();
    ASSERT_FALSE(version.empty());

    std::string rebuilt;
    std::int64_t offset = 0;
    for (int i = 0; i < 10; ++i) {
        const auto chunk = request("READ_FILE_CHUNK", "chunk-" + std::to_string(i),
                                   R"({"fileId":")" + fileId + R"(","offset":)" + std::to_string(offset) +
                                       R"(,"limit":65536,"expectedVersion":")" + version + R"("})");
        ASSERT_EQ(chunk["success"], true) << QJsonDocument(chunk).toJson().toStdString();
        rebuilt += QByteArray::fromBase64(chunk["dataBase64"].toString().toLatin1()).toStdString();
        offset = chunk["nextOffset"].toInteger();
        if (chunk["eof"].toBool()) break;
    }
    EXPECT_EQ(rebuilt.size(), content.size());
    EXPECT_TRUE(rebuilt == content);
    coordinator->shutdown();
}

// A grant is its folder, not its path. For each change at the granted path (another folder put
// there; another folder made there with the device, inode and birth time of the granted one, as a
// file system that hands an inode out again gives it; a parent component swapped for a link to
// another folder; a link put at the path, or in place of a parent, that leads back to the folder
// itself; the folder moved away; and the folder granted again through a link then withdrawn
// through it) every request answers as the grant's folder being unavailable or gone, while the
// agent runs and after a restart, and nothing of the other folder is served; with the folder back
// the same grant serves it again. Throughout, an index hit reached through a linked folder inside
// the grant is never listed.
TEST_F(CoordinatorFilesDevplane, AGrantServesOnlyItsOwnFolderWhateverStandsAtItsPath) {
    ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
    TempTree tree;
    const auto docs = tree.folder("home/Docs");
    tree.file("home/Docs/report-q3.txt", "granted bytes");
    const std::string otherBytes = "another folder's bytes";
    tree.file("outside/report-q3.txt", otherBytes);
    fs::create_directory_symlink(tree / "outside", docs / "linked");
    fs::create_directory_symlink(docs, tree / "DocsLink");
    const auto preferences = std::make_shared<MemoryBookmarkPreferences>();
    const auto journal = files::NativeFolderGrantJournal::provider(tree / "grants");
    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    // The index names the granted file and the one reached through the linked folder.
    const auto index = std::make_shared<platform::FakeFileIndex>(scheduler);
    index->add((docs / "report-q3.txt").string());
    index->add((docs / "linked/report-q3.txt").string());
    std::shared_ptr<files::BookmarkManager> bookmarks;
    std::shared_ptr<files::FileLauncherService> launcher;
    DevplaneRig rig(*devplane, kFilesProject, clock, scheduler);
    state::AgentState state({rig.config, "COORD-FILES-3", "Host", {}, &rig.defaults, {}, {}, false, {}});
    auto coordinator = rig.makeCoordinator(state);
    coordinator->scoped().setScopedLauncherFactory([&](std::shared_ptr<files::NativeFolderScope> scope) {
        return std::make_unique<files::FileLauncherService>(
            files::FileLauncherService::Platform{scheduler, bookmarks, nullptr, nullptr, nullptr, nullptr,
                                                 tree / "user", files::NativeScopedDirectoryScan::walk(clock)},
            std::move(scope));
    });
    // A start of the agent: the bookmarks restored from what is stored, a fresh file launcher.
    const auto start = [&] {
        bookmarks = std::make_shared<files::BookmarkManager>(preferences, journal);
        bookmarks->loadAndAccessBookmarks();
        launcher = std::make_shared<files::FileLauncherService>(files::FileLauncherService::Platform{
            scheduler, bookmarks, index, nullptr, nullptr, nullptr, tree / "user", {}});
        coordinator->setFileServices(bookmarks, launcher);
    };
    // The granted folder reads with a handle of its own, whatever the file system here gives.
    platform::FakeFileIdentities identities;
    auto granted = platform::FakeFileIdentities::kernelFactsAt(docs.string()).value();
    granted.handle = platform::FileHandle{1, "the granted folder"};
    ASSERT_TRUE(identities.report(docs.string(), granted));
    start();
    bookmarks->saveBookmark(docs);
    coordinator->start();
    coordinator->account().signIn(account::AuthProvider::google);
    ASSERT_TRUE(rig.followSignInPage());
    ASSERT_TRUE(waitUntil([&] {
        return state.connectionStatus() == state::ConnectionStatus::connected && state.sessionId().has_value();
    }, 15000)) << devplane->output().toStdString();
    const auto& session = *state.sessionId();
    int sent = 0;
    std::string everything;  // every answer's text, searched for the other folder's bytes
    const auto request = [&](const char* type, const std::string& payload, const char* replyType = "ACTION_RESULT") {
        const auto id = "grant-" + std::to_string(++sent);
        EXPECT_EQ(rig.inject(*devplane, session, type, id, payload.c_str(), "server"), 204);
        std::optional<QJsonObject> reply;
        EXPECT_TRUE(waitUntil([&] { return (reply = answer(*devplane, id, replyType)).has_value(); }, 10000))
            << type << " " << devplane->output().toStdString();
        everything += QJsonDocument(reply.value_or(QJsonObject{})).toJson().toStdString();
        return reply.value_or(QJsonObject{});
    };
    const auto listed = [&] {
        const auto folders = request("GET_AUTHORIZED_FOLDERS", "{}");
        EXPECT_EQ(folders["success"], true) << QJsonDocument(folders).toJson().toStdString();
        return folders;
    };
    const auto search = [&] { return request("SEARCH_FILES", R"({"query":"report-q3"})", "FILE_SEARCH_RESULTS"); };
    const auto byId = [&](const char* type, const std::string& fileId, const std::string& more = "") {
        return request(type, R"({"fileId":")" + fileId + "\"" + more + "}");
    };
    const auto chunk = [&](const std::string& fileId) { return byId("READ_FILE_CHUNK", fileId, R"(,"offset":0,"limit":100)"); };
    const auto fileData = [&](const std::string& fileId) {
        const auto transfer = "transfer-" + std::to_string(sent + 1);
        return request("READ_FILE_DATA", R"({"fileId":")" + fileId + R"(","requestId":")" + transfer + R"("})",
                       "FILE_TRANSFER_ERROR")["code"].toString().toStdString();
    };
    // The scoped requests, under a selection of the grant as the catalogue listed it.
    const auto selectionOf = [](const QJsonObject& folder) {
        return files::NativeFolderGrantSelection{folder["id"].toString().toStdString(),
                                                 folder["revision"].toString().toStdString()};
    };
    const auto scopeOf = [](const files::NativeFolderGrantSelection& selection) {
        files::NativeFileScope scope;
        scope.folders = {selection};
        scope.fingerprint = files::NativeFileScope::digest(scope.folders);
        return scope;
    };
    const auto scoped = [&](const files::NativeFileScope& scope, const std::string& operation) {
        const auto fileScope = R"({"version":1,"fingerprint":")" + scope.fingerprint + R"(","folders":[{"id":")" +
                               scope.folders[0].id + R"(","revision":")" + scope.folders[0].revision + R"("}]})";
        return request("SCOPED_FILE_ACCESS", R"({"version":1,"connectionId":"browser-1","fileScope":)" + fileScope +
                                                 "," + operation + "}");
    };
    const auto scopedSearch = [&](const files::NativeFileScope& scope) {
        return scoped(scope, R"("operation":"search","search":{"query":"report-q3"})");
    };
    const auto scopedChunk = [&](const files::NativeFileScope& scope, const std::string& fileId) {
        return scoped(scope, R"("operation":"chunk","fileId":")" + fileId + R"(","offset":0,"limit":100)");
    };
    const auto code = [](const QJsonObject& reply) { return reply["error"].toString().toStdString(); };

    QJsonValue grantId = listed()["folders"].toArray().at(0).toObject().value("id");

    struct Change {
        const char* what;
        std::function<void()> make;
        std::function<void()> undo;
        bool withdrawn = false;  // the grant is gone, not its folder: a new grant comes back
    };
    const auto replace = [&] {
        fs::rename(docs, tree / "Docs.away");
        tree.file("home/Docs/report-q3.txt", otherBytes);
    };
    const auto putBack = [&] {
        fs::remove_all(docs);
        fs::rename(tree / "Docs.away", docs);
    };
    const auto linkInPlaceOf = [&](const fs::path& place) {
        return Change{"", [&, place] {
                          fs::rename(place, place.string() + ".real");
                          fs::create_directory_symlink(place.filename().string() + ".real", place);
                      },
                      [&, place] {
                          fs::remove(place);
                          fs::rename(place.string() + ".real", place);
                      }};
    };
    auto linkAtThePath = linkInPlaceOf(docs);
    linkAtThePath.what = "a link at the path, back to the folder";
    auto linkAbove = linkInPlaceOf(tree / "home");
    linkAbove.what = "a link in place of a parent, back to the folder";
    const std::vector<Change> changes = {
        {"another folder at the path", replace, putBack},
        {"another folder made at the path with the device, inode and birth time of the granted one",
         [&] {
             replace();
             auto again = granted;
             again.handle = platform::FileHandle{1, "a folder made again"};
             ASSERT_TRUE(identities.report(docs.string(), again));
             const auto reads = platform::fileIdentity(files::confined::openFolder(docs.string(), O_PATH)->get());
             ASSERT_EQ(reads->inode, granted.inode);
             ASSERT_EQ(reads->birth, granted.birth);
         },
         putBack},
        {"a parent swapped for a link to another folder",
         [&] {
             fs::rename(tree / "home", tree / "home.real");
             tree.file("other/Docs/report-q3.txt", otherBytes);
             fs::create_directory_symlink(tree / "other", tree / "home");
         },
         [&] {
             fs::remove(tree / "home");
             fs::rename(tree / "home.real", tree / "home");
         }},
        linkAtThePath,
        linkAbove,
        {"the folder moved away", [&] { fs::rename(docs, tree / "Docs.away"); },
         [&] { fs::rename(tree / "Docs.away", docs); }},
        {"granted again through a link, then withdrawn through it",
         [&] {
             // One folder is one grant, whatever name reaches it.
             bookmarks->saveBookmark(tree / "DocsLink");
             const auto once = listed()["folders"].toArray();
             ASSERT_EQ(once.size(), 1);
             EXPECT_EQ(once[0].toObject().value("id"), grantId);
             const auto stored = preferences->values.at(files::BookmarkManager::kBookmarksKey);
             ASSERT_EQ(stored.size(), 1u);
             // Withdrawn everywhere at once: storage, journal and the folders under access.
             bookmarks->removeBookmark(tree / "DocsLink");
             EXPECT_TRUE(preferences->values[files::BookmarkManager::kBookmarksKey].empty());
             EXPECT_TRUE(journal(false).value()->existingEntries(stored).value().empty());
             EXPECT_TRUE(bookmarks->activeURLs().empty());
         },
         [&] { bookmarks->saveBookmark(docs); }, true},
    };
    // What every request answers while the change stands: the folder unavailable (at a restart: not
    // resolved), or the grant gone.
    const auto refusedEverywhere = [&](const Change& change, bool restarted, const files::NativeFileScope& scope,
                                       const std::string& fileId, const std::string& ticket) {
        SCOPED_TRACE(restarted ? "after a restart" : "while the agent runs");
        const auto now = listed();
        EXPECT_EQ(now["folders"].toArray().size(), 0);
        EXPECT_EQ(now["unavailableCount"].toInt(), restarted || change.withdrawn ? 0 : 1);
        EXPECT_EQ(search()["results"].toArray().size(), 0);
        const char* refused = restarted ? "FILE_REFERENCE_EXPIRED" : "FOLDER_PERMISSION_REQUIRED";
        EXPECT_EQ(byId("READ_FILE_METADATA", fileId)["error"].toString().toStdString(), refused);
        EXPECT_EQ(chunk(fileId)["error"].toString().toStdString(), refused);
        EXPECT_EQ(fileData(fileId), "FILE_NOT_FOUND");
        // A scope built now: the folder cannot be opened as granted. After a restart the grant is
        // still held but nothing is under access, and without Full Disk Access the selection is
        // answered for its grant; once withdrawn nothing is held and the search needs Full Disk Access.
        const char* builtNow = change.withdrawn ? "FULL_DISK_ACCESS_REQUIRED"
                               : restarted      ? "FOLDER_GRANT_EXPIRED"
                                                : "FOLDER_UNAVAILABLE";
        EXPECT_EQ(code(scopedSearch(scope)), builtNow);
        EXPECT_EQ(code(scoped(scope, R"("operation":"projects","query":"report","limit":5)")), builtNow);
        // A ticket issued before the change: its grant ended with the folder.
        EXPECT_EQ(code(scopedChunk(scope, ticket)), "FOLDER_GRANT_EXPIRED");
        EXPECT_EQ(code(scoped(scope, R"("operation":"metadata","fileId":")" + ticket + "\"")), "FOLDER_GRANT_EXPIRED");
    };
    // The grant listed again under its id, its file found and read, its scope searched.
    const auto servedAgain = [&] {
        const auto back = listed()["folders"].toArray();
        ASSERT_EQ(back.size(), 1);
        EXPECT_EQ(back[0].toObject().value("id"), grantId);
        const auto again = search()["results"].toArray();
        ASSERT_EQ(again.size(), 1);
        const auto read = chunk(again[0].toObject()["fileId"].toString().toStdString());
        EXPECT_EQ(QByteArray::fromBase64(read["dataBase64"].toString().toLatin1()).toStdString(), "granted bytes");
        const auto scopedAgain = scopedSearch(scopeOf(selectionOf(back[0].toObject())));
        EXPECT_EQ(scopedAgain["results"].toArray().size(), 1) << code(scopedAgain);
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        // The same folder: listed, found, read, searched in a scope and read through its ticket.
        const auto before = listed()["folders"].toArray();
        ASSERT_EQ(before.size(), 1);
        const auto scope = scopeOf(selectionOf(before[0].toObject()));
        const auto found = search()["results"].toArray();
        ASSERT_FALSE(index->queries.empty());
        ASSERT_EQ(found.size(), 1) << "the hit through the linked folder is not listed";
        EXPECT_EQ(launcher->resolveFile(found[0].toObject()["fileId"].toString().toStdString()),
                  docs / "report-q3.txt");
        const auto fileId = found[0].toObject()["fileId"].toString().toStdString();
        ASSERT_EQ(chunk(fileId)["success"], true);
        // Without a data channel the transfer stops only once the file was found.
        EXPECT_EQ(fileData(fileId), "DC_NOT_READY");
        const auto scopedFound = scopedSearch(scope);
        ASSERT_EQ(scopedFound["success"], true) << code(scopedFound);
        const auto scopedHits = scopedFound["results"].toArray();
        ASSERT_EQ(scopedHits.size(), 1) << "the scoped walk does not follow the linked folder";
        const auto ticket = scopedHits[0].toObject()["fileId"].toString().toStdString();
        ASSERT_EQ(scopedChunk(scope, ticket)["success"], true);
        // A scope held from before the change, as a file action holds one.
        auto held = files::NativeFolderScope::make(bookmarks->folderGrantContext().value(), scope);
        ASSERT_TRUE(held);

        change.make();
        refusedEverywhere(change, false, scope, fileId, ticket);
        if (!change.withdrawn) {
            // Back at its path while the agent runs: the same grant serves it again.
            change.undo();
            servedAgain();
            change.make();
        }
        // The scope built before fails its next check, which ends the grant's revision: the
        // selection is expired from then on.
        const auto heldCheck = (*held)->withCurrent([] {});
        ASSERT_FALSE(heldCheck);
        EXPECT_EQ(heldCheck.error(), files::NativeFolderGrantError::expired);
        EXPECT_EQ(code(scopedChunk(scope, ticket)), "FOLDER_GRANT_EXPIRED");
        EXPECT_EQ(code(scopedSearch(scope)), change.withdrawn ? "FULL_DISK_ACCESS_REQUIRED" : "FOLDER_GRANT_EXPIRED");
        start();
        refusedEverywhere(change, true, scope, fileId, ticket);
        EXPECT_EQ(everything.find(otherBytes), std::string::npos);
        EXPECT_EQ(everything.find(QByteArray::fromStdString(otherBytes).toBase64().toStdString()), std::string::npos);

        // Back at its path and started again: the same grant (a new one once withdrawn).
        change.undo();
        start();
        if (change.withdrawn) {
            const auto back = listed()["folders"].toArray();
            ASSERT_EQ(back.size(), 1);
            EXPECT_NE(back[0].toObject().value("id"), grantId);
            grantId = back[0].toObject().value("id");
        }
        servedAgain();
        fs::remove_all(tree / "other");
    }
    coordinator->shutdown();
}

}  // namespace
}  // namespace vantorel::testing
