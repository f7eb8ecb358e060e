// Every request whose answer follows a wait, in one table, against three things that can happen
// during the wait: nothing (the answer comes on the connection the request came on), a reconnect
// (nothing reaches the new connection) and a sign-out followed by another account's sign-in
// (nothing reaches that account). On fakes and virtual time, with real granted folders.
#include <QImage>

#include "../files/files_test_support.h"
#include "coordinator_fixture.h"
#include "desktop/alias_service.h"
#include "desktop/app_launcher_service.h"
#include "desktop/target_resolver_service.h"
#include "desktop/target_sources.h"
#include "desktop_pieces.h"
#include "files/grants/bookmark_manager.h"
#include "files/grants/native_folder_catalog.h"
#include "files/grants/native_folder_grant_journal.h"
#include "files/scoped/native_scoped_file_receiver.h"
#include "files/search/file_launcher_service.h"
#include "listed_applications.h"
#include "platform/fake/fake_desktop_entries.h"
#include "platform/fake/fake_file_index.h"
#include "platform/fake/fake_file_manager.h"
#include "platform/fake/fake_file_opener.h"
#include "platform/fake/fake_window_system.h"
#include "platform/window_elements.h"
#include "state/power_fakes.h"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBoundEditorId = "org.example.Editor.desktop";
constexpr std::int32_t kBoundEditorPid = 300;
constexpr const char* kMailId = "org.example.Mail.desktop";

// A file search that answers one hit a little later.
struct SlowFileSource final : desktop::FileSearchSource {
    explicit SlowFileSource(core::Scheduler& scheduler) : scheduler(scheduler) {}
    QCoro::Task<std::vector<desktop::FileSearchHit>> searchFilesLightweight(std::string, int, double) override {
        co_await core::delay(scheduler, 50ms);
        co_return std::vector<desktop::FileSearchHit>{{"/granted/Docs/Budget.xlsx", 0.9}};
    }
    std::string getOrRegisterFileId(const std::filesystem::path&) override { return "file-1"; }
    core::Scheduler& scheduler;
};

// Brings an application forward a little later, then delivers its preview.
struct SlowPresenter final : chat::ChatPresenter {
    explicit SlowPresenter(core::Scheduler& scheduler) : scheduler(scheduler) {}
    QCoro::Task<void> app(chat::ChatAppTarget, bool, Check check, Deliver deliver) override {
        check();
        co_await core::delay(scheduler, 100ms);
        deliver(chat::ChatPreviewImage{"AAAA", "image/jpeg", 2, 3});
    }
    QCoro::Task<void> document(chat::ChatDocumentTarget, bool, files::NativeScopedFileTransportContext, Check check,
                               Deliver) override {
        check();
        throw chat::ChatActionError(chat::ChatActionFailure::unavailable);
        co_return;
    }
    core::Scheduler& scheduler;
};

// The viewer's "data-transfer" channel, open and always drained.
struct OpenChannel final : media::DataChannel {
    std::string label() const override { return "data-transfer"; }
    bool ordered() const override { return true; }
    media::DataChannelState state() const override { return media::DataChannelState::open; }
    void setObserver(media::DataChannelObserver*) override {}
    bool send(const std::string&, bool) override { return true; }
};

struct BoundAnswersTest : CoordinatorFixture {
    BoundAnswersTest() {
        power.scheduler = &scheduler;
        power.keepAwake = keepAwake;
        power.controller = controller;
        power.recovery = recovery;
        power.dim = dim;
        folder = tree.folder("Docs");
        notes = tree.file("Docs/notes-q3.txt", "quarter three");
        bookmarks->saveBookmark(folder);
        index->add(notes.string(), clock.wallMillis(), clock.wallMillis(), clock.wallMillis());
        opener->handlers["txt"] = kBoundEditorId;
        // The editor runs with a window; the mail application is installed and not running.
        for (const auto& [id, name] : {std::pair{std::string(kBoundEditorId), "Editor"}, std::pair{std::string(kMailId), "Mail"}}) {
            const auto file = entriesFolder.path() / "apps" / id;
            writeText(file, std::string("[Desktop Entry]\nName=") + name + "\n");
            platform::DesktopEntry e;
            e.id = id;
            e.name = name;
            e.path = file;
            entries.list.push_back(e);
        }
        applications.add(kBoundEditorPid, "Editor", platform::ActivationPolicy::regular, kBoundEditorId);
        windows.add(notesWindow(kBoundEditorPid));
        screen->granted = true;
        peer->transferChannel = std::make_shared<OpenChannel>();
    }

    // A coordinator with every service plugged in, signed in as owner-1 on session-1.
    std::shared_ptr<coordinator::AgentCoordinator> begin() {
        sockets.made.clear();
        google->storeCredentials(account::AuthProvider::google, "owner-1", "owner@example.com");
        launcher = std::make_shared<files::FileLauncherService>(files::FileLauncherService::Platform{
            scheduler, bookmarks, index, opener, fileManager, fda, tree.path() / "home", {}});
        auto c = build();
        c->setFileServices(bookmarks, launcher);
        c->desktop().setFileViewer(fileManager);
        const desktop::DesktopPlatform desktop{scheduler, windows, applications, elements, entries, displayList};
        c->desktop().setFocusPlatform(desktop);
        c->desktop().setAppLauncherService(std::make_shared<desktop::AppLauncherService>(
            desktop, desktop::AppLauncherService::Settings{entriesFolder.path(), entriesFolder.path() / "system", {}}));
        aliases = std::make_shared<desktop::AliasService>(scheduler, clock, tree.folder("home"));
        c->desktop().setTargetResolver(std::make_shared<desktop::TargetResolverService>(desktop::TargetResolverService::Dependencies{
                                 clock, nullptr, nullptr, std::make_shared<SlowFileSource>(scheduler), nullptr,
                                 nullptr, [weak = std::weak_ptr(c)] { return weak.lock()->actionHistory().getHistory(); },
                                 aliases}),
                             aliases);
        c->scoped().setScopedLauncherFactory([this](std::shared_ptr<files::NativeFolderScope> scope) {
            return std::make_unique<files::FileLauncherService>(
                files::FileLauncherService::Platform{scheduler, bookmarks, index, opener, fileManager, fda,
                                                     tree.path() / "home", files::NativeScopedDirectoryScan::walk(clock)},
                std::move(scope));
        });
        c->power().setLockScreen([this](std::string) -> QCoro::Task<coordinator::CoordinatorPower::LockResult> {
            const auto asked = clock.wallMillis();
            co_await core::delay(scheduler, 200ms);
            co_return coordinator::CoordinatorPower::LockResult{true, asked, clock.wallMillis(), std::nullopt, 0};
        });
        c->capture().setScreenshotCapture({[](bool, std::optional<uint32_t>, media::CaptureFormat) {
                                     return std::optional<media::DisplayCaptureResult>(smallDisplayCapture());
                                 },
                                 [this](bool, std::optional<uint32_t>, media::CaptureFormat, std::optional<std::int64_t>,
                                        bool) { return slowCapture(); }});
        c->scoped().setChatPresenter(std::make_shared<SlowPresenter>(scheduler));
        // The fake socket answers no pings; the waits outlast the watchdog.
        c->signalingService().setWatchdogTiming(std::chrono::hours(24), std::chrono::hours(24));
        socket = &connectAs(*c, "owner-1", "session-1");
        return c;
    }
    QCoro::Task<std::optional<media::DisplayCaptureResult>> slowCapture() {
        co_await core::delay(scheduler, 100ms);
        co_return smallDisplayCapture();
    }
    FakeSignalingSocket& connectAs(coordinator::AgentCoordinator& c, const std::string& uid,
                                   const std::string& sessionId) {
        c.signalingService().setUid(uid);
        c.signalingService().setFirebaseToken("id-token");
        c.signalingService().connect(std::nullopt);
        scheduler.runPending();
        proofs->complete(proofs->requests.size() - 1, kProof);
        auto& s = sockets.last();
        s.deliver(signaling::socket_event::Connected{});
        sessionCreated(s, sessionId);
        return s;
    }
    std::size_t framesFor(const std::string& requestId) const {
        std::size_t n = 0;
        for (const auto& j : sent())
            if (j.value("requestId", "") == requestId) ++n;
        return n;
    }
    files::NativeScopedFilesRequest scopedSearch(const std::string& id) {
        files::NativeScopedFilesRequest r;
        r.requestId = id;
        r.payload.operation = files::NativeScopedFilesOperation::search;
        r.payload.connectionId = "client-1";
        auto catalog = files::NativeFolderCatalog::build(bookmarks->folderGrantContext().value()).value();
        files::NativeFileScope scope;
        for (const auto& item : catalog->result().folders.value()) scope.folders.push_back({item.id, item.revision});
        scope.fingerprint = files::NativeFileScope::digest(scope.folders);
        r.payload.fileScope = scope;
        files::NativeScopedFilesSearch words;
        words.query = "notes-q3";
        r.payload.search = words;
        return r;
    }

    std::shared_ptr<state::fakes::FakeKeepAwake> keepAwake = std::make_shared<state::fakes::FakeKeepAwake>();
    std::shared_ptr<state::fakes::FakeController> controller = std::make_shared<state::fakes::FakeController>();
    std::shared_ptr<state::fakes::FakeRecovery> recovery = std::make_shared<state::fakes::FakeRecovery>();
    std::shared_ptr<state::fakes::FakeDim> dim = std::make_shared<state::fakes::FakeDim>();
    TempTree tree;
    TempDir entriesFolder;
    fs::path folder, notes;
    std::shared_ptr<MemoryBookmarkPreferences> preferences = std::make_shared<MemoryBookmarkPreferences>();
    std::shared_ptr<files::BookmarkManager> bookmarks = std::make_shared<files::BookmarkManager>(
        preferences, files::NativeFolderGrantJournal::provider(tree.path() / "grants"));
    std::shared_ptr<platform::FakeFileIndex> index = std::make_shared<platform::FakeFileIndex>(scheduler);
    std::shared_ptr<platform::FakeFileOpener> opener = std::make_shared<platform::FakeFileOpener>();
    std::shared_ptr<platform::FakeFileManager> fileManager = std::make_shared<platform::FakeFileManager>(scheduler);
    std::shared_ptr<files::FileLauncherService> launcher;
    std::shared_ptr<desktop::AliasService> aliases;
    platform::FakeWindowSystem windows;
    ListedApplications applications;
    platform::ClientWindowElements elements{windows};
    platform::FakeDesktopEntries entries;
    FakeSignalingSocket* socket = nullptr;
};

TEST_F(BoundAnswersTest, AnAnswerAfterAWaitGoesOnlyToTheConnectionItsRequestCameOn) {
    using C = coordinator::AgentCoordinator;
    struct Row {
        const char* type;
        std::function<void(C& c, const std::string& id)> ask;
        // Lets the wait end (a launch answered); none: the wait ends by itself.
        std::function<void()> release = {};
        // A dropped answer says so in the log (the scoped files and chat executors stop earlier).
        bool logsDrop = true;
    };
    const auto fileId = [&] { return launcher->registerFile(notes); };
    const auto readData = [&](C& c, const std::string& id, std::string file) {
        protocol::ReadFileDataPayload p;
        p.fileId = std::move(file);
        p.requestId = "transfer-" + id;
        c.capture().readFileData(p, bound(c, protocol::MessageType::readFileData, id));
    };
    const std::vector<Row> rows{
        {"SEARCH_FILES",
         [&](C& c, auto& id) {
             protocol::SearchFilesPayload p;
             p.query = "notes-q3";
             c.files().searchFiles(p, bound(c, protocol::MessageType::searchFiles, id));
         }},
        {"OPEN_FILE",
         [&](C& c, auto& id) { c.files().openFile({fileId()}, bound(c, protocol::MessageType::openFile, id)); },
         [&] { opener->answer(); }},
        {"REVEAL_FILE",
         [&](C& c, auto& id) { c.files().revealFile({fileId()}, bound(c, protocol::MessageType::revealFile, id)); }},
        {"LAUNCH_APP",
         [&](C& c, auto& id) {
             c.desktop().launchApp({kMailId}, bound(c, protocol::MessageType::launchApp, id), false);
         }},
        {"RESOLVE_TARGET",
         [&](C& c, auto& id) {
             c.desktop().resolveTarget({"Budget", {protocol::ResolveScope::files}, {}},
                                       bound(c, protocol::MessageType::resolveTarget, id));
         }},
        {"GET_APP_ICONS",
         [&](C& c, auto& id) { c.desktop().appIcons({{}}, bound(c, protocol::MessageType::getAppIcons, id)); }},
        {"GET_AUTHORIZED_FOLDERS",
         [&](C& c, auto& id) {
             c.files().authorizedFolders(bound(c, protocol::MessageType::getAuthorizedFolders, id));
         }},
        {"READ_FILE_METADATA",
         [&](C& c, auto& id) {
             c.files().readFileMetadata({fileId()}, bound(c, protocol::MessageType::readFileMetadata, id));
         }},
        {"READ_FILE_CHUNK",
         [&](C& c, auto& id) {
             c.files().readFileChunk({fileId(), 0, 64, {}}, bound(c, protocol::MessageType::readFileChunk, id));
         }},
        {"LOCK_SCREEN", [&](C& c, auto& id) { c.power().lockScreen(bound(c, protocol::MessageType::lockScreen, id)); }},
        {"KEEP_AWAKE_SET",
         [&](C& c, auto& id) {
             protocol::KeepAwakeSetPayload p;
             p.durationMinutes = 10;
             c.power().keepAwakeSet(p, bound(c, protocol::MessageType::keepAwakeSet, id));
         }},
        {"KEEP_AWAKE_STOP",
         [&](C& c, auto& id) { c.power().keepAwakeStop(bound(c, protocol::MessageType::keepAwakeStop, id)); }},
        {"CHAT_ACTION",
         [&](C& c, auto& id) {
             chat::ChatActionRequest r;
             r.requestId = id;
             r.ownerId = "owner-1";
             r.deviceId = "device-1";
             r.sessionId = "session-1";
             r.deadlineMillis = clock.wallMillis() + 20'000;
             r.operationId = "operation-" + id;
             r.name = "Show Editor";
             r.action.value = chat::ChatPresentApp{{kBoundEditorId, std::nullopt, std::nullopt}, false};
             c.scoped().chatAction(r, bound(c, protocol::MessageType::chatAction, std::nullopt));
         },
         {},
         false},
        {"SCREENSHOT",
         [&](C& c, auto& id) { c.capture().websocketScreenshot(bound(c, protocol::MessageType::screenshot, id)); }},
        {"SCREENSHOT_READ",
         [&](C& c, auto& id) { c.capture().screenshotRead(bound(c, protocol::MessageType::screenshotRead, id)); }},
        {"OPEN_APP_AND_CAPTURE",
         [&](C& c, auto& id) {
             applications.front = kBoundEditorPid;
             protocol::OpenAppAndCapturePayload p;
             p.appBundleId = kBoundEditorId;
             p.captureMode = "screen";
             p.timeoutMs = 1000;
             p.delayAfterVisibleMs = 0;
             c.capture().openAppAndCapture(p, bound(c, protocol::MessageType::openAppAndCapture, id));
         }},
        {"OPEN_FILE_AND_CAPTURE",
         [&](C& c, auto& id) {
             c.capture().openFileAndCapture({fileId(), "screen", 0, 500},
                                            bound(c, protocol::MessageType::openFileAndCapture, id));
         },
         [&] { opener->answer(); }},
        {"REVEAL_FILE_AND_CAPTURE",
         [&](C& c, auto& id) {
             c.capture().revealFileAndCapture({fileId(), "screen", 0, 500},
                                              bound(c, protocol::MessageType::revealFileAndCapture, id));
         }},
        {"FOCUS_WINDOW",
         [&](C& c, auto& id) {
             // The window is on the second display: the stream moves there and pauses first.
             capture.startCapture(1);
             scheduler.runPending();
             c.desktop().focusWindow({"7", std::nullopt, std::nullopt, std::nullopt},
                                     bound(c, protocol::MessageType::focusWindow, id), false);
         }},
        {"FOCUS_APP",
         [&](C& c, auto& id) {
             // The activation is not seen at once: the focus waits for it.
             applications.front.reset();
             applications.follows = false;
             c.desktop().focusApp({"Editor"}, bound(c, protocol::MessageType::focusApp, id), false);
         }},
        {"SCOPED_FILE_ACCESS",
         [&](C& c, auto& id) {
             c.scoped().scopedFiles(scopedSearch(id), *c.scoped().currentScopedFileTransport(),
                                    bound(c, protocol::MessageType::scopedFileAccess, std::nullopt));
         },
         {},
         false},
        {"READ_FILE_DATA (FILE_TRANSFER_START)", [&](C& c, auto& id) { readData(c, id, fileId()); }},
        {"READ_FILE_DATA (FILE_TRANSFER_ERROR)", [&](C& c, auto& id) { readData(c, id, "expired"); }},
    };

    enum class During { nothing, reconnect, otherAccount };
    for (const auto& row : rows) {
        for (const During during : {During::nothing, During::reconnect, During::otherAccount}) {
            const std::string id = std::string(row.type) + "/" + std::to_string(static_cast<int>(during));
            SCOPED_TRACE(id);
            auto c = begin();
            logs.clear();
            row.ask(*c, id);
            const std::size_t before = framesFor(id);
            if (during == During::reconnect) {
                // The same session id again: only the connection attempt tells them apart.
                socket->deliver(signaling::socket_event::Disconnected{"gone", 1006});
                scheduler.runPending();
                socket = &connectAs(*c, "owner-1", "session-1");
            } else if (during == During::otherAccount) {
                c->account().signOut();
                scheduler.runPending();
                google->storeCredentials(account::AuthProvider::google, "owner-2", "other@example.com");
                socket = &connectAs(*c, "owner-2", "session-2");
            }
            if (row.release) row.release();
            for (int i = 0; i < 300; ++i) scheduler.advance(50ms);

            const std::string dropped =
                "[Coordinator] " + std::string(row.type).substr(0, std::string(row.type).find(' ')) +
                " answer dropped: the connection changed";
            if (during == During::nothing) {
                EXPECT_GT(framesFor(id), before) << "answered after its wait, on its own connection";
                EXPECT_FALSE(logs.contains(dropped));
            } else {
                EXPECT_EQ(framesFor(id), before) << "nothing after the connection changed";
                if (row.logsDrop) {
                    EXPECT_TRUE(logs.contains(dropped));
                }
            }
            if (std::string(row.type) == "RESOLVE_TARGET") {
                // A dropped answer records nothing and teaches nothing.
                EXPECT_EQ(c->actionHistory().getHistory().size(), during == During::nothing ? 1u : 0u);
            }
            c.reset();
            scheduler.runPending();
        }
    }
}

}  // namespace
}  // namespace vantorel::testing
