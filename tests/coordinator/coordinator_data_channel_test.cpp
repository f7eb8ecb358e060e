// The coordinator's data-channel side on a fake "data-transfer" channel and virtual time: file
// transfers from real granted folders (frame layout, limits, refusals, the one slot, files that
// change while read, stalls and cancellation) and screenshots (frames, the WebSocket fallback, the
// strict read and the retrying capture).
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>
#include <fstream>

#include "../files/files_test_support.h"
#include "coordinator/data_channel_frame.h"
#include "coordinator_fixture.h"
#include "core/digest.h"
#include "files/grants/bookmark_manager.h"
#include "files/grants/native_folder_grant_journal.h"
#include "files/search/file_launcher_service.h"
#include "platform/fake/fake_file_index.h"
#include "platform/fake/fake_file_manager.h"
#include "platform/fake/fake_file_opener.h"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

struct Frame {
    int type = 0;
    bool last = false;
    int index = 0;
    int total = 0;
    std::uint32_t tag = 0;
    std::size_t payloadBytes = 0;
};

Frame parse(const std::string& bytes) {
    const auto u = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes.at(at))); };
    Frame f;
    f.type = static_cast<int>(u(0));
    f.last = u(1) == 1;
    f.index = static_cast<int>((u(2) << 8) | u(3));
    f.total = static_cast<int>((u(4) << 8) | u(5));
    f.tag = (u(6) << 24) | (u(7) << 16) | (u(8) << 8) | u(9);
    EXPECT_EQ(u(10), 0u);
    EXPECT_EQ(u(11), 0u);
    f.payloadBytes = bytes.size() - coordinator::DataChannelFrame::kHeaderBytes;
    return f;
}

// The viewer's "data-transfer" channel: records each frame's header and payload. It can refuse to
// drain (the back-pressure wait then reports the stall, as the real one does after its limit) and
// run a hook after each frame.
class FakeTransferChannel final : public media::DataChannel {
public:
    std::string label() const override { return "data-transfer"; }
    bool ordered() const override { return true; }
    media::DataChannelState state() const override { return state_; }
    void setObserver(media::DataChannelObserver*) override {}
    bool send(const std::string& bytes, bool binary) override {
        EXPECT_TRUE(binary);
        frames.push_back(parse(bytes));
        if (keepPayload) payload.append(bytes, coordinator::DataChannelFrame::kHeaderBytes);
        if (drainsAfterFrames && frames.size() >= *drainsAfterFrames) stalled = true;
        if (afterFrame) afterFrame(frames.size());
        return true;
    }
    std::uint64_t bufferedAmount() const override { return stalled ? 2'000'000 : 0; }
    bool waitForBufferedAmountLow(std::uint64_t threshold, std::chrono::milliseconds limit) override {
        waits.emplace_back(threshold, limit);
        return !stalled && state_ == media::DataChannelState::open;
    }

    media::DataChannelState state_ = media::DataChannelState::open;
    bool stalled = false;
    std::optional<std::size_t> drainsAfterFrames;  // stops draining once this many frames went
    bool keepPayload = true;
    std::function<void(std::size_t sent)> afterFrame;
    std::vector<Frame> frames;
    std::string payload;
    std::vector<std::pair<std::uint64_t, std::chrono::milliseconds>> waits;
};

struct DataChannelTest : CoordinatorFixture {
    DataChannelTest() {
        folder = tree.folder("Docs");
        outside = tree.file("Elsewhere/report.bin", "not granted");
        peer->transferChannel = channel;
    }

    std::shared_ptr<coordinator::AgentCoordinator> start() {
        google->storeCredentials(account::AuthProvider::google, "owner-1", "owner@example.com");
        bookmarks->saveBookmark(folder);
        launcher = std::make_shared<files::FileLauncherService>(files::FileLauncherService::Platform{
            scheduler, bookmarks, index, opener, fileManager, fda, tree.path() / "home", {}});
        auto c = build();
        c->setFileServices(bookmarks, launcher);
        c->capture().setScreenshotCapture({[this](bool, std::optional<uint32_t>, media::CaptureFormat f) {
                                     formats.push_back(f.quality);
                                     if (duringCapture) duringCapture();
                                     return nextCapture;
                                 },
                                 [this](bool, std::optional<uint32_t>, media::CaptureFormat f,
                                        std::optional<std::int64_t> maxDimension, bool) {
                                     formats.push_back(f.quality);
                                     maxDimensions.push_back(maxDimension);
                                     return asyncCapture();
                                 }});
        socket = &connectSocket(*c);
        sessionCreated(*socket);
        return c;
    }
    QCoro::Task<std::optional<media::DisplayCaptureResult>> asyncCapture() {
        co_await core::delay(scheduler, 100ms);
        if (asyncResults.empty()) co_return nextCapture;
        auto next = asyncResults.front();
        asyncResults.erase(asyncResults.begin());
        co_return next;
    }
    static media::DisplayCaptureResult picture(std::size_t bytes, int width, int height) {
        media::DisplayCaptureResult r;
        r.data = QByteArray(static_cast<qsizetype>(bytes), 'j');
        r.mimeType = "image/jpeg";
        r.cgImage.image = QImage(width, height, QImage::Format_RGB32);
        r.cgImage.image.fill(Qt::darkCyan);
        return r;
    }

    std::string fileOf(std::size_t bytes, const std::string& name = "data.bin") {
        std::string content(bytes, '\0');
        for (std::size_t i = 0; i < bytes; ++i) content[i] = static_cast<char>('a' + (i * 7) % 23);
        return launcher->getOrRegisterFileId(tree.file("Docs/" + name, content));
    }
    void readFile(coordinator::AgentCoordinator& c, const std::string& fileId, const std::string& transferId,
                  const signaling::RequestId& envelope) {
        protocol::ReadFileDataPayload p;
        p.fileId = fileId;
        p.requestId = transferId;
        c.capture().readFileData(p, bound(c, protocol::MessageType::readFileData, envelope));
    }
    void cancel(coordinator::AgentCoordinator& c, const std::string& transferId) {
        protocol::CancelFileTransferPayload p;
        p.requestId = transferId;
        c.capture().cancelFileTransfer(p);
    }
    std::vector<nlohmann::json> repliesTo(const std::string& requestId) const {
        std::vector<nlohmann::json> found;
        for (auto& j : sent())
            if (j.value("requestId", "") == requestId) found.push_back(j);
        return found;
    }
    // The viewer's compact request (from the WebRTC service, through the connection its peer's offer
    // came on) or "SCREENSHOT" from the socket.
    void screenshot(coordinator::AgentCoordinator& c, const std::string& rid, const std::string& source) {
        if (source != "datachannel")
            return c.capture().websocketScreenshot(bound(c, protocol::MessageType::screenshot, rid));
        if (!peer->owner)
            c.stream().offer(protocol::WebrtcOfferPayload{"offer", std::nullopt}, std::nullopt,
                             bound(c, protocol::MessageType::webrtcOffer, std::nullopt));
        peer->owner->handleScreenshotCapture(rid);
    }
    void reconnect(coordinator::AgentCoordinator& c) {
        socket->deliver(signaling::socket_event::Disconnected{"gone", 1006});
        scheduler.runPending();
        socket = &connectSocket(c);
        sessionCreated(*socket);
    }

    TempTree tree;
    fs::path folder, outside;
    std::shared_ptr<MemoryBookmarkPreferences> preferences = std::make_shared<MemoryBookmarkPreferences>();
    std::shared_ptr<files::BookmarkManager> bookmarks = std::make_shared<files::BookmarkManager>(
        preferences, files::NativeFolderGrantJournal::provider(tree.path() / "grants"));
    std::shared_ptr<platform::FakeFileIndex> index = std::make_shared<platform::FakeFileIndex>(scheduler);
    std::shared_ptr<platform::FakeFileOpener> opener = std::make_shared<platform::FakeFileOpener>();
    std::shared_ptr<platform::FakeFileManager> fileManager = std::make_shared<platform::FakeFileManager>(scheduler);
    std::shared_ptr<files::FileLauncherService> launcher;
    std::shared_ptr<FakeTransferChannel> channel = std::make_shared<FakeTransferChannel>();
    FakeSignalingSocket* socket = nullptr;
    std::optional<media::DisplayCaptureResult> nextCapture;
    std::vector<std::optional<media::DisplayCaptureResult>> asyncResults;
    std::function<void()> duringCapture;
    std::vector<double> formats;
    std::vector<std::optional<std::int64_t>> maxDimensions;
};

// ---- file transfer ----

TEST_F(DataChannelTest, AFileGoesAsTheAnnouncedFramesInOrder) {
    struct Case {
        std::size_t bytes;
        std::vector<std::size_t> payloads;
    };
    const std::vector<Case> cases{
        {0, {}},
        {1, {1}},
        {65'536, {65'536}},
        {65'537, {65'536, 1}},
        {200'000, {65'536, 65'536, 65'536, 3'392}},
    };
    auto c = start();
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.bytes);
        *channel = FakeTransferChannel{};
        const auto name = "f" + std::to_string(n);
        const auto id = fileOf(k.bytes, name + ".bin");
        readFile(*c, id, "t-" + name, "env-" + name);
        scheduler.runPending();
        const auto replies = repliesTo("env-" + name);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].at("type"), "FILE_TRANSFER_START");
        const auto& start = replies[0].at("payload");
        EXPECT_EQ(start.at("requestId"), "t-" + name);
        EXPECT_EQ(start.at("fileName"), name + ".bin");
        EXPECT_EQ(start.at("mimeType"), "application/octet-stream");
        EXPECT_EQ(start.at("totalBytes"), k.bytes);
        EXPECT_EQ(start.at("totalChunks"), k.payloads.size());
        ASSERT_EQ(channel->frames.size(), k.payloads.size());
        for (std::size_t i = 0; i < k.payloads.size(); ++i) {
            const auto& f = channel->frames[i];
            EXPECT_EQ(f.type, 1);
            EXPECT_EQ(f.index, static_cast<int>(i));
            EXPECT_EQ(f.total, static_cast<int>(k.payloads.size()));
            EXPECT_EQ(f.last, i + 1 == k.payloads.size());
            EXPECT_EQ(f.payloadBytes, k.payloads[i]);
            EXPECT_EQ(f.tag, channel->frames[0].tag);
        }
        EXPECT_EQ(channel->payload, readText(folder / (name + ".bin")));
        EXPECT_FALSE(c->capture().fileTransferActive());
        ++n;
    }
}

TEST_F(DataChannelTest, TheSizeLimitIsAHundredMebibytesInclusive) {
    auto c = start();
    channel->keepPayload = false;
    const auto exact = tree.file("Docs/exact.bin");
    ASSERT_EQ(::truncate(exact.c_str(), 104'857'600), 0);
    const auto over = tree.file("Docs/over.bin");
    ASSERT_EQ(::truncate(over.c_str(), 104'857'601), 0);

    readFile(*c, launcher->getOrRegisterFileId(over), "t-over", "env-over");
    scheduler.runPending();
    const auto refused = repliesTo("env-over");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].at("type"), "FILE_TRANSFER_ERROR");
    EXPECT_EQ(refused[0].at("payload").at("code"), "FILE_TOO_LARGE");
    EXPECT_EQ(refused[0].at("payload").at("error"), "104857601 bytes exceeds 100MB limit.");
    EXPECT_TRUE(channel->frames.empty());

    readFile(*c, launcher->getOrRegisterFileId(exact), "t-exact", "env-exact");
    scheduler.runPending();
    ASSERT_EQ(channel->frames.size(), 1'600u);
    EXPECT_TRUE(channel->frames.back().last);
    EXPECT_EQ(channel->frames.back().total, 1'600);
    EXPECT_EQ(repliesTo("env-exact").at(0).at("payload").at("totalChunks"), 1'600);
}

TEST_F(DataChannelTest, RefusalsNameTheirCodeSendNoFrameAndFreeTheSlot) {
    struct Case {
        const char* name;
        std::function<std::string()> fileId;  // also sets the channel up
        const char* code;
        const char* text;
    };
    const std::vector<Case> cases{
        {"outside the grants", [&] { return launcher->getOrRegisterFileId(outside); }, "FILE_NOT_FOUND",
         "File not found or permission denied."},
        {"unknown id", [] { return std::string("no-such-id"); }, "FILE_NOT_FOUND",
         "File not found or permission denied."},
        {"secret name",
         [&] { return launcher->getOrRegisterFileId(tree.file("Docs/.env", "PORT=1")); }, "FILE_NOT_FOUND",
         "File not found or permission denied."},
        {"key material past the first chunk",
         [&] {
             return launcher->getOrRegisterFileId(tree.file(
                 "Docs/dump.txt", std::string(300'000, 'x') + "\n-----BEGIN PRIVATE KEY-----\nMIIE\n"));
         },
         "FILE_NOT_FOUND", "File not found or permission denied."},
        {"a folder", [&] { return launcher->getOrRegisterFileId(tree.folder("Docs/sub")); }, "FILE_NOT_FOUND",
         "File not found or permission denied."},
        {"channel closed",
         [&] {
             channel->state_ = media::DataChannelState::closed;
             return fileOf(10);
         },
         "DC_NOT_READY", "DataChannel not ready."},
        {"no channel",
         [&] {
             peer->transferChannel = nullptr;
             return fileOf(10);
         },
         "DC_NOT_READY", "DataChannel not ready."},
    };
    auto c = start();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        *channel = FakeTransferChannel{};
        peer->transferChannel = channel;
        const auto id = k.fileId();
        readFile(*c, id, std::string("t-") + k.name, std::string("env-") + k.name);
        scheduler.runPending();
        const auto replies = repliesTo(std::string("env-") + k.name);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].at("type"), "FILE_TRANSFER_ERROR");
        EXPECT_EQ(replies[0].at("payload").at("requestId"), std::string("t-") + k.name);
        EXPECT_EQ(replies[0].at("payload").at("code"), k.code);
        EXPECT_EQ(replies[0].at("payload").at("error"), k.text);
        EXPECT_TRUE(channel->frames.empty());
        EXPECT_FALSE(c->capture().fileTransferActive());
    }
}

TEST_F(DataChannelTest, OneTransferAtATimeAndNoneWithoutAnEnvelopeId) {
    auto c = start();
    const auto id = fileOf(70'000);
    readFile(*c, id, "t-none", std::nullopt);
    EXPECT_FALSE(c->capture().fileTransferActive());
    readFile(*c, id, "t-1", "env-1");
    readFile(*c, id, "t-2", "env-2");
    const auto busy = repliesTo("env-2");
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(busy[0].at("payload").at("requestId"), "t-2");
    EXPECT_EQ(busy[0].at("payload").at("code"), "TRANSFER_IN_PROGRESS");
    EXPECT_EQ(busy[0].at("payload").at("error"), "Another transfer is currently in progress.");
    scheduler.runPending();
    EXPECT_EQ(channel->frames.size(), 2u);
    EXPECT_EQ(repliesTo("env-1").size(), 1u);
    for (const auto& j : sent()) EXPECT_NE(j.at("payload").value("requestId", ""), "t-none");
    EXPECT_FALSE(c->capture().fileTransferActive());
}

TEST_F(DataChannelTest, AFileThatChangesWhileReadSendsTheAnnouncedFramesOrAReadError) {
    auto c = start();
    // Grown after the first frame: still exactly the announced frames and bytes.
    const auto grownId = fileOf(150'000, "grown.bin");
    const auto original = readText(folder / "grown.bin");
    channel->afterFrame = [&](std::size_t sent) {
        if (sent == 1) std::ofstream(folder / "grown.bin", std::ios::app) << std::string(100'000, 'z');
    };
    readFile(*c, grownId, "t-grown", "env-grown");
    scheduler.runPending();
    ASSERT_EQ(channel->frames.size(), 3u);
    EXPECT_TRUE(channel->frames.back().last);
    EXPECT_EQ(channel->payload, original);
    EXPECT_EQ(repliesTo("env-grown").size(), 1u);

    // Truncated after the first frame: the read error follows the frames sent.
    *channel = FakeTransferChannel{};
    const auto shrunkId = fileOf(150'000, "shrunk.bin");
    channel->afterFrame = [&](std::size_t sent) {
        if (sent == 1) {
            ASSERT_EQ(::truncate((folder / "shrunk.bin").c_str(), 70'000), 0);
        }
    };
    readFile(*c, shrunkId, "t-shrunk", "env-shrunk");
    scheduler.runPending();
    EXPECT_EQ(channel->frames.size(), 1u);
    const auto replies = repliesTo("env-shrunk");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].at("type"), "FILE_TRANSFER_START");
    EXPECT_EQ(replies[1].at("type"), "FILE_TRANSFER_ERROR");
    EXPECT_EQ(replies[1].at("payload").at("code"), "READ_ERROR");
    EXPECT_EQ(replies[1].at("payload").at("error"), "Could not read file.");
    EXPECT_FALSE(c->capture().fileTransferActive());
}

TEST_F(DataChannelTest, AStallOrACancelEndsTheTransferAndFreesTheSlot) {
    auto c = start();
    const auto id = fileOf(400'000);
    // A channel that stops draining after two frames: one wait of at most 10 s at 1 MiB, then the end.
    channel->drainsAfterFrames = 2;
    readFile(*c, id, "t-stall", "env-stall");
    scheduler.runPending();
    EXPECT_EQ(channel->frames.size(), 2u);
    ASSERT_EQ(channel->waits.size(), 1u);
    EXPECT_EQ(channel->waits[0].first, 1'048'576u);
    EXPECT_EQ(channel->waits[0].second, 10'000ms);
    EXPECT_FALSE(c->capture().fileTransferActive());
    EXPECT_EQ(repliesTo("env-stall").size(), 1u);  // the start only

    // A cancel arriving while frames flow stops the transfer before its next frame.
    *channel = FakeTransferChannel{};
    channel->afterFrame = [&](std::size_t sent) {
        if (sent == 1) cancel(*c, "t-cancel");
    };
    readFile(*c, id, "t-cancel", "env-cancel");
    scheduler.runPending();
    EXPECT_EQ(channel->frames.size(), 1u);
    EXPECT_FALSE(c->capture().fileTransferActive());

    // The next transfer is served; the mark lives 60 s, after which its id may be used again.
    *channel = FakeTransferChannel{};
    readFile(*c, id, "t-next", "env-next");
    scheduler.runPending();
    EXPECT_EQ(channel->frames.size(), 7u);
    *channel = FakeTransferChannel{};
    readFile(*c, id, "t-cancel", "env-again");
    scheduler.runPending();
    EXPECT_TRUE(channel->frames.empty());
    scheduler.advance(60s);
    reconnect(*c);  // a minute without traffic ends the connection
    readFile(*c, id, "t-cancel", "env-later");
    scheduler.runPending();
    EXPECT_EQ(channel->frames.size(), 7u);
}

TEST_F(DataChannelTest, ATransferPreparedAcrossAReconnectSaysNothingOnTheNewConnection) {
    auto c = start();
    const auto id = fileOf(1'000);
    readFile(*c, id, "t-1", "env-1");
    reconnect(*c);
    scheduler.runPending();
    EXPECT_TRUE(repliesTo("env-1").empty());
    EXPECT_TRUE(channel->frames.empty());
    EXPECT_FALSE(c->capture().fileTransferActive());
}

// A sign-out ends what the account reached: its viewer's peer, the stream its START_STREAM runs with
// the idle timer, and a transfer still going out on the data channel.
TEST_F(DataChannelTest, ASignOutEndsThePeerTheStreamAndATransferUnderWay) {
    auto c = start();
    const auto id = fileOf(5 * 65'536);
    c->stream().startStream(bound(*c, protocol::MessageType::startStream, std::string("start-1")));
    ASSERT_TRUE(c->stream().idleTimerRunning());
    ASSERT_TRUE(capture.isStartRequested());
    channel->afterFrame = [&](std::size_t frames) {
        if (frames == 2) c->account().signOut();
    };
    readFile(*c, id, "t-1", "env-1");
    scheduler.runPending();
    EXPECT_EQ(channel->frames.size(), 2u) << "no frame after the sign-out";
    EXPECT_TRUE(logs.contains("[FileTransfer] Transfer cancelled or DC closed: t-1"));
    EXPECT_FALSE(c->capture().fileTransferActive());
    EXPECT_EQ(std::count(peer->calls.begin(), peer->calls.end(), "endViewerPeer"), 1);
    EXPECT_FALSE(c->stream().idleTimerRunning());
    EXPECT_FALSE(capture.isStartRequested());

    scheduler.advance(601s);
    EXPECT_FALSE(logs.contains("Stream idle for"));
    for (const auto& j : sent()) EXPECT_NE(j.value("payload", nlohmann::json::object()).value("command", ""), "STREAM_STOPPED");
}

// Another account signs in while a viewer's screenshot is going out as frames: the previous
// account's peer ends and the rest of the picture goes nowhere.
TEST_F(DataChannelTest, ASignInOfAnotherAccountEndsWhatThePreviousOneReached) {
    auto c = start();
    nextCapture = picture(200'000, 2560, 1600);
    channel->afterFrame = [&](std::size_t frames) {
        if (frames != 1) return;
        c->account().signIn(account::AuthProvider::apple);
        apple->storeCredentials(account::AuthProvider::apple, "owner-2", "other@example.com");
        apple->pending.at(0)(*apple->credentials_);
    };
    screenshot(*c, "ss-1", "datachannel");
    scheduler.runPending();
    ASSERT_EQ(c->signalingService().uid(), "owner-2");
    EXPECT_EQ(channel->frames.size(), 1u);
    EXPECT_TRUE(repliesTo("ss-1").empty());
    EXPECT_EQ(std::count(peer->calls.begin(), peer->calls.end(), "endViewerPeer"), 1);

    // The same account signing in again keeps its peer.
    c->account().signIn(account::AuthProvider::apple);
    apple->pending.at(1)(*apple->credentials_);
    EXPECT_EQ(std::count(peer->calls.begin(), peer->calls.end(), "endViewerPeer"), 1);
}

// ---- screenshots ----

TEST_F(DataChannelTest, AViewerScreenshotGoesAsScreenshotFrames) {
    auto c = start();
    nextCapture = picture(200'000, 2560, 1600);
    screenshot(*c, "ss-1", "datachannel");
    scheduler.runPending();
    ASSERT_EQ(channel->frames.size(), 4u);
    const std::vector<std::size_t> sizes{65'536, 65'536, 65'536, 3'392};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& f = channel->frames[i];
        EXPECT_EQ(f.type, 2);
        EXPECT_EQ(f.index, static_cast<int>(i));
        EXPECT_EQ(f.total, 4);
        EXPECT_EQ(f.last, i == 3);
        EXPECT_EQ(f.tag, (2560u << 16) | 1600u);
        EXPECT_EQ(f.payloadBytes, sizes[i]);
    }
    EXPECT_TRUE(repliesTo("ss-1").empty());
    EXPECT_EQ(formats, std::vector<double>{0.8});
}

TEST_F(DataChannelTest, OtherwiseTheScreenshotGoesWholeOverTheWebSocket) {
    struct Case {
        const char* name;
        const char* source;
        std::function<void()> setUp;
        std::size_t framesBefore;
    };
    const std::vector<Case> cases{
        {"from the WebSocket", "websocket", [] {}, 0},
        {"no channel", "datachannel", [&] { peer->transferChannel = nullptr; }, 0},
        {"closed channel", "datachannel", [&] { channel->state_ = media::DataChannelState::closing; }, 0},
        {"stalled channel", "datachannel", [&] { channel->drainsAfterFrames = 1; }, 1},
        {"closing mid-way", "datachannel",
         [&] { channel->afterFrame = [&](std::size_t) { channel->state_ = media::DataChannelState::closed; }; }, 1},
    };
    auto c = start();
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        *channel = FakeTransferChannel{};
        peer->transferChannel = channel;
        k.setUp();
        nextCapture = picture(200'000, 2560, 1600);
        const auto rid = "ws-" + std::to_string(n++);
        logs.clear();
        screenshot(*c, rid, k.source);
        scheduler.runPending();
        EXPECT_EQ(channel->frames.size(), k.framesBefore);
        const auto replies = repliesTo(rid);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].at("type"), "ACTION_RESULT");
        const auto& p = replies[0].at("payload");
        EXPECT_EQ(p.at("width"), 1280);
        EXPECT_EQ(p.at("height"), 800);
        EXPECT_EQ(p.at("mimeType"), "image/jpeg");
        const auto jpeg = core::base64Decode(p.at("imageBase64").get<std::string>()).value();
        EXPECT_EQ(p.at("sizeBytes"), jpeg.size());
        EXPECT_EQ(QImage::fromData(QByteArray::fromStdString(jpeg)).size(), QSize(1280, 800));
        EXPECT_TRUE(logs.contains("[Coordinator] SCREENSHOT resized: 2560x1600 → 1280x800"));
    }
}

TEST_F(DataChannelTest, APictureTooLargeToFrameOrNotCapturedIsAnsweredOverTheWebSocket) {
    auto c = start();
    nextCapture = picture(1'000, 66'000, 66);
    screenshot(*c, "wide", "datachannel");
    scheduler.runPending();
    EXPECT_TRUE(channel->frames.empty());
    const auto wide = repliesTo("wide");
    ASSERT_EQ(wide.size(), 1u);
    EXPECT_EQ(wide[0].at("payload").at("width"), 1280);
    EXPECT_EQ(wide[0].at("payload").at("height"), 1);

    nextCapture.reset();
    screenshot(*c, "none", "datachannel");
    scheduler.runPending();
    const auto failed = repliesTo("none");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].at("payload"),
              (nlohmann::json{{"success", false},
                              {"command", "SCREENSHOT"},
                              {"error", "Screenshot capture failed — Screen Recording permission may be missing"}}));
}

TEST_F(DataChannelTest, AScreenshotTakenAcrossAReconnectIsNotAnsweredOnTheNewConnection) {
    auto c = start();
    nextCapture = picture(1'000, 800, 600);
    duringCapture = [&] { socket->deliver(signaling::socket_event::Disconnected{"gone", 1006}); };
    screenshot(*c, "ss-old", "websocket");
    scheduler.runPending();
    duringCapture = nullptr;
    socket = &connectSocket(*c);
    sessionCreated(*socket);
    scheduler.runPending();
    EXPECT_TRUE(repliesTo("ss-old").empty());
}

// ---- the strict read ----

struct ScreenshotReadTest : DataChannelTest {
    std::shared_ptr<coordinator::AgentCoordinator> startReady() {
        screen->granted = true;
        auto c = start();
        EXPECT_TRUE(c->connectionAuthority().hasLeaseTransport());
        return c;
    }
    void read(coordinator::AgentCoordinator& c, const std::string& id) {
        c.capture().screenshotRead(bound(c, protocol::MessageType::screenshotRead, id));
    }
    std::optional<std::string> errorOf(const std::string& id) {
        const auto replies = repliesTo(id);
        EXPECT_EQ(replies.size(), 1u) << id;
        if (replies.empty()) return "no reply";
        return replies[0].at("payload").contains("error")
                   ? std::optional<std::string>(replies[0].at("payload").at("error").get<std::string>())
                   : std::nullopt;
    }
};

TEST_F(ScreenshotReadTest, OneReadAtATimeAndOnlyAnUnchangedScreenIsAnswered) {
    auto c = startReady();
    nextCapture = picture(4'194'304, 1280, 800);
    read(*c, "r-1");
    read(*c, "r-2");
    EXPECT_EQ(errorOf("r-2"), "SCREENSHOT_READ_BUSY");
    scheduler.advance(100ms);
    EXPECT_FALSE(c->capture().screenshotReadInProgress());
    const auto first = repliesTo("r-1");
    ASSERT_EQ(first.size(), 1u);
    const auto& p = first[0].at("payload");
    EXPECT_EQ(p.at("success"), true);
    EXPECT_EQ(p.at("command"), "SCREENSHOT_READ");
    EXPECT_EQ(p.at("width"), 1280);
    EXPECT_EQ(core::base64Decode(p.at("imageBase64").get<std::string>())->size(), 4'194'304u);
    EXPECT_EQ(p.at("capturedAt"), *core::formatIso8601Seconds(clock.wallMillis()));
    EXPECT_EQ(maxDimensions.back(), 1280);
    EXPECT_EQ(formats.back(), 0.7);
    socket->sent.clear();  // the 4 MiB answer is read once

    struct Case {
        const char* name;
        std::size_t bytes;
        std::function<void()> during;
        const char* error;
    };
    const std::vector<Case> cases{
        {"one byte over", 4'194'305, [] {}, "SCREENSHOT_READ_UNAVAILABLE"},
        {"empty", 0, [] {}, "SCREENSHOT_READ_UNAVAILABLE"},
        {"lock and unlock while capturing", 1'000,
         [&] {
             c->screenLockChanged(true);
             c->screenLockChanged(false);
         },
         "SCREENSHOT_READ_LOCKED"},
        {"permission withdrawn", 1'000, [&] { screen->granted = false; }, "SCREENSHOT_READ_PERMISSION"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        screen->granted = true;
        nextCapture = picture(k.bytes, 1280, 800);
        read(*c, k.name);
        k.during();
        scheduler.advance(100ms);
        EXPECT_EQ(errorOf(k.name), k.error);
        EXPECT_FALSE(c->capture().screenshotReadInProgress());
    }
    screen->granted = false;
    read(*c, "no-permission");
    EXPECT_EQ(errorOf("no-permission"), "SCREENSHOT_READ_PERMISSION");
}

TEST_F(ScreenshotReadTest, AReadAcrossAReconnectOrPastItsDeadlineEndsSilently) {
    auto c = startReady();
    nextCapture = picture(1'000, 1280, 800);
    read(*c, "r-old");
    reconnect(*c);
    scheduler.advance(100ms);
    EXPECT_TRUE(repliesTo("r-old").empty());
    EXPECT_FALSE(c->capture().screenshotReadInProgress());

    // A capture that takes longer than 10 s.
    asyncResults.clear();
    read(*c, "r-late");
    clock.advance(10'000);
    scheduler.advance(100ms);
    EXPECT_TRUE(repliesTo("r-late").empty());
    EXPECT_FALSE(c->capture().screenshotReadInProgress());

    // Signed out: not even a refusal.
    google->signOut();
    read(*c, "r-signed-out");
    scheduler.advance(100ms);
    EXPECT_TRUE(repliesTo("r-signed-out").empty());
}

// ---- the retrying capture ----

TEST_F(DataChannelTest, TheRetryingCaptureTriesTwiceHalfASecondApart) {
    auto c = start();
    const auto started = clock.uptimeMillis();
    asyncResults = {std::nullopt, picture(5'000, 2560, 1600)};
    c->capture().captureAndReturnScreenshot(started, "OPEN_APP_AND_CAPTURE",
                                            bound(*c, protocol::MessageType::openAppAndCapture, "cap-1"));
    scheduler.advance(100ms);
    EXPECT_TRUE(repliesTo("cap-1").empty());
    scheduler.advance(600ms);
    const auto ok = repliesTo("cap-1");
    ASSERT_EQ(ok.size(), 1u);
    const auto& p = ok[0].at("payload");
    EXPECT_EQ(p.at("success"), true);
    EXPECT_EQ(p.at("command"), "OPEN_APP_AND_CAPTURE");
    EXPECT_EQ(p.at("durationMs"), 700.0);
    const auto inner = nlohmann::json::parse(p.at("jsonPayload").get<std::string>());
    EXPECT_EQ(inner.at("width"), 1280);
    EXPECT_EQ(inner.at("height"), 800);
    EXPECT_FALSE(inner.contains("capturedAt"));
    EXPECT_TRUE(logs.contains("[Coordinator] Screenshot succeeded on retry attempt 2"));

    asyncResults = {std::nullopt, std::nullopt};
    c->capture().captureAndReturnScreenshot(clock.uptimeMillis(), "REVEAL_FILE_AND_CAPTURE",
                                            bound(*c, protocol::MessageType::revealFileAndCapture, "cap-2"));
    scheduler.advance(700ms);
    const auto failed = repliesTo("cap-2");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].at("payload").at("error"), "Screenshot capture failed after 2 attempts");
    EXPECT_EQ(failed[0].at("payload").at("durationMs"), 700.0);
}

}  // namespace
}  // namespace vantorel::testing
