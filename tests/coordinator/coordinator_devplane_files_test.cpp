// The file requests from devplane's signalling server: the strict envelope check runs before
// routing, so a valid "GET_AUTHORIZED_FOLDERS" reaches the coordinator and one with an eighth
// envelope key gets no answer at all; then the whole path over a real grant: the catalogue, a
// search, metadata and chunked reads that rebuild the file byte for byte.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <QJsonArray>
#include <random>

#include "../files/files_test_support.h"
#include "core/log.h"
#include "files/grants/bookmark_manager.h"
#include "files/grants/native_folder_grant_journal.h"
#include "files/search/file_launcher_service.h"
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
    coordinator->signIn(account::AuthProvider::google);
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
    coordinator->signIn(account::AuthProvider::google);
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
// there, a parent component swapped for a link to another folder, the folder moved away, and the
// first of these across a restart) every request answers as the grant's folder being unavailable
// and nothing of the other folder is served; with the folder back the same grant serves it again.
TEST_F(CoordinatorFilesDevplane, AGrantServesOnlyItsOwnFolderWhateverStandsAtItsPath) {
    ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
    TempTree tree;
    const auto docs = tree.folder("home/Docs");
    tree.file("home/Docs/report-q3.txt", "granted bytes");
    const std::string otherBytes = "another folder's bytes";
    const auto preferences = std::make_shared<MemoryBookmarkPreferences>();
    const auto journal = files::NativeFolderGrantJournal::provider(tree / "grants");
    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    std::shared_ptr<files::BookmarkManager> bookmarks;
    std::shared_ptr<files::FileLauncherService> launcher;
    DevplaneRig rig(*devplane, kFilesProject, clock, scheduler);
    state::AgentState state({rig.config, "COORD-FILES-3", "Host", {}, &rig.defaults, {}, {}, false, {}});
    auto coordinator = rig.makeCoordinator(state);
    // A start of the agent: the bookmarks restored from what is stored, a fresh file launcher.
    const auto start = [&] {
        bookmarks = std::make_shared<files::BookmarkManager>(preferences, journal);
        bookmarks->loadAndAccessBookmarks();
        launcher = std::make_shared<files::FileLauncherService>(files::FileLauncherService::Platform{
            scheduler, bookmarks, nullptr, nullptr, nullptr, nullptr, tree / "user", {}});
        coordinator->setFileServices(bookmarks, launcher);
    };
    start();
    bookmarks->saveBookmark(docs);
    coordinator->start();
    coordinator->signIn(account::AuthProvider::google);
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

    const auto original = listed()["folders"].toArray();
    ASSERT_EQ(original.size(), 1);
    const auto grantId = original[0].toObject()["id"];

    struct Change {
        const char* what;
        std::function<void()> make;
        std::function<void()> undo;
        bool restart = false;
    };
    const auto replace = [&] {
        fs::rename(docs, tree / "Docs.away");
        tree.file("home/Docs/report-q3.txt", otherBytes);
    };
    const auto putBack = [&] {
        fs::remove_all(docs);
        fs::rename(tree / "Docs.away", docs);
    };
    const std::vector<Change> changes = {
        {"another folder at the path", replace, putBack},
        {"a parent swapped for a link",
         [&] {
             fs::rename(tree / "home", tree / "home.real");
             tree.file("other/Docs/report-q3.txt", otherBytes);
             fs::create_directory_symlink(tree / "other", tree / "home");
         },
         [&] {
             fs::remove(tree / "home");
             fs::rename(tree / "home.real", tree / "home");
         }},
        {"the folder moved away", [&] { fs::rename(docs, tree / "Docs.away"); },
         [&] { fs::rename(tree / "Docs.away", docs); }},
        {"another folder at the path, after a restart", replace, putBack, true},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        const auto found = search()["results"].toArray();
        ASSERT_EQ(found.size(), 1);
        const auto fileId = found[0].toObject()["fileId"].toString().toStdString();
        ASSERT_EQ(chunk(fileId)["success"], true);

        change.make();
        if (change.restart) start();
        const auto now = listed();
        EXPECT_EQ(now["folders"].toArray().size(), 0);
        EXPECT_EQ(now["unavailableCount"].toInt(), change.restart ? 0 : 1);
        const auto results = search();
        EXPECT_EQ(results["results"].toArray().size(), 0);
        const char* refused = change.restart ? "FILE_REFERENCE_EXPIRED" : "FOLDER_PERMISSION_REQUIRED";
        EXPECT_EQ(byId("READ_FILE_METADATA", fileId)["error"].toString().toStdString(), refused);
        EXPECT_EQ(chunk(fileId)["error"].toString().toStdString(), refused);
        EXPECT_EQ(everything.find(otherBytes), std::string::npos);
        EXPECT_EQ(everything.find(QByteArray::fromStdString(otherBytes).toBase64().toStdString()), std::string::npos);

        // Back at its path: the same grant, found and read again.
        change.undo();
        if (change.restart) start();
        const auto back = listed()["folders"].toArray();
        ASSERT_EQ(back.size(), 1);
        EXPECT_EQ(back[0].toObject()["id"], grantId);
        const auto again = search()["results"].toArray();
        ASSERT_EQ(again.size(), 1);
        const auto read = chunk(again[0].toObject()["fileId"].toString().toStdString());
        EXPECT_EQ(QByteArray::fromBase64(read["dataBase64"].toString().toLatin1()).toStdString(), "granted bytes");
        fs::remove_all(tree / "other");
    }
    coordinator->shutdown();
}

}  // namespace
}  // namespace vantorel::testing
