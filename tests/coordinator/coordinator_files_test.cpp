// The coordinator's file requests over real granted folders in a temporary tree: the catalogue,
// metadata and chunks with their one-at-a-time flags and freshness checks, and the search, open and
// reveal through the file launcher on fakes of the index, default applications and file manager.
#include <QImage>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <unistd.h>

#include "../desktop/fake_desktop.h"
#include "../files/files_test_support.h"
#include "desktop/app_launcher_service.h"
#include "coordinator_fixture.h"
#include "files/grants/bookmark_manager.h"
#include "files/grants/native_folder_grant_journal.h"
#include "files/grants/native_folder_catalog.h"
#include "files/scoped/native_scoped_file_receiver.h"
#include "files/scoped/native_scoped_file_registry.h"
#include "files/search/file_launcher_service.h"
#include "desktop/alias_service.h"
#include "desktop/target_resolver_service.h"
#include "desktop/target_sources.h"
#include "platform/fake/fake_file_index.h"
#include "platform/fake/fake_file_manager.h"
#include "platform/fake/fake_file_opener.h"
#include "operation_handlers/handler_fixtures.h"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

protocol::SearchFilesPayload searchFor(const std::string& query) {
    protocol::SearchFilesPayload p;
    p.query = query;
    return p;
}

struct CoordinatorFilesTest : CoordinatorFixture {
    CoordinatorFilesTest() {
        folder = tree.folder("Docs");
        notes = tree.file("Docs/notes-q3.txt", "quarter three");
        outside = tree.file("Elsewhere/notes-q3.txt", "not granted");
    }

    // A coordinator with the file services on a connected socket; `granted`: Docs is granted.
    std::shared_ptr<coordinator::AgentCoordinator> start(bool granted = true) {
        if (granted) bookmarks->saveBookmark(folder);
        launcher = std::make_shared<files::FileLauncherService>(files::FileLauncherService::Platform{
            scheduler, bookmarks, index, opener, fileManager, fda, tree.path() / "home", {}});
        auto c = build();
        c->setFileServices(bookmarks, launcher);
        socket = &connectSocket(*c);
        sessionCreated(*socket);
        return c;
    }
    std::vector<nlohmann::json> repliesTo(const std::string& requestId) {
        std::vector<nlohmann::json> found;
        for (auto& j : sent())
            if (j.value("requestId", "") == requestId) found.push_back(j.at("payload"));
        return found;
    }
    nlohmann::json replyTo(const std::string& requestId) {
        auto found = repliesTo(requestId);
        EXPECT_EQ(found.size(), 1u) << requestId;
        return found.empty() ? nlohmann::json{} : found.front();
    }
    // Drops the connection and opens a new one (a fresh read context).
    void reconnect(coordinator::AgentCoordinator& c) {
        socket->deliver(signaling::socket_event::Disconnected{"gone", 1006});
        scheduler.runPending();
        socket = &connectSocket(c);
        sessionCreated(*socket);
    }

    TempTree tree;
    fs::path folder, notes, outside;
    std::shared_ptr<MemoryBookmarkPreferences> preferences = std::make_shared<MemoryBookmarkPreferences>();
    std::shared_ptr<files::BookmarkManager> bookmarks = std::make_shared<files::BookmarkManager>(
        preferences, files::NativeFolderGrantJournal::provider(tree.path() / "grants"));
    std::shared_ptr<platform::FakeFileIndex> index = std::make_shared<platform::FakeFileIndex>(scheduler);
    std::shared_ptr<platform::FakeFileOpener> opener = std::make_shared<platform::FakeFileOpener>();
    std::shared_ptr<platform::FakeFileManager> fileManager = std::make_shared<platform::FakeFileManager>(scheduler);
    std::shared_ptr<files::FileLauncherService> launcher;
    FakeSignalingSocket* socket = nullptr;
};

// A file source that records what the resolver asked and answers one hit.
struct RecordingFileSource final : desktop::FileSearchSource {
    QCoro::Task<std::vector<desktop::FileSearchHit>> searchFilesLightweight(std::string query, int, double) override {
        queries.push_back(query);
        co_return std::vector<desktop::FileSearchHit>{{hit, 0.9}};
    }
    std::string getOrRegisterFileId(const std::filesystem::path&) override { return "file-1"; }
    std::vector<std::string> queries;
    fs::path hit = "/granted/Docs/Budget.xlsx";
};

struct CoordinatorScopedTest : CoordinatorFilesTest {
    std::shared_ptr<coordinator::AgentCoordinator> startSignedIn(bool granted = true) {
        google->storeCredentials(account::AuthProvider::google, "owner-1", "owner@example.com");
        auto c = start(granted);
        aliases = std::make_shared<desktop::AliasService>(scheduler, clock, tree.folder("home"));
        resolver = std::make_shared<desktop::TargetResolverService>(desktop::TargetResolverService::Dependencies{
            clock, nullptr, nullptr, fileSource, nullptr, nullptr,
            [weak = std::weak_ptr(c)] { return weak.lock()->actionHistory().getHistory(); }, aliases});
        c->desktop().setTargetResolver(resolver, aliases);
        c->scoped().setScopedLauncherFactory([this](std::shared_ptr<files::NativeFolderScope> scope) {
            return std::make_unique<files::FileLauncherService>(
                files::FileLauncherService::Platform{scheduler, bookmarks, index, opener, fileManager, fda,
                                                     tree.path() / "home",
                                                     files::NativeScopedDirectoryScan::walk(clock)},
                std::move(scope));
        });
        return c;
    }
    files::NativeScopedFilesRequest request(files::NativeScopedFilesOperation operation, const std::string& id) {
        files::NativeScopedFilesRequest r;
        r.requestId = id;
        r.payload.operation = operation;
        r.payload.connectionId = "client-1";
        return r;
    }
    files::NativeFileScope grantedScope() {
        auto catalog = files::NativeFolderCatalog::build(bookmarks->folderGrantContext().value()).value();
        files::NativeFileScope scope;
        for (const auto& item : catalog->result().folders.value()) scope.folders.push_back({item.id, item.revision});
        scope.fingerprint = files::NativeFileScope::digest(scope.folders);
        return scope;
    }
    void settle() {
        for (int i = 0; i < 400 && scheduler.pendingCount() > 0; ++i) scheduler.advance(10ms);
    }
    std::shared_ptr<RecordingFileSource> fileSource = std::make_shared<RecordingFileSource>();
    std::shared_ptr<desktop::AliasService> aliases;
    std::shared_ptr<desktop::TargetResolverService> resolver;
};

TEST_F(CoordinatorFilesTest, TheCatalogueListsTheGrantOnceAtATimeAndOnlyOnItsConnection) {
    auto c = start();
    auto& s = c->signalingService();
    c->files().authorizedFolders(bound(s, protocol::MessageType::getAuthorizedFolders, "f1"));
    c->files().authorizedFolders(bound(s, protocol::MessageType::getAuthorizedFolders, "f2"));
    EXPECT_EQ(replyTo("f2"), (nlohmann::json{{"success", false},
                                             {"command", "GET_AUTHORIZED_FOLDERS"},
                                             {"folderCatalogPolicyVersion", 1},
                                             {"error", "FOLDER_GRANT_STORAGE_BUSY"}}));
    EXPECT_TRUE(repliesTo("f1").empty()) << "built in the background";
    scheduler.runPending();
    const auto listed = replyTo("f1");
    EXPECT_EQ(listed["success"], true);
    ASSERT_EQ(listed["folders"].size(), 1u);
    EXPECT_EQ(listed["folders"][0]["displayPath"], folder.string());
    EXPECT_EQ(listed["folders"][0]["name"], "Docs");

    // A reconnect while the catalogue is built: no reply, and the next one is served.
    c->files().authorizedFolders(bound(s, protocol::MessageType::getAuthorizedFolders, "f3"));
    reconnect(*c);
    scheduler.runPending();
    EXPECT_TRUE(repliesTo("f3").empty());
    c->files().authorizedFolders(bound(s, protocol::MessageType::getAuthorizedFolders, "f4"));
    scheduler.runPending();
    EXPECT_EQ(replyTo("f4")["success"], true);

    // The grant changes while the catalogue is built.
    c->files().authorizedFolders(bound(s, protocol::MessageType::getAuthorizedFolders, "f5"));
    bookmarks->saveBookmark(tree.folder("More"));
    scheduler.runPending();
    EXPECT_EQ(replyTo("f5")["error"], "FOLDER_GRANT_EXPIRED");
}

TEST_F(CoordinatorFilesTest, AJournalHeldByAnotherProcessIsBusy) {
    auto c = start();
    c->files().authorizedFolders(bound(*c, protocol::MessageType::getAuthorizedFolders, "first"));
    scheduler.runPending();
    ASSERT_EQ(replyTo("first")["success"], true) << "the journal is set up by the first catalogue";
    // flock conflicts between open file descriptions, as it would with another process.
    const int fd = ::open((tree.path() / "grants" / files::NativeFolderGrantJournal::kLockname).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    c->files().authorizedFolders(bound(*c, protocol::MessageType::getAuthorizedFolders, "held"));
    scheduler.runPending();
    EXPECT_EQ(replyTo("held")["error"], "FOLDER_GRANT_STORAGE_BUSY");
    ::close(fd);
}

TEST_F(CoordinatorFilesTest, ChunksAndMetadataOfSearchedFiles) {
    auto c = start();
    auto& s = c->signalingService();
    const auto id = launcher->registerFile(notes);

    c->files().readFileMetadata({id}, bound(s, protocol::MessageType::readFileMetadata, std::string("m1")));
    scheduler.runPending();
    const auto metadata = replyTo("m1");
    EXPECT_EQ(metadata["success"], true);
    EXPECT_EQ(metadata["fileName"], "notes-q3.txt");
    EXPECT_EQ(metadata["sizeBytes"], 13);
    const std::string version = metadata["version"];

    // A second chunk is busy; a probe and a metadata read are served meanwhile.
    c->files().readFileChunk({id, 0, 65536, version},
                             bound(s, protocol::MessageType::readFileChunk, std::string("c1")));
    c->files().readFileChunk({id, 0, 65536, version},
                             bound(s, protocol::MessageType::readFileChunk, std::string("c2")));
    c->files().readFileChunk({"__VANTOREL_FILE_CAPABILITIES__", 0, 0, {}},
                             bound(s, protocol::MessageType::readFileChunk, std::string("probe")));
    c->files().readFileMetadata({id}, bound(s, protocol::MessageType::readFileMetadata, std::string("m2")));
    EXPECT_EQ(replyTo("c2")["error"], "TRANSFER_BUSY");
    EXPECT_EQ(replyTo("probe"), (nlohmann::json{{"success", true},
                                                {"command", "READ_FILE_CHUNK"},
                                                {"fileReadPolicyVersion", 1}}));
    scheduler.runPending();
    const auto chunk = replyTo("c1");
    EXPECT_EQ(chunk["success"], true);
    EXPECT_EQ(chunk["dataBase64"], "cXVhcnRlciB0aHJlZQ==");
    EXPECT_EQ(chunk["eof"], true);
    EXPECT_EQ(replyTo("m2")["success"], true);

    // Ids never issued, and files outside the grants.
    c->files().readFileChunk({"nope", 0, 10, {}}, bound(s, protocol::MessageType::readFileChunk, std::string("c3")));
    c->files().readFileMetadata({"nope"}, bound(s, protocol::MessageType::readFileMetadata, std::string("m3")));
    EXPECT_EQ(replyTo("c3")["error"], "FILE_REFERENCE_EXPIRED");
    EXPECT_EQ(replyTo("m3")["error"], "FILE_REFERENCE_EXPIRED");
    const auto outsideId = launcher->registerFile(outside);
    c->files().readFileChunk({outsideId, 0, 10, {}}, bound(s, protocol::MessageType::readFileChunk, std::string("c4")));
    scheduler.runPending();
    EXPECT_EQ(replyTo("c4")["error"], "FOLDER_PERMISSION_REQUIRED");

    // Without a request id nothing happens and the flag stays clear.
    c->files().readFileMetadata({id}, bound(s, protocol::MessageType::readFileMetadata, std::nullopt));
    c->files().readFileMetadata({id}, bound(s, protocol::MessageType::readFileMetadata, std::string("m4")));
    EXPECT_TRUE(repliesTo("m4").empty());
    scheduler.runPending();
    EXPECT_EQ(replyTo("m4")["success"], true);
}

TEST_F(CoordinatorFilesTest, AGrantChangedDuringAReadRefusesEvenASuccessfulRead) {
    auto c = start();
    auto& s = c->signalingService();
    const auto id = launcher->registerFile(notes);
    c->files().readFileChunk({id, 0, 100, {}}, bound(s, protocol::MessageType::readFileChunk, std::string("c1")));
    c->files().readFileMetadata({id}, bound(s, protocol::MessageType::readFileMetadata, std::string("m1")));
    bookmarks->saveBookmark(tree.folder("More"));
    scheduler.runPending();
    EXPECT_EQ(replyTo("c1"), (nlohmann::json{{"success", false},
                                             {"command", "READ_FILE_CHUNK"},
                                             {"fileReadPolicyVersion", 1},
                                             {"error", "FOLDER_PERMISSION_REQUIRED"}}));
    EXPECT_EQ(replyTo("m1")["error"], "FOLDER_PERMISSION_REQUIRED");

    // A reconnect during a read: no reply, and the kind is free again.
    c->files().readFileChunk({id, 0, 100, {}}, bound(s, protocol::MessageType::readFileChunk, std::string("c2")));
    reconnect(*c);
    scheduler.runPending();
    EXPECT_TRUE(repliesTo("c2").empty());
    c->files().readFileChunk({id, 0, 100, {}}, bound(s, protocol::MessageType::readFileChunk, std::string("c3")));
    scheduler.runPending();
    EXPECT_EQ(replyTo("c3")["success"], true);
}

TEST_F(CoordinatorFilesTest, TheSearchIsGatedOnAGrantOrFullDiskAccess) {
    auto c = start(false);
    fda->granted = false;
    EXPECT_FALSE(c->files().fullDiskAccessGateOpen());
    c->files().searchFiles(searchFor("notes"), bound(*c, protocol::MessageType::searchFiles, std::string("s1")));
    const auto blocked = replyTo("s1");
    EXPECT_EQ(blocked, (nlohmann::json{{"query", "notes"},
                                       {"results", nlohmann::json::array()},
                                       {"durationMs", 0},
                                       {"error", "FULL_DISK_ACCESS_REQUIRED"}}));
    EXPECT_TRUE(index->queries.empty()) << "no search";
    EXPECT_TRUE(logs.contains("[Coordinator] SEARCH_FILES blocked — Full Disk Access not granted"));

    fda->granted = true;
    EXPECT_TRUE(c->files().fullDiskAccessGateOpen());
    fda->granted = false;
    bookmarks->saveBookmark(folder);
    EXPECT_TRUE(c->files().fullDiskAccessGateOpen()) << "one grant opens it whatever Full Disk Access says";
}

TEST_F(CoordinatorFilesTest, SearchOpenAndRevealGoThroughTheLauncher) {
    auto c = start();
    auto& s = c->signalingService();
    index->add(notes.string(), clock.wallMillis(), clock.wallMillis(), clock.wallMillis());
    index->add(outside.string(), clock.wallMillis(), clock.wallMillis(), clock.wallMillis());
    c->files().searchFiles(searchFor("notes-q3"), bound(s, protocol::MessageType::searchFiles, std::string("s1")));
    for (int i = 0; i < 600 && repliesTo("s1").empty(); ++i) scheduler.advance(10ms);
    const auto found = replyTo("s1");
    ASSERT_EQ(found["results"].size(), 1u) << found.dump();
    EXPECT_EQ(found["results"][0]["name"], "notes-q3.txt");
    const std::string id = found["results"][0]["fileId"];
    EXPECT_EQ(launcher->resolveFile(id), notes) << "the one outside the grant is not listed";
    EXPECT_TRUE(logs.contains("[Coordinator] FILE_SEARCH_RESULTS sent — 1 results"));

    // "OPEN_FILE": each lifecycle event its own reply.
    opener->handlers["txt"] = "org.vantorel.Recorder.desktop";
    c->files().openFile({id}, bound(s, protocol::MessageType::openFile, std::string("o1")));
    opener->answer();
    scheduler.runPending();
    const auto events = repliesTo("o1");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["action"], "launching");
    EXPECT_EQ(events[1]["action"], "opened");
    EXPECT_TRUE(logs.contains("[Coordinator] OPEN_FILE lifecycle: launching — notes-q3.txt"));

    // "REVEAL_FILE": success without error or duration; an unknown id is the launcher's text.
    c->files().revealFile({id}, bound(s, protocol::MessageType::revealFile, std::string("r1")));
    for (int i = 0; i < 600 && repliesTo("r1").empty(); ++i) scheduler.advance(10ms);
    EXPECT_EQ(replyTo("r1"), (nlohmann::json{{"success", true}, {"command", "REVEAL_FILE"}}));
    c->files().revealFile({"unknown"}, bound(s, protocol::MessageType::revealFile, std::string("r2")));
    for (int i = 0; i < 600 && repliesTo("r2").empty(); ++i) scheduler.advance(10ms);
    EXPECT_EQ(replyTo("r2")["success"], false);
    EXPECT_EQ(replyTo("r2")["error"], "File not found — may have expired");
}

TEST_F(CoordinatorScopedTest, TheTransportIsTheSignedInConnectionsAndTheReceiverIsBuiltOnce) {
    auto c = startSignedIn();
    const auto transport = c->scoped().currentScopedFileTransport();
    ASSERT_TRUE(transport);
    EXPECT_EQ(transport->ownerId, "owner-1");
    EXPECT_EQ(transport->sessionId, "session-1");
    EXPECT_EQ(&c->scoped().scopedFileReceiver(), &c->scoped().scopedFileReceiver());
    EXPECT_EQ(&c->scoped().scopedFileReceiver().registry(), c->scoped().scopedFileRegistry().get());

    // Another account's connection carries no transport.
    c->signalingService().setUid("someone-else");
    EXPECT_FALSE(c->scoped().currentScopedFileTransport());
    c->signalingService().setUid("owner-1");
    google->signOut();
    EXPECT_FALSE(c->scoped().currentScopedFileTransport());
}

TEST_F(CoordinatorScopedTest, SearchThenChunkOfTheTicketThroughTheReceiver) {
    auto c = startSignedIn();
    auto& s = c->signalingService();
    const auto transport = *c->scoped().currentScopedFileTransport();
    auto search = request(files::NativeScopedFilesOperation::search, "find");
    search.payload.fileScope = grantedScope();
    files::NativeScopedFilesSearch query;
    query.query = "notes-q3";
    search.payload.search = query;
    c->scoped().scopedFiles(search, transport, bound(s, protocol::MessageType::scopedFileAccess, std::nullopt));
    settle();
    const auto found = replyTo("find");
    ASSERT_EQ(found["success"], true) << found.dump();
    ASSERT_EQ(found["results"].size(), 1u) << "only the one in the grant";
    const std::string ticket = found["results"][0]["fileId"];
    EXPECT_FALSE(found["results"][0].contains("path"));

    auto chunk = request(files::NativeScopedFilesOperation::chunk, "read");
    chunk.payload.fileScope = search.payload.fileScope;
    chunk.payload.fileId = ticket;
    chunk.payload.offset = 0;
    chunk.payload.limit = 65536;
    c->scoped().scopedFiles(chunk, transport, bound(s, protocol::MessageType::scopedFileAccess, std::nullopt));
    settle();
    EXPECT_EQ(replyTo("read")["dataBase64"], "cXVhcnRlciB0aHJlZQ==");

    // After a reconnect the ticket belongs to a connection that is gone.
    reconnect(*c);
    chunk.requestId = "read-again";
    c->scoped().scopedFiles(chunk, *c->scoped().currentScopedFileTransport(),
                            bound(s, protocol::MessageType::scopedFileAccess, std::nullopt));
    settle();
    EXPECT_EQ(replyTo("read-again")["error"], "FILE_REFERENCE_EXPIRED");
}

TEST_F(CoordinatorScopedTest, AScopedOpenPreparedBeforeTheCoordinatorWentDoesNotStart) {
    auto c = startSignedIn();
    auto& s = c->signalingService();
    auto search = request(files::NativeScopedFilesOperation::search, "find");
    search.payload.fileScope = grantedScope();
    files::NativeScopedFilesSearch query;
    query.query = "notes-q3";
    search.payload.search = query;
    c->scoped().scopedFiles(search, *c->scoped().currentScopedFileTransport(),
                            bound(s, protocol::MessageType::scopedFileAccess, std::nullopt));
    settle();
    const auto found = replyTo("find");
    ASSERT_EQ(found["results"].size(), 1u) << found.dump();
    const nlohmann::json parameters{{"fileId", found["results"][0]["fileId"]},
                                    {"expectedVersion", found["results"][0]["version"]},
                                    {"connectionId", "client-1"},
                                    {"scopeFingerprint", search.payload.fileScope->fingerprint}};
    operations::fixtures::Dispatch dispatch(scheduler, "files:open", parameters.dump());
    ASSERT_EQ(dispatch.operation.kind(), protocol::NativeTypedOperation::Kind::scopedFile);

    std::optional<operations::NativePreparedOperation> prepared;
    std::string failure;
    auto task = [](coordinator::AgentCoordinator& c, protocol::NativeTypedOperation operation,
                   std::optional<operations::NativePreparedOperation>& out, std::string& failure) -> QCoro::Task<void> {
        try {
            out = co_await c.operations().prepare(std::move(operation));
        } catch (...) {
            const auto error = std::current_exception();
            failure = operations::fixtures::thrownBy([&] { std::rethrow_exception(error); });
        }
    }(*c, dispatch.operation, prepared, failure);
    settle();
    ASSERT_TRUE(prepared) << failure;

    // The coordinator is released between preparation and start.
    const std::weak_ptr<coordinator::AgentCoordinator> weak = c;
    c->shutdown();
    c.reset();
    ASSERT_TRUE(weak.expired());
    EXPECT_EQ(operations::fixtures::thrownBy([&] { dispatch.run(prepared->start); }), "enforcementNotReady");
    EXPECT_EQ(dispatch.steps, 0);
    EXPECT_TRUE(opener->launches.empty());
}

TEST_F(CoordinatorScopedTest, SearchPermissionAndDesktopScopes) {
    auto c = startSignedIn(false);
    auto& s = c->signalingService();
    const auto transport = *c->scoped().currentScopedFileTransport();
    fda->granted = false;
    auto search = request(files::NativeScopedFilesOperation::search, "blocked");
    search.payload.fileScope = files::NativeFileScope{};
    search.payload.search = files::NativeScopedFilesSearch{};
    c->scoped().scopedFiles(search, transport, bound(s, protocol::MessageType::scopedFileAccess, std::nullopt));
    settle();
    EXPECT_EQ(replyTo("blocked")["error"], "FULL_DISK_ACCESS_REQUIRED");

    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{"windows", "files"}, false}, {{"window"}, false}, {{"openApps", "installedApps"}, true}, {{}, true}};
    int n = 0;
    for (const auto& [scopes, ok] : cases) {
        const auto id = "desk-" + std::to_string(n++);
        auto desktop = request(files::NativeScopedFilesOperation::desktopTargets, id);
        desktop.payload.desktop = files::NativeDesktopTargetsQuery{"mail", scopes, "focus"};
        c->scoped().scopedFiles(desktop, transport, bound(s, protocol::MessageType::scopedFileAccess, std::nullopt));
        settle();
        const auto answer = replyTo(id);
        EXPECT_EQ(answer["success"], ok) << answer.dump();
        // The receiver answers every refusal of the desktop query as unavailable.
        if (!ok) {
            EXPECT_EQ(answer["error"], "FILE_ACCESS_UNAVAILABLE");
        }
    }

    // A request on a connection that is not the coordinator's own reaches none of its families.
    signaling::SignalingService other(
        signaling::SignalingService::Dependencies{config, scheduler, sockets.factory(), proofs,
                                                  [] { return std::optional<std::string>("Host"); }},
        std::nullopt, "device-1", std::string("owner-1"));
    signaling::ConnectionAuthority otherAuthority(other);
    signaling::SignalingRouter otherRouter(other, otherAuthority);
    otherRouter.handleText(core::json::withReadAhead(nlohmann::json{{"type", "SCOPED_FILE_ACCESS"},
                                          {"sessionId", "session-1"},
                                          {"timestamp", *core::formatIso8601Seconds(clock.wallMillis())},
                                          {"protocolVersion", "0.1.0"},
                                          {"sourceRole", "server"},
                                          {"requestId", "foreign"},
                                          {"payload", nlohmann::json::object()}}
                               .dump()));
    settle();
    EXPECT_TRUE(repliesTo("foreign").empty());
}

TEST_F(CoordinatorScopedTest, ResolveTargetDropsFileScopesWhileTheGateIsClosedAndRecordsTheBest) {
    auto c = startSignedIn(false);
    auto& s = c->signalingService();
    fda->granted = false;
    c->desktop().resolveTarget({"budget", {protocol::ResolveScope::files, protocol::ResolveScope::openApps}, {}},
                               bound(s, protocol::MessageType::resolveTarget, std::string("t1")));
    settle();
    EXPECT_TRUE(logs.contains("[Coordinator] RESOLVE_TARGET — FDA missing, skipping scopes: [\"files\"]"));
    EXPECT_TRUE(logs.contains("[Coordinator] RESOLVE_TARGET received — query: 'budget', scopes: [\"openApps\"]"));
    EXPECT_TRUE(fileSource->queries.empty());
    const auto none = replyTo("t1");
    EXPECT_EQ(none["success"], true);
    EXPECT_EQ(nlohmann::json::parse(none["jsonPayload"].get<std::string>())["status"], "not_found");
    EXPECT_TRUE(c->actionHistory().getHistory().empty());

    // Only file scopes: the resolver still runs, with none.
    c->desktop().resolveTarget({"budget", {protocol::ResolveScope::files, protocol::ResolveScope::recentProjects}, {}},
                               bound(s, protocol::MessageType::resolveTarget, std::string("t2")));
    settle();
    EXPECT_EQ(replyTo("t2")["success"], true);

    // With one grant the files are searched, and the best is recorded for alias learning.
    bookmarks->saveBookmark(folder);
    c->desktop().resolveTarget({"budget", {protocol::ResolveScope::files, protocol::ResolveScope::openApps}, {}},
                               bound(s, protocol::MessageType::resolveTarget, std::string("t3")));
    settle();
    EXPECT_EQ(fileSource->queries.size(), 1u);
    const auto result = nlohmann::json::parse(replyTo("t3")["jsonPayload"].get<std::string>());
    EXPECT_EQ(result["candidates"][0]["name"], "Budget.xlsx");
    ASSERT_EQ(c->actionHistory().getHistory().size(), 1u);

    // A best candidate from the learned aliases is replied but not recorded again.
    protocol::ResolvedCandidate learned;
    learned.name = "Mail";
    learned.bundleId = "org.example.Mail";
    learned.scope = protocol::ResolveScope::openApps;
    learned.suggestedAction = "focus";
    aliases->addAlias("mail", learned);
    settle();
    c->desktop().resolveTarget({"mail", {protocol::ResolveScope::knownAliases}, {}},
                               bound(s, protocol::MessageType::resolveTarget, std::string("t4")));
    settle();
    const auto fromAlias = nlohmann::json::parse(replyTo("t4")["jsonPayload"].get<std::string>());
    ASSERT_EQ(fromAlias["candidates"].size(), 1u) << fromAlias.dump();
    EXPECT_EQ(c->actionHistory().getHistory().size(), 1u);
}

// The coordinator's own receiver answers "contextHints" from its sources: the action history
// seeds, the installed catalogue revalidates, the preparation runs as the scheduler's work.
TEST_F(CoordinatorScopedTest, ContextHintsComeFromTheCoordinatorsSources) {
    auto c = startSignedIn();
    auto& s = c->signalingService();
    const auto transport = *c->scoped().currentScopedFileTransport();
    protocol::ResolvedCandidate editor;
    editor.targetType = protocol::TargetType::app;
    editor.name = "Editor";
    editor.bundleId = "org.example.Editor";
    editor.appName = "Editor";
    auto gone = editor;
    gone.name = "Gone";
    gone.appName = "Gone";
    gone.bundleId = "org.example.Gone";
    c->actionHistory().addEntry("editor", editor, {true, "open"});
    c->actionHistory().addEntry("gone", gone, {true, "open"});
    coordinator::CoordinatorScoped::ContextHintSources sources;
    sources.installedApps = [] {
        return std::vector<protocol::InstalledAppEntry>{{"org.example.Editor", "Editor", {}, false, false, "notRunning", {}}};
    };
    c->scoped().setContextHintSources(std::move(sources));

    auto hints = request(files::NativeScopedFilesOperation::contextHints, "hints");
    hints.payload.hints = files::NativeContextHintsQuery{" ", {"actionHistory"}, {"desktop"}, 5};
    c->scoped().scopedFiles(hints, transport, bound(s, protocol::MessageType::scopedFileAccess, std::nullopt));
    settle();
    const auto answer = replyTo("hints");
    ASSERT_EQ(answer["success"], true) << answer.dump();
    std::map<std::string, nlohmann::json> rows;
    for (const auto& row : answer["contextHints"]) rows[row.value("appName", "")] = row;
    ASSERT_EQ(rows.size(), 2u) << answer.dump();
    EXPECT_EQ(rows["Editor"]["source"], "actionHistory");
    EXPECT_EQ(rows["Editor"]["available"], true);
    EXPECT_EQ(rows["Editor"]["bundleId"], "org.example.Editor");
    // No longer installed: unavailable, and its id is not repeated.
    EXPECT_EQ(rows["Gone"]["available"], false) << answer.dump();
    EXPECT_EQ(rows["Gone"]["unavailableReason"], "SAVED_APP_UNAVAILABLE");
    EXPECT_FALSE(rows["Gone"].contains("bundleId"));

    // The request's limit holds; desktop rows carry no file tickets.
    hints.requestId = "hints-one";
    hints.payload.hints->limit = 1;
    c->scoped().scopedFiles(hints, transport, bound(s, protocol::MessageType::scopedFileAccess, std::nullopt));
    settle();
    EXPECT_EQ(replyTo("hints-one")["contextHints"].size(), 1u) << replyTo("hints-one").dump();
    EXPECT_EQ(c->scoped().scopedFileRegistry()->size(), 0u);
}

// A desktop query answers installed applications by name and id only: no file ticket, path or
// clipboard item, and nothing registered. With one grant a scoped search runs even without Full
// Disk Access.
TEST_F(CoordinatorScopedTest, DesktopTargetsCarryNoFileReferenceAndAGrantAloneAllowsASearch) {
    auto c = startSignedIn();
    auto& s = c->signalingService();
    FakeDesktop desktop;
    TempDir dir;
    const fs::path file = dir.path() / "applications" / "org.example.Mail.desktop";
    writeText(file, "[Desktop Entry]\nName=Mail\n");
    desktop.entry("org.example.Mail.desktop", "Mail", "Mail").path = file;
    auto apps = std::make_shared<desktop::AppLauncherService>(
        desktop.platform, desktop::AppLauncherService::Settings{dir.path() / "cache", dir.path() / "system", {}});
    apps->warmup();
    c->desktop().setTargetResolver(std::make_shared<desktop::TargetResolverService>(desktop::TargetResolverService::Dependencies{
                             clock, nullptr, apps, fileSource, nullptr, nullptr,
                             [weak = std::weak_ptr(c)] { return weak.lock()->actionHistory().getHistory(); }, aliases}),
                         aliases);
    const auto transport = *c->scoped().currentScopedFileTransport();
    auto query = request(files::NativeScopedFilesOperation::desktopTargets, "desk");
    query.payload.desktop = files::NativeDesktopTargetsQuery{"mail", {"installedApps", "openApps"}, "open"};
    c->scoped().scopedFiles(query, transport, bound(s, protocol::MessageType::scopedFileAccess, std::nullopt));
    settle();
    const auto answer = replyTo("desk");
    ASSERT_EQ(answer["success"], true) << answer.dump();
    const auto text = answer.dump();
    EXPECT_NE(text.find("org.example.Mail.desktop"), std::string::npos) << text;
    for (const auto* key : {"\"fileId\"", "\"path\"", "\"url\"", "\"clipboardItemId\"", dir.path().c_str()})
        EXPECT_EQ(text.find(key), std::string::npos) << key << " in " << text;
    EXPECT_EQ(c->scoped().scopedFileRegistry()->size(), 0u);

    fda->granted = false;
    auto search = request(files::NativeScopedFilesOperation::search, "granted-search");
    search.payload.fileScope = grantedScope();
    files::NativeScopedFilesSearch words;
    words.query = "notes-q3";
    search.payload.search = words;
    c->scoped().scopedFiles(search, transport, bound(s, protocol::MessageType::scopedFileAccess, std::nullopt));
    settle();
    const auto found = replyTo("granted-search");
    EXPECT_EQ(found["success"], true) << found.dump();
    EXPECT_EQ(found["results"].size(), 1u) << found.dump();
}

// The same query resolved to the same best three times is learned as an alias on the third: the
// history handed to the learning already holds the resolve that was just recorded.
TEST_F(CoordinatorScopedTest, TheResolveJustRecordedCountsTowardsLearningAnAlias) {
    auto c = startSignedIn();
    auto& s = c->signalingService();
    const auto resolve = [&](const std::string& id) {
        c->desktop().resolveTarget({"Budget ", {protocol::ResolveScope::files}, {}},
                                   bound(s, protocol::MessageType::resolveTarget, id));
        settle();
        return nlohmann::json::parse(replyTo(id)["jsonPayload"].get<std::string>());
    };
    for (const auto* id : {"r1", "r2"}) {
        EXPECT_EQ(resolve(id)["candidates"][0]["name"], "Budget.xlsx");
        EXPECT_FALSE(aliases->peekAlias("budget")) << "learned after " << id;
    }
    EXPECT_EQ(resolve("r3")["candidates"][0]["name"], "Budget.xlsx");
    const auto learned = aliases->peekAlias("budget");
    ASSERT_TRUE(learned) << "the third resolve teaches the alias";
    EXPECT_EQ(learned->name, "Budget.xlsx");
    EXPECT_EQ(c->actionHistory().getHistory().size(), 3u);
}

// A viewer gets the icons whose hashes it lacks; one holding every current hash gets none.
TEST_F(CoordinatorScopedTest, IconsGoOnlyToAViewerThatLacksTheirHash) {
    auto c = startSignedIn();
    FakeDesktop desktop;
    TempDir dir;
    for (const auto& [id, colour] : {std::pair{std::string("org.example.Editor.desktop"), Qt::red},
                                     std::pair{std::string("org.example.Mail.desktop"), Qt::blue}}) {
        const fs::path file = dir.path() / "applications" / id;
        writeText(file, "[Desktop Entry]\nName=" + id + "\n");
        const fs::path icon = dir.path() / "icons" / (id + ".png");
        fs::create_directories(icon.parent_path());
        QImage image(32, 32, QImage::Format_ARGB32);
        image.fill(colour);
        ASSERT_TRUE(image.save(QString::fromStdString(icon.string()), "PNG"));
        desktop.entries.icons[id] = icon;
        desktop.entry(id, id, id).path = file;
    }
    auto apps = std::make_shared<desktop::AppLauncherService>(
        desktop.platform, desktop::AppLauncherService::Settings{dir.path() / "cache", dir.path() / "system", {}});
    apps->warmup();
    c->desktop().setAppLauncherService(apps);
    c->desktop().installedApps(bound(*c, protocol::MessageType::getInstalledApps, std::string("apps")));
    const auto listed = replyTo("apps");
    std::map<std::string, std::string> held;
    for (const auto& app : listed["apps"]) held[app.value("bundleId", "")] = app.value("iconHash", "");
    ASSERT_EQ(held.size(), 2u) << listed.dump();

    const auto icons = [&](const std::map<std::string, std::string>& known, const std::string& id) {
        c->desktop().appIcons({known}, bound(*c, protocol::MessageType::getAppIcons, id));
        scheduler.runPending();
        const auto reply = replyTo(id);
        std::vector<std::string> ids;
        for (const auto& icon : reply["icons"]) ids.push_back(icon.value("bundleId", ""));
        return ids;
    };
    EXPECT_EQ(icons({}, "none-held").size(), 2u);
    EXPECT_EQ(icons({{"org.example.Editor.desktop", held["org.example.Editor.desktop"]}}, "one-held"),
              std::vector<std::string>{"org.example.Mail.desktop"});
    EXPECT_TRUE(icons(held, "all-held").empty());
    EXPECT_TRUE(logs.contains("[Coordinator] Emitting APP_ICONS_UPDATED — 0 delta icons"));
}

TEST_F(CoordinatorScopedTest, InstalledAppsAndIconsWithoutACatalogueAreEmpty) {
    auto c = startSignedIn();
    c->desktop().installedApps(bound(*c, protocol::MessageType::getInstalledApps, std::string("apps")));
    EXPECT_EQ(replyTo("apps")["apps"], nlohmann::json::array());
    c->desktop().appIcons({{{"org.example.Mail", "abc"}}},
                          bound(*c, protocol::MessageType::getAppIcons, std::string("icons")));
    scheduler.runPending();
    EXPECT_EQ(replyTo("icons")["icons"], nlohmann::json::array());
}

TEST_F(CoordinatorScopedTest, LaunchAppTakesOnlyAnInstalledIdAsItIs) {
    auto c = startSignedIn();
    FakeDesktop desktop;
    TempDir caches;
    c->desktop().setAppLauncherService(std::make_shared<desktop::AppLauncherService>(
        desktop.platform, desktop::AppLauncherService::Settings{caches.path(), caches.path() / "system", {}}));
    c->desktop().launchApp({"../../bin/sh"}, bound(*c, protocol::MessageType::launchApp, std::string("launch")), false);
    scheduler.runPending();
    EXPECT_EQ(replyTo("launch"), (nlohmann::json{{"success", false},
                                                 {"command", "LAUNCH_APP"},
                                                 {"error", "App '../../bin/sh' not found in any Applications directory"}}));
    EXPECT_TRUE(desktop.entries.launched.empty());
}

}  // namespace
}  // namespace vantorel::testing
