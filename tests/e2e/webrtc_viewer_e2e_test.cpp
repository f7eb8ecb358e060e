// The live stream end to end: devplane serves the viewer page and relays its socket to a registered
// agent connection; the agent side answers with the WebRTC service on GStreamer; headless Chromium
// (driven by playwright-core) plays the picture and sends input on the viewer's channels. Everything
// runs inside a network namespace that has only loopback (`unshare -n`).
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <QWebSocket>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "e2e_support.h"
#include "media/capture_service.h"
#include "media/webrtc_gst_peer.h"
#include "platform/linux/x11_display_capture.h"
#include "platform/linux/xcb_connection.h"
#include "media/webrtc_service.h"
#include "support/devplane_process.h"
#include "coordinator/devplane_rig.h"
#include "coordinator/coordinator_bindings.h"
#include "core/digest.h"
#include "files/files_test_support.h"
#include "files/grants/bookmark_manager.h"
#include "files/grants/native_folder_grant_journal.h"
#include "files/search/file_launcher_service.h"
#include "support/event_loop.h"
#include <fcntl.h>
#include <random>
#include <thread>
#include "coordinator/data_channel_frame.h"
#include "transfer_page.h"
#include <unistd.h>

namespace vantorel::e2e {
namespace {

using Json = nlohmann::json;
using testing::DevplaneOptions;
using testing::DevplaneProcess;

constexpr const char* kProject = "demo-viewer";

// The test pattern painted on the display: seven bars, left to right (RGB).
constexpr int kBars[7][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                             {255, 0, 255},   {255, 0, 0},   {0, 0, 255}};
// A 1512x982 display is captured at three quarters of its size.
constexpr int kScreenWidth = 1512, kScreenHeight = 982;
constexpr int kFrameWidth = 1134, kFrameHeight = 736;

class ViewerE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!insideLoopbackNamespace()) return;
        DevplaneOptions options;
        options.environment.insert(config::Config::kFirebaseProjectId, kProject);
        devplane = std::make_unique<DevplaneProcess>(options);
        ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
    }

    // `again`: once the first viewer is gone its peer ends and the encoder rests; a second viewer
    // must see the same picture from the encoder started again.
    void streamToChromium(const QString& query, const QString& device, const std::string& codec, bool again = false);

    std::unique_ptr<DevplaneProcess> devplane;
    core::SystemClock clock;
    core::QtScheduler scheduler{clock};
};

// The agent's side of viewer sessions in local mode, on the test's display size and bars.
StreamingAgent::Setup viewerSetup(const QString& device) {
    std::vector<uint32_t> colours;
    for (const auto& bar : kBars) colours.push_back(uint32_t(bar[0] << 16 | bar[1] << 8 | bar[2]));
    return {kProject, device, kScreenWidth, kScreenHeight, std::move(colours), media::GstPeerOptions::localMode()};
}

// The picture the driver saw: the display's size at three quarters, its seven bars, soon enough.
void expectPicture(const Json& seen) {
    EXPECT_EQ(seen["width"], kFrameWidth);
    EXPECT_EQ(seen["height"], kFrameHeight);
    EXPECT_LT(seen["offerToFirstFrameMs"].get<double>(), 5000.0);
    for (int i = 0; i < 7; ++i) {
        const auto colour = seen["colours"][i];
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(colour[c].get<int>(), kBars[i][c], 40) << "bar " << i << ": " << colour.dump();
        }
    }
}

// One viewer session against the captured display; `query` picks the page's options.
void ViewerE2E::streamToChromium(const QString& query, const QString& device, const std::string& codec, bool again) {
    core::LogCapture logs;
    StreamingAgent side(scheduler, *devplane, viewerSetup(device));
    ASSERT_TRUE(side.ok()) << devplane->output().toStdString();

    const auto result = runViewer(*devplane, "e2e", 1, 120'000, query);
    ASSERT_FALSE(result.contains("error")) << result.dump() << "\n" << devplane->output().toStdString();

    EXPECT_EQ(side.delegate->answers, 1);
    EXPECT_NE(side.delegate->lastAnswer.find(" " + codec + "/90000"), std::string::npos) << side.delegate->lastAnswer;
    EXPECT_TRUE(logs.contains("[Coordinator] Emitting WEBRTC_ANSWER"));
    expectPicture(result);
    EXPECT_TRUE(logs.contains("[Capture] Started capturing display "));
    EXPECT_EQ(logs.count("[Capture] First frame processed at timeStampNs: "), 1u);
    EXPECT_EQ(result["dataChannels"]["data-transfer"]["ordered"], true);
    EXPECT_EQ(result["dataChannels"]["input-realtime"]["ordered"], false);
    EXPECT_TRUE(result["sentReliable"].get<bool>());
    EXPECT_TRUE(result["sentRealtime"].get<bool>());
    ASSERT_EQ(side.input->clicks.size(), 1u) << "only the click on input-reliable is admitted";
    EXPECT_EQ(side.input->clicks[0].first, static_cast<double>(0.1f));
    EXPECT_EQ(side.input->clicks[0].second, static_cast<double>(0.7f));
    EXPECT_TRUE(logs.contains("[WebRTC] Data channel opened: input-reliable"));
    EXPECT_TRUE(logs.contains("[WebRTC] Data channel opened: input-realtime"));
    if (again) {
        side.endViewer();
        EXPECT_TRUE(testing::waitUntil([&] { return logs.contains("[WebRTC] Video encoder (H.264) resting"); }));
        const auto second = runViewer(*devplane, "e2e", 1, 120'000, query);
        ASSERT_FALSE(second.contains("error")) << second.dump() << "\n" << devplane->output().toStdString();
        EXPECT_EQ(side.delegate->answers, 2);
        EXPECT_EQ(logs.count("[WebRTC] Video encoder (H.264) started again"), 1u);
        expectPicture(second);
    }
}

// A second viewer, after the first one's peer ended and the encoder rested, sees the same picture.
// Skips only when no loopback-only namespace can be made here.
TEST_F(ViewerE2E, ChromiumPlaysTheStreamAndSendsInputOnTheRightChannel) {
    VT_RUN_IN_LOOPBACK_NAMESPACE("ViewerE2E.ChromiumPlaysTheStreamAndSendsInputOnTheRightChannel", 180'000);
    streamToChromium({}, QStringLiteral("DEV-E2E-H264"), "H264", true);
}

TEST_F(ViewerE2E, AnOfferWithoutH264GetsVp8) {
    VT_RUN_IN_LOOPBACK_NAMESPACE("ViewerE2E.AnOfferWithoutH264GetsVp8", 180'000);
    streamToChromium(QStringLiteral("?codec=VP8"), QStringLiteral("DEV-E2E-VP8"), "VP8");
}

// Firefox ESR and Chromium as a person has them (no flag that allows loopback candidates, no
// camera granted) on a machine with one network interface besides loopback: each pairs with the
// agent over that interface's address, shows the picture, and a click on the first pixel of the
// fourth bar and the typed text reach the agent there. The agent offers no TCP candidate.
TEST_F(ViewerE2E, FirefoxAndChromiumAsTheyComePlayClickAndTypeOverThisMachinesAddress) {
    VT_RUN_IN_NAMESPACE("ViewerE2E.FirefoxAndChromiumAsTheyComePlayClickAndTypeOverThisMachinesAddress", 180'000,
                        NamespaceNetwork::withInterface);
    StreamingAgent side(scheduler, *devplane, viewerSetup(QStringLiteral("DEV-E2E-BROWSERS")));
    ASSERT_TRUE(side.ok()) << devplane->output().toStdString();
    const struct {
        ViewerBrowser browser;
        const char* name;
        const char* codec;  // Firefox from Debian has no H.264
    } browsers[] = {{ViewerBrowser::firefox, "Firefox", "VP8"}, {ViewerBrowser::chromium, "Chromium", "H264"}};
    int answers = 0;
    for (const auto& [browser, name, codec] : browsers) {
        SCOPED_TRACE(name);
        side.input->downs.clear();
        side.input->ups.clear();
        side.input->text.clear();
        side.input->keys.clear();
        side.delegate->candidates.clear();
        QElapsedTimer elapsed;
        elapsed.start();
        const auto seen = runViewer(*devplane, "person", 1, 120'000, {}, browser);
        ASSERT_FALSE(seen.contains("error")) << seen.dump() << "\n" << devplane->output().toStdString();
        std::cout << "[Measure] " << name << " as it comes: " << seen.dump() << " (" << elapsed.elapsed()
                  << " ms with the browser's start)\n";
        EXPECT_EQ(side.delegate->answers, ++answers);
        EXPECT_NE(side.delegate->lastAnswer.find(std::string(" ") + codec + "/90000"), std::string::npos)
            << side.delegate->lastAnswer;
        expectPicture(seen);
        EXPECT_EQ(seen["status"], "showing the agent's screen");
        // Host candidates on loopback and on the interface's address, every one of them UDP; the
        // pair in use is the interface's.
        const auto& sent = side.delegate->candidates;
        const auto on = [&](const std::string& address) {
            return std::any_of(sent.begin(), sent.end(),
                               [&](const std::string& c) { return c.find(" " + address + " ") != std::string::npos; });
        };
        EXPECT_TRUE(on("127.0.0.1") && on(kNamespaceInterfaceAddress)) << ::testing::PrintToString(sent);
        EXPECT_TRUE(std::all_of(sent.begin(), sent.end(),
                                [](const std::string& c) { return c.find(" UDP ") != std::string::npos; }))
            << ::testing::PrintToString(sent);
        // The browser's own end is the interface's address (it gathers none on loopback); Firefox
        // pairs it with the agent's candidate there, Chromium with either of the agent's.
        EXPECT_EQ(seen["path"]["protocol"], "udp") << seen["path"].dump();
        if (browser == ViewerBrowser::firefox)
            EXPECT_EQ(seen["path"]["address"], kNamespaceInterfaceAddress) << seen["path"].dump();
        else
            EXPECT_TRUE(seen["path"]["address"] == kNamespaceInterfaceAddress || seen["path"]["address"] == "127.0.0.1")
                << seen["path"].dump();

        // The click: pressed and let go where the person pointed. One CSS pixel shows one pixel of
        // the picture, so the point is exact: the fourth bar's first column of the display.
        const auto box = seen["box"];
        ASSERT_EQ(box["width"].get<double>(), kFrameWidth) << box.dump();
        const double x = (seen["clicked"]["x"].get<double>() - box["left"].get<double>()) / kFrameWidth;
        const double y = (seen["clicked"]["y"].get<double>() - box["top"].get<double>()) / box["height"].get<double>();
        ASSERT_TRUE(testing::waitUntil([&] { return side.input->keys.size() >= 1; }, 5000))
            << "typed: \"" << side.input->text << "\"";
        ASSERT_EQ(side.input->downs.size(), 1u);
        ASSERT_EQ(side.input->ups.size(), 1u);
        for (const auto& point : {side.input->downs[0], side.input->ups[0]}) {
            EXPECT_NEAR(point.first * kScreenWidth, 3 * kScreenWidth / 7, 1e-3);
            EXPECT_DOUBLE_EQ(point.first, static_cast<double>(static_cast<float>(x)));
            EXPECT_DOUBLE_EQ(point.second, static_cast<double>(static_cast<float>(y)));
        }
        EXPECT_EQ(side.input->text, "Hi there");
        EXPECT_EQ(side.input->keys, (std::vector<std::string>{"Enter"}));
        side.endViewer();
    }
}

// On a machine whose only interface is loopback a browser as it comes finds no address to offer:
// the page says that no network path leads to the agent, and why, instead of waiting for ever.
TEST_F(ViewerE2E, OnAMachineWithLoopbackOnlyThePageNamesTheMissingNetworkPath) {
    VT_RUN_IN_LOOPBACK_NAMESPACE("ViewerE2E.OnAMachineWithLoopbackOnlyThePageNamesTheMissingNetworkPath", 180'000);
    StreamingAgent side(scheduler, *devplane, viewerSetup(QStringLiteral("DEV-E2E-NO-PATH")));
    ASSERT_TRUE(side.ok()) << devplane->output().toStdString();
    const auto seen = runViewer(*devplane, "no-path", 1, 120'000, {}, ViewerBrowser::chromium);
    ASSERT_FALSE(seen.contains("error")) << seen.dump() << "\n" << devplane->output().toStdString();
    std::cout << "[Measure] loopback only: " << seen.dump() << "\n";
    EXPECT_EQ(side.delegate->answers, 1);
    EXPECT_EQ(seen["status"], "no network path between this browser and the agent: this browser has no address to "
                              "offer (it keeps loopback out of WebRTC and offers only the address its default route "
                              "leaves from); give this machine a network interface with an address and a default "
                              "route (see the README, \"Run\")");
    EXPECT_LT(seen["ms"].get<double>(), 10'000) << "said soon, not after ICE's timeout";
}

// The viewer's side of the data channel with the whole coordinator: devplane relays the page's
// offer to the coordinator's own signalling connection, the coordinator answers through the WebRTC
// service on GStreamer, and requests injected as the control plane move a granted file and a
// screenshot to the page, which sorts the frames and hashes what arrived.
TEST_F(ViewerE2E, AGrantedFileAndAScreenshotReachThePageOverTheDataChannel) {
    VT_RUN_IN_LOOPBACK_NAMESPACE("ViewerE2E.AGrantedFileAndAScreenshotReachThePageOverTheDataChannel", 180'000);
    core::LogCapture logs;
    core::SystemClock clock;
    core::QtScheduler scheduler{clock};

    // A 5 MB file and a 100 MiB one (sparse) in a granted folder.
    testing::TempTree tree;
    const auto docs = tree.folder("Docs");
    std::string five(5'000'000, '\0');
    std::mt19937 random(45);
    for (auto& c : five) c = static_cast<char>('a' + random() % 26);
    const auto fivePath = tree.file("Docs/five.bin", five);
    const auto hundredPath = tree.file("Docs/hundred.bin");
    ASSERT_EQ(::truncate(hundredPath.c_str(), 104'857'600), 0);
    auto bookmarks = std::make_shared<files::BookmarkManager>(std::make_shared<testing::MemoryBookmarkPreferences>(),
                                                              files::NativeFolderGrantJournal::provider(tree / "grants"));
    bookmarks->saveBookmark(docs);
    auto launcher = std::make_shared<files::FileLauncherService>(files::FileLauncherService::Platform{
        scheduler, bookmarks, nullptr, nullptr, nullptr, nullptr, tree / "home", {}});

    // The coordinator with the real peer; its screenshots come from a stand-in picture.
    testing::DevplaneRig rig(*devplane, kProject, clock, scheduler);
    auto factory = std::make_shared<media::GstPeerConnectionFactory>(scheduler, media::GstPeerOptions::localMode());
    media::WebRTCService service(media::WebRTCService::Dependencies{
        scheduler, factory, media::VmSessionChecks{}, coordinator::viewerInputDecoder(), [](const std::string&) {}});
    rig.peerSession = coordinator::webrtcPeerSession(service, rig.capture);
    state::AgentState state({rig.config, "DEV-E2E-FILES", "Host", {}, &rig.defaults, {}, {}, false, {}});
    auto coordinator = rig.makeCoordinator(state);
    coordinator->setFileServices(bookmarks, launcher);
    QImage shot(1000, 700, QImage::Format_RGB32);
    shot.fill(QColor(30, 120, 200));
    media::DisplayCaptureResult picture;
    picture.cgImage.image = shot;
    const auto encoded = media::ScreenshotService::encode(picture.cgImage, media::CaptureFormat::jpeg(0.8));
    ASSERT_TRUE(encoded);
    picture.data = encoded->data;
    picture.mimeType = encoded->mimeType;
    coordinator->capture().setScreenshotCapture({[&](bool, std::optional<uint32_t>, media::CaptureFormat) {
                                           return std::optional(picture);
                                       },
                                       {}});
    service.setDelegate(coordinator->viewerPeerDelegate());
    service.setInputDelegate(coordinator->viewerPeerDelegate());
    coordinator->start();
    coordinator->account().signIn(account::AuthProvider::google);
    ASSERT_TRUE(testing::waitUntil([&] { return !rig.workspace->opened.empty(); }));
    const auto signInPage = testing::httpRequest("GET", QString::fromStdString(rig.workspace->opened.front()));
    ASSERT_EQ(signInPage.status, 302);
    testing::httpRequest("GET", QString::fromUtf8(signInPage.location));
    ASSERT_TRUE(testing::waitUntil([&] {
        return state.connectionStatus() == state::ConnectionStatus::connected && state.sessionId().has_value();
    }, 15000)) << devplane->output().toStdString();
    const auto session = *state.sessionId();

    PageDriver page(*devplane);
    ASSERT_TRUE(page.waitFor([](const Json& l) { return l["phase"] == "ready"; })) << devplane->output().toStdString();
    const auto readFile = [&](const std::filesystem::path& path, const std::string& transfer) {
        const auto payload = Json{{"fileId", launcher->getOrRegisterFileId(path)}, {"requestId", transfer}}.dump();
        EXPECT_EQ(rig.inject(*devplane, session, "READ_FILE_DATA", "env-" + transfer, payload.c_str(), "server"), 204);
    };
    const auto fileFrames = [&](size_t nth) {
        return page.waitFor([&](const Json& l) { return completed(l, 1, std::nullopt, nth).has_value(); });
    };

    // The 5 MB file arrives whole.
    readFile(fivePath, "five-1");
    auto seen = fileFrames(0);
    ASSERT_TRUE(seen) << devplane->output().toStdString();
    auto file = *completed(*seen, 1, std::nullopt, 0);
    EXPECT_EQ(file["bytes"], five.size());
    EXPECT_EQ(file["count"], 77);
    EXPECT_EQ(file["lastFlags"], 1);
    EXPECT_EQ(file["inOrder"], true);
    EXPECT_EQ(file["sha256"], core::sha256Hex(five));
    const double seconds = (file["lastAt"].get<double>() - file["firstAt"].get<double>()) / 1000.0;
    std::cout << "[Measure] 5 MB file to the page: " << 5.0 / seconds << " MB/s (" << seconds * 1000
              << " ms first to last frame)\n";

    // A screenshot asked for on "input-reliable" arrives as frames of the picture's size.
    page.command("ss shot-1");
    const auto shotTag = (1000u << 16) | 700u;
    seen = page.waitFor([&](const Json& l) { return completed(l, 2, shotTag).has_value(); });
    ASSERT_TRUE(seen);
    const auto frames = *completed(*seen, 2, shotTag);
    EXPECT_EQ(frames["bytes"], encoded->data.size());
    EXPECT_EQ(frames["sha256"], core::sha256Hex(std::string_view(encoded->data.constData(), encoded->data.size())));

    // A cancel stops a 100 MiB transfer's frames: no last frame comes.
    readFile(hundredPath, "hundred-1");
    ASSERT_TRUE(page.waitFor([](const Json& l) {
        for (const auto& [key, entry] : l["transfers"].items())
            if (entry["type"] == 1 && entry["closed"] == false && entry["count"].get<int>() > 0) return true;
        return false;
    }));
    EXPECT_EQ(rig.inject(*devplane, session, "CANCEL_FILE_TRANSFER", "env-cancel",
                         R"({"requestId":"hundred-1"})", "server"), 204);
    ASSERT_TRUE(testing::waitUntil([&] { return !coordinator->capture().fileTransferActive(); }, 30000));
    EXPECT_TRUE(logs.contains("[FileTransfer] Transfer cancelled or DC closed: hundred-1"));

    // The cancelled transfer never completed; the next one is served.
    for (const auto& line : page.lines) {
        if (!line.contains("completed")) continue;
        for (const auto& entry : line["completed"]) EXPECT_NE(entry["bytes"], 104'857'600);
    }
    readFile(fivePath, "five-2");
    seen = fileFrames(1);
    ASSERT_TRUE(seen);
    file = *completed(*seen, 1, std::nullopt, 1);
    EXPECT_EQ(file["count"], 77);
    EXPECT_EQ(file["sha256"], core::sha256Hex(five));
    const double fileSeconds = (file["lastAt"].get<double>() - file["firstAt"].get<double>()) / 1000.0;

    // Beside it in the same run: the same bytes framed from memory on the same channel, and the
    // file read alone in 65,536-byte pieces.
    const auto channel = service.dataTransferChannel();
    ASSERT_TRUE(channel);
    std::thread sender([&] {
        coordinator::DataChannelFrame frame;
        frame.total = 77;
        frame.tag = 0x5EED0001;
        for (std::size_t i = 0; i < 77; ++i) {
            frame.index = static_cast<std::uint16_t>(i);
            frame.last = i == 76;
            const auto payload = std::string_view(five).substr(i * 65'536, 65'536);
            if (coordinator::DataChannelFrame::sendWithBackPressure(*channel, frame.encode(payload)) !=
                coordinator::DataChannelFrame::Sent::sent)
                return;
        }
    });
    seen = page.waitFor([](const Json& l) { return completed(l, 1, 0x5EED0001u).has_value(); });
    sender.join();
    ASSERT_TRUE(seen);
    const auto memory = *completed(*seen, 1, 0x5EED0001u);
    EXPECT_EQ(memory["sha256"], core::sha256Hex(five));
    const double memorySeconds = (memory["lastAt"].get<double>() - memory["firstAt"].get<double>()) / 1000.0;
    QElapsedTimer reading;
    reading.start();
    {
        const int fd = ::open(fivePath.c_str(), O_RDONLY | O_CLOEXEC);
        std::string piece(65'536, '\0');
        for (off_t at = 0; ::pread(fd, piece.data(), piece.size(), at) > 0; at += 65'536) {}
        ::close(fd);
    }
    const double readSeconds = reading.nsecsElapsed() / 1e9;
    std::cout << "[Measure] 5 MB to the page: file " << 5.0 / fileSeconds << " MB/s, from memory on the same channel "
              << 5.0 / memorySeconds << " MB/s (ratio " << memorySeconds / fileSeconds << "), raw pread "
              << 5.0 / readSeconds << " MB/s\n";
    coordinator->shutdown();
}

// The viewer page's socket on devplane, without a browser (plain loopback is enough here).
class ViewerSocket {
public:
    ViewerSocket(const DevplaneProcess& devplane, const QString& origin) : socket_(origin) {
        QObject::connect(&socket_, &QWebSocket::textMessageReceived, &socket_,
                         [this](const QString& text) { texts.push_back(Json::parse(text.toStdString(), nullptr, false)); });
        QObject::connect(&socket_, &QWebSocket::disconnected, &socket_, [this] { closed = true; });
        socket_.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/viewer-ws").arg(devplane.signalingPort())));
        testing::waitUntil([this] { return socket_.state() == QAbstractSocket::ConnectedState || closed; });
    }
    void send(const Json& message) { socket_.sendTextMessage(QString::fromStdString(message.dump())); }
    bool waitFor(size_t count) { return testing::waitUntil([&] { return texts.size() >= count; }); }
    int closeCode() const { return int(socket_.closeCode()); }
    std::vector<Json> texts;
    bool closed = false;

private:
    QWebSocket socket_;
};

TEST(ViewerRelay, RelaysOffersCandidatesAndAnswersAndStartsTheStreamOnceAnswered) {
    DevplaneOptions options;
    options.environment.insert(config::Config::kFirebaseProjectId, kProject);
    DevplaneProcess devplane(options);
    ASSERT_TRUE(devplane.ok()) << devplane.output().toStdString();

    const auto page = testing::httpRequest("GET", devplane.webURL() + "/viewer");
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.body.contains(QStringLiteral("ws://127.0.0.1:%1/viewer-ws").arg(devplane.signalingPort()).toUtf8()));
    EXPECT_EQ(testing::httpRequest("GET", devplane.webURL() + "/viewer.js").status, 200);

    ViewerSocket stranger(devplane, QStringLiteral("http://127.0.0.1:1"));
    EXPECT_TRUE(testing::waitUntil([&] { return stranger.closed; }));
    EXPECT_EQ(stranger.closeCode(), 1008);
    EXPECT_TRUE(devplane.waitForOutput(QStringLiteral("viewer refused origin http://127.0.0.1:1")));

    ViewerSocket viewer(devplane, devplane.webOrigin());
    const Json offer{{"type", "WEBRTC_OFFER"}, {"payload", {{"sdp", "v=0 offer-secret-ufrag"}}}};
    viewer.send(offer);
    ASSERT_TRUE(viewer.waitFor(1));
    EXPECT_EQ(viewer.texts[0], (Json{{"type", "VIEWER_ERROR"}, {"payload", {{"reason", "no-agent"}}}}));

    const auto owner = devplane.signIn();
    AgentConnection agent(devplane, owner, kProject, "DEV-E2E-RELAY");
    ASSERT_TRUE(agent.registered()) << devplane.output().toStdString();
    const size_t before = agent.received.size();
    viewer.send(Json{{"type", "START_STREAM"}, {"payload", Json::object()}});
    viewer.send(offer);
    viewer.send(Json{{"type", "WEBRTC_ICE_CANDIDATE"}, {"payload", {{"candidate", "candidate:1"}, {"sdpMLineIndex", 0}}}});
    ASSERT_TRUE(testing::waitUntil([&] { return agent.received.size() >= before + 2; }));
    ASSERT_TRUE(viewer.waitFor(2));
    EXPECT_EQ(viewer.texts[1]["payload"]["reason"], "type") << "only offers and candidates are relayed";
    const Json relayed = agent.received[before];
    EXPECT_EQ(relayed["type"], "WEBRTC_OFFER");
    EXPECT_EQ(relayed["sourceRole"], "browser");
    EXPECT_EQ(relayed["protocolVersion"], "0.1.0");
    EXPECT_FALSE(relayed["sessionId"].get<std::string>().empty());
    EXPECT_TRUE(relayed.contains("requestId") && relayed.contains("timestamp"));
    EXPECT_EQ(relayed["payload"], offer["payload"]);
    EXPECT_EQ(agent.received[before + 1]["payload"]["candidate"], "candidate:1");

    agent.send("AGENT_READY", Json::object());
    const size_t beforeAnswer = agent.received.size();
    agent.send("WEBRTC_ANSWER", Json{{"sdp", "v=0 answer-secret-ufrag"}});
    ASSERT_TRUE(viewer.waitFor(3));
    EXPECT_EQ(viewer.texts[2], (Json{{"type", "WEBRTC_ANSWER"}, {"payload", {{"sdp", "v=0 answer-secret-ufrag"}}}}));
    EXPECT_TRUE(devplane.waitForOutput(QStringLiteral("viewer received WEBRTC_ANSWER")));
    // devplane, as the control plane, starts the stream once the answer is on its way to the page.
    ASSERT_TRUE(testing::waitUntil([&] { return agent.received.size() > beforeAnswer; }));
    const Json start = agent.received[beforeAnswer];
    EXPECT_EQ(start["type"], "START_STREAM");
    EXPECT_EQ(start["sessionId"], relayed["sessionId"]);
    EXPECT_EQ(start["sourceRole"], "browser");
    EXPECT_EQ(start["payload"], Json::object());
    EXPECT_TRUE(start.contains("requestId") && start.contains("timestamp"));
    EXPECT_TRUE(devplane.waitForOutput(QStringLiteral("START_STREAM sent to the answering agent")));
    // Candidates from the agent start nothing.
    agent.send("WEBRTC_ICE_CANDIDATE", Json{{"candidate", "candidate:2"}, {"sdpMLineIndex", 0}});
    ASSERT_TRUE(viewer.waitFor(4));
    EXPECT_EQ(viewer.texts[3]["type"], "WEBRTC_ICE_CANDIDATE");
    EXPECT_EQ(viewer.texts.size(), 4u) << "nothing else reaches the page";
    EXPECT_EQ(agent.received.size(), beforeAnswer + 1) << "one START_STREAM per answer";
    EXPECT_FALSE(devplane.output().contains(QStringLiteral("secret-ufrag"))) << "descriptions are never logged";
}

// The page says why it shows no picture: no agent takes its offer (it offers again until one does),
// then the agent has the offer and no answer came. Its picture fills the window below the status
// line, scaled with its proportions kept. Loopback only; no media flows.
TEST(ViewerPage, SaysWhyThereIsNoPictureAndFitsTheWindow) {
    DevplaneOptions options;
    options.environment.insert(config::Config::kFirebaseProjectId, kProject);
    DevplaneProcess devplane(options);
    ASSERT_TRUE(devplane.ok()) << devplane.output().toStdString();

    QProcess node;
    QByteArray out;
    QObject::connect(&node, &QProcess::readyReadStandardOutput, &node, [&] { out += node.readAllStandardOutput(); });
    QObject::connect(&node, &QProcess::readyReadStandardError, &node, [&] {
        const QByteArray chunk = node.readAllStandardError();
        std::fwrite(chunk.constData(), 1, size_t(chunk.size()), stderr);
    });
    const QString source = qEnvironmentVariable("VT_SOURCE_DIR");
    node.start(QStringLiteral("/usr/bin/node"),
               {source + QStringLiteral("/tests/e2e/viewer_driver.mjs"), source + QStringLiteral("/tools"),
                QStringLiteral("/usr/bin/chromium"), devplane.webURL() + QStringLiteral("/viewer"),
                QStringLiteral("status")});
    ASSERT_TRUE(node.waitForStarted(5000));
    QElapsedTimer elapsed;
    elapsed.start();
    const auto lines = [&] {
        std::vector<Json> parsed;
        for (const auto& line : out.trimmed().split('\n'))
            if (!line.isEmpty()) parsed.push_back(Json::parse(line.toStdString(), nullptr, false));
        return parsed;
    };
    ASSERT_TRUE(testing::waitUntil([&] { return !lines().empty() || node.state() == QProcess::NotRunning; }, 60000));
    ASSERT_FALSE(lines().empty()) << "the viewer driver said nothing";
    std::cout << "[Measure] viewer page to \"no agent connected\": " << elapsed.elapsed() << " ms\n";
    const Json first = lines().front();
    ASSERT_EQ(first.value("phase", ""), "no-agent") << first.dump();
    const Json layout = first["layout"];
    EXPECT_EQ(layout["objectFit"], "contain");
    EXPECT_EQ(layout["width"], layout["windowWidth"]);
    EXPECT_NEAR(layout["bottom"].get<double>(), layout["windowHeight"].get<double>(), 1.0);
    EXPECT_NEAR(layout["height"].get<double>(),
                layout["windowHeight"].get<double>() - layout["statusHeight"].get<double>(), 1.0);

    // An agent connects: the page's next offer reaches it.
    const auto owner = devplane.signIn();
    AgentConnection agent(devplane, owner, kProject, "DEV-E2E-PAGE");
    ASSERT_TRUE(agent.registered()) << devplane.output().toStdString();
    const qint64 registered = elapsed.elapsed();
    EXPECT_TRUE(testing::waitUntil([&] {
        for (const auto& message : agent.received)
            if (message["type"] == "WEBRTC_OFFER") return true;
        return false;
    }, 10000));
    ASSERT_TRUE(testing::waitUntil([&] { return node.state() == QProcess::NotRunning; }, 30000));
    std::cout << "[Measure] agent registered to the page waiting for its answer (driver ended): "
              << elapsed.elapsed() - registered << " ms\n";
    out += node.readAllStandardOutput();
    ASSERT_FALSE(lines().empty());
    const Json last = lines().back();
    EXPECT_EQ(last.value("phase", ""), "waiting") << last.dump();
    EXPECT_EQ(node.exitCode(), 0);
}

}  // namespace
}  // namespace vantorel::e2e
