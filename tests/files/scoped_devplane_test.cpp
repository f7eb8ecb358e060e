// Scoped-file requests end to end: the real signalling connection and routing against devplane with
// the strict decoder in the routing table, a handler that runs the receiver and answers through the
// request that arrived.
// Requests are injected as the control plane's envelopes; replies are found by request id in what
// devplane received.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "core/clock.h"
#include "core/iso8601.h"
#include "core/scheduler.h"
#include "files/grants/bookmark_manager.h"
#include "files/grants/native_folder_catalog.h"
#include "files/grants/native_folder_scope.h"
#include "files/scoped/native_scoped_file_receiver.h"
#include "files/search/file_launcher_service.h"
#include "files_test_support.h"
#include "signaling/recording_handlers.h"
#include "signaling/signaling_service.h"
#include "support/devplane_agent.h"
#include "support/devplane_suite.h"
#include "support/event_loop.h"

namespace vantorel::testing {
namespace {

constexpr char kProject[] = "demo-scoped-files";

class ScopedFilesDevplane : public DevplaneSuite<kProject> {
protected:
    void SetUp() override {
        ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
        owner = devplane->signIn();
        ASSERT_FALSE(owner.idToken.isEmpty()) << devplane->output().toStdString();
        const auto configuration =
            devplaneAgentConfig(*devplane, kProject, (devplane->webURL() + "/app/start").toStdString());
        service = devplaneSignalingService(configuration, scheduler, clock, "scoped-files-host", "SCOPED-DEVICE-1",
                                           owner.uid.toStdString());
        signaling::InboundDecoders decoders;
        decoders.scopedFiles = [](std::string_view frame, const std::string& sessionId,
                                  std::string_view protocolVersion,
                                  std::int64_t nowMillis) -> std::optional<files::NativeScopedFilesRequest> {
            auto request = files::NativeScopedFilesRequest::decode(frame, sessionId, protocolVersion, nowMillis);
            if (!request) return std::nullopt;
            return std::move(*request);
        };
        authority = std::make_unique<signaling::ConnectionAuthority>(*service);
        router = std::make_unique<signaling::SignalingRouter>(*service, *authority);
        RecordingHandlers::install(delegate, *router, *authority, decoders);
        service->setFirebaseToken(owner.idToken.toStdString());

        folder = tree.folder("granted");
        tree.file("granted/Quarterly-report.txt", "scoped bytes over the wire");
        manager->saveBookmark(folder);

        files::NativeScopedFileReceiver::IO io;
        io.currentTransport = [this]() -> std::optional<files::NativeScopedFileTransportContext> {
            const auto context = service->readContext();
            if (!service->isConnected() || !context.uid || !context.sessionId) return std::nullopt;
            return files::NativeScopedFileTransportContext{context.attempt, *context.uid, *context.sessionId};
        };
        io.folderContext = [this] { return manager->folderGrantContext(); };
        io.canSearch = [] { return true; };
        io.send = [this](const files::NativeScopedFilesResponse& response, const std::string& requestId,
                         const files::NativeScopedFileTransportContext& arrivedOn) {
            // The last request that arrived came on the connection this one did, unless that one is gone.
            auto request =
                arrived ? arrived->alongside(protocol::MessageType::scopedFileAccess, requestId) : std::nullopt;
            if (request && request->context().attempt == arrivedOn.attempt)
                request->answer(protocol::MessageType::actionResult, response);
        };
        io.makeLauncher = [this](std::shared_ptr<files::NativeFolderScope> scope) {
            return std::make_unique<files::FileLauncherService>(
                files::FileLauncherService::Platform{scheduler, manager, nullptr, nullptr, nullptr, nullptr,
                                                     tree.path(), {}},
                std::move(scope));
        };
        receiver = std::make_unique<files::NativeScopedFileReceiver>(
            scheduler, std::move(io), std::make_shared<files::NativeScopedFileRegistry>(clock));
        delegate->onScopedFiles = [this](const files::NativeScopedFilesRequest& request,
                                         const files::NativeScopedFileTransportContext& transport,
                                         const signaling::Request& r) {
            arrived = r;
            tasks.push_back(receiver->handle(request, transport));
        };
    }
    void TearDown() override {
        router.reset();
        authority.reset();
        service.reset();
        devplane->dropSignaling();
    }

    bool connect() {
        service->connect(std::nullopt);
        return waitUntil([&] { return service->isConnected() && service->sessionId(); }, 10000);
    }
    std::string scopeJson() {
        auto catalog = files::NativeFolderCatalog::build(*manager->folderGrantContext());
        EXPECT_TRUE(catalog);
        const auto& item = (*catalog)->result().folders->front();
        const std::vector<files::NativeFolderGrantSelection> folders{{item.id, item.revision}};
        fingerprint = files::NativeFileScope::digest(folders);
        return R"({"version":1,"fingerprint":")" + fingerprint + R"(","folders":[{"id":")" + item.id +
               R"(","revision":")" + item.revision + R"("}]})";
    }
    void inject(const std::string& requestId, const std::string& payload, const std::string& extra = "") {
        const auto frame = std::string(R"({"type":"SCOPED_FILE_ACCESS","sourceRole":"server","sessionId":")") +
                           *service->sessionId() + R"(","protocolVersion":"0.1.0","timestamp":")" +
                           *core::formatIso8601Millis(clock.wallMillis()) + R"(","requestId":")" + requestId +
                           R"(","payload":)" + payload + extra + "}";
        ASSERT_EQ(devplane->injectSignaling(QByteArray::fromStdString(frame)).status, 204);
    }
    std::optional<QJsonObject> replyTo(const std::string& requestId) {
        const auto answer = devplane->signalingReceived();
        for (const auto& m : QJsonDocument::fromJson(answer.body).object()["messages"].toArray()) {
            const auto message = QJsonDocument::fromJson(m.toString().toUtf8()).object();
            if (message["type"] == "ACTION_RESULT" && message["requestId"] == QString::fromStdString(requestId))
                return message["payload"].toObject();
        }
        return std::nullopt;
    }
    std::optional<QJsonObject> awaitReply(const std::string& requestId) {
        std::optional<QJsonObject> found;
        waitUntil([&] { return (found = replyTo(requestId)).has_value(); }, 10000);
        return found;
    }

    core::SystemClock clock;
    core::QtScheduler scheduler{clock};
    DevplaneSignIn owner;
    TempTree tree;
    fs::path folder;
    std::shared_ptr<MemoryBookmarkPreferences> preferences = std::make_shared<MemoryBookmarkPreferences>();
    std::shared_ptr<files::BookmarkManager> manager = std::make_shared<files::BookmarkManager>(
        preferences, files::NativeFolderGrantJournal::provider(tree.path() / "grants"));
    std::shared_ptr<RecordingHandlers> delegate = std::make_shared<RecordingHandlers>();
    std::unique_ptr<signaling::SignalingService> service;
    std::unique_ptr<signaling::ConnectionAuthority> authority;
    std::unique_ptr<signaling::SignalingRouter> router;
    std::optional<signaling::Request> arrived;
    std::unique_ptr<files::NativeScopedFileReceiver> receiver;
    std::vector<QCoro::Task<>> tasks;
    std::string fingerprint;
};

TEST_F(ScopedFilesDevplane, SearchThenChunkOverTheConnectionAndTicketsEndWithIt) {
    ASSERT_TRUE(connect()) << devplane->output().toStdString();

    inject("caps-1", R"({"version":1,"operation":"capabilities"})");
    const auto capabilities = awaitReply("caps-1");
    ASSERT_TRUE(capabilities);
    EXPECT_TRUE((*capabilities)["success"].toBool());
    EXPECT_EQ((*capabilities)["capabilities"].toObject()["maxResults"].toInt(), 25);

    // An eighth envelope key: dropped without a reply.
    inject("extra-1", R"({"version":1,"operation":"capabilities"})", R"(,"extra":true)");

    const auto scope = scopeJson();
    inject("search-1", R"({"version":1,"operation":"search","connectionId":"browser-1","fileScope":)" + scope +
                           R"(,"search":{"query":"quarterly"}})");
    const auto found = awaitReply("search-1");
    ASSERT_TRUE(found);
    ASSERT_TRUE((*found)["success"].toBool()) << (*found)["error"].toString().toStdString();
    const auto results = (*found)["results"].toArray();
    ASSERT_EQ(results.size(), 1);
    const auto fileId = results.at(0).toObject()["fileId"].toString().toStdString();

    const auto chunk = R"({"version":1,"operation":"chunk","connectionId":"browser-1","fileScope":)" + scope +
                       R"(,"fileId":")" + fileId + R"(","offset":0,"limit":65536})";
    inject("chunk-1", chunk);
    const auto bytes = awaitReply("chunk-1");
    ASSERT_TRUE(bytes);
    ASSERT_TRUE((*bytes)["success"].toBool()) << (*bytes)["error"].toString().toStdString();
    EXPECT_EQ(QByteArray::fromBase64((*bytes)["dataBase64"].toString().toUtf8()).toStdString(),
              "scoped bytes over the wire");
    EXPECT_FALSE(replyTo("extra-1"));

    // A new connection: the ticket of the old one has expired.
    ASSERT_EQ(devplane->dropSignaling().status, 204);
    ASSERT_TRUE(waitUntil([&] { return !service->isConnected(); }, 10000));
    ASSERT_TRUE(connect()) << devplane->output().toStdString();
    inject("chunk-2", chunk);
    const auto expired = awaitReply("chunk-2");
    ASSERT_TRUE(expired);
    EXPECT_FALSE((*expired)["success"].toBool());
    EXPECT_EQ((*expired)["error"].toString(), "FILE_REFERENCE_EXPIRED");
    EXPECT_EQ((*expired)["scopeFingerprint"].toString().toStdString(), fingerprint);
}

}  // namespace
}  // namespace vantorel::testing
