#pragma once
// What the viewer end-to-end test and the first-frame benchmark share: the loopback-only network
// namespace, the agent's registered connection to devplane, the coordinator's roles as recorders,
// and the headless Chromium driver.

#include <QProcess>
#include <QString>
#include <QWebSocket>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler.h"
#include "media/capture_service.h"
#include "media/webrtc_gst_peer.h"
#include "media/webrtc_service.h"
#include "support/devplane_process.h"

namespace vantorel::e2e {

// What the namespace has besides loopback: nothing, or one interface with an address and the
// default route through it (as a machine on a network has; nothing answers behind it).
enum class NamespaceNetwork { loopbackOnly, withInterface };
// The address of that interface ("vt0", one end of a veth pair whose other end is in the same
// namespace, so it is up and running).
inline constexpr const char* kNamespaceInterfaceAddress = "10.231.0.1";

// True in the child started by runInsideLoopbackNamespace (after it brought loopback up, and the
// interface when it was asked for).
bool insideLoopbackNamespace();

struct NamespaceRun {
    bool notPermitted = false;  // unshare -n was refused here
    int exitCode = -1;
    std::string output;
};
// Runs this executable again with --gtest_filter=<test> inside `unshare -n`, loopback up (and the
// interface, with `withInterface`), and waits for it (up to timeoutMs); its output is printed as it
// comes.
NamespaceRun runInsideLoopbackNamespace(const QString& test, int timeoutMs = 180'000,
                                        NamespaceNetwork network = NamespaceNetwork::loopbackOnly);

// Runs the test `name` again inside a network namespace of its own and returns from the outer
// run; skips only when none can be made here.
#define VT_RUN_IN_NAMESPACE(name, timeoutMs, network)                                                       \
    if (!::vantorel::e2e::insideLoopbackNamespace()) {                                                      \
        const auto run = ::vantorel::e2e::runInsideLoopbackNamespace(QStringLiteral(name), timeoutMs, network); \
        if (run.notPermitted) GTEST_SKIP() << "unshare -n is not permitted here, so no network namespace";  \
        EXPECT_EQ(run.exitCode, 0) << "the run inside the namespace failed (its output is above)";          \
        return;                                                                                             \
    }
#define VT_RUN_IN_LOOPBACK_NAMESPACE(name, timeoutMs) \
    VT_RUN_IN_NAMESPACE(name, timeoutMs, ::vantorel::e2e::NamespaceNetwork::loopbackOnly)

// A private X server of the given screen size (inside the namespace), ended with the object.
class XvfbDisplay {
public:
    XvfbDisplay(int width, int height);
    ~XvfbDisplay();
    bool ok() const { return !name_.isEmpty(); }
    const QString& name() const { return name_; }  // ":N"
    // Fills the root window with seven vertical bars of these colours (0xRRGGBB), left to right.
    bool paintBars(const std::vector<uint32_t>& colours) const;

private:
    std::unique_ptr<QProcess> server_;
    QString name_;
    int width_, height_;
};

// The agent's signalling connection: a Qt WebSocket registered with devplane's own identity token and
// device proof, answered by SESSION_CREATED. Relayed viewer messages go to the callbacks.
class AgentConnection {
public:
    AgentConnection(const testing::DevplaneProcess& devplane, const testing::DevplaneSignIn& owner,
                    const QString& project, const QString& deviceId);
    bool registered() const { return !sessionId_.empty(); }
    void send(const std::string& type, const nlohmann::json& payload);

    // Every envelope that arrived, oldest first.
    std::vector<nlohmann::json> received;
    std::function<void(const std::string& sdp)> onOffer;
    std::function<void(const std::string& candidate, std::optional<std::string> mid, int32_t index)> onCandidate;

private:
    void receive(const QString& text);
    QWebSocket socket_;
    std::string sessionId_;
};

// The coordinator as the WebRTC service's delegate and the connection its peers belong to: answers
// and candidates go out as envelopes.
class EnvelopeDelegate final : public media::WebRTCServiceDelegate, public media::PeerOwner {
public:
    explicit EnvelopeDelegate(AgentConnection& connection) : connection_(connection) {}
    bool accountSignedIn() const override { return true; }
    void sendAnswer(const protocol::WebrtcAnswerPayload& payload) const override;
    void sendIceCandidate(const protocol::WebrtcIceCandidatePayload& payload) const override;
    void handleScreenshotCapture(std::optional<std::string>) const override {}
    void withdrawHumanControl() override {}
    void stopCapture() override {}
    mutable int answers = 0;
    mutable std::string lastAnswer;
    mutable std::vector<std::string> candidates;  // the local candidates sent, in order

private:
    AgentConnection& connection_;
};

// A fake input service that keeps the points of the clicks it was given.
class RecordingInput final : public media::InputService, public media::WebRTCInputDelegate {
public:
    void handleMouseMove(const protocol::InputMouseMovePayload&) override {}
    void handleMouseDown(const protocol::InputMouseDownPayload& p) override { downs.emplace_back(p.x, p.y); }
    void handleMouseUp(const protocol::InputMouseUpPayload& p) override { ups.emplace_back(p.x, p.y); }
    void handleClick(const protocol::InputClickPayload& p) override { clicks.emplace_back(p.x, p.y); }
    void handleScroll(const protocol::InputScrollPayload&) override {}
    void handleText(const protocol::InputTextPayload& p) override { text += p.text; }
    void handleKey(const protocol::InputKeyPayload& p) override { keys.push_back(p.keyCode); }
    void releaseHeldInput() override {}
    bool isStreamIdleTimerRunning() const override { return false; }
    void startStreamIdleTimer() override {}
    media::InputService* inputService() override { return this; }
    std::vector<std::pair<double, double>> clicks, downs, ups;
    std::string text;  // typed text, in order
    std::vector<std::string> keys;
};

// The agent's side of viewer sessions as the product runs it: its connection registered with
// devplane's own identity token and device proof, the WebRTC service on GStreamer, and a display of
// its own painted with seven bars, captured by the capture service into the peer's video source, as
// the coordinator's offer handler and START_STREAM do it. Viewer input reaches `input`.
class StreamingAgent {
public:
    struct Setup {
        QString project;
        QString device;
        int width = 0;
        int height = 0;
        std::vector<uint32_t> bars;  // 0xRRGGBB, left to right
        media::GstPeerOptions peerOptions;
    };
    StreamingAgent(core::Scheduler& scheduler, testing::DevplaneProcess& devplane, Setup setup);
    ~StreamingAgent();
    StreamingAgent(const StreamingAgent&) = delete;
    StreamingAgent& operator=(const StreamingAgent&) = delete;

    bool ok() const { return display.ok() && agent.registered() && capture; }
    // As a silent viewer's end does it: capture stopped, the peer ended with none to follow.
    void endViewer();

    XvfbDisplay display;
    AgentConnection agent;
    std::shared_ptr<EnvelopeDelegate> delegate;
    std::shared_ptr<RecordingInput> input = std::make_shared<RecordingInput>();
    std::shared_ptr<media::GstPeerConnectionFactory> factory;
    media::WebRTCService service;
    std::unique_ptr<media::CaptureService> capture;
};

// The remote-input area's compact-frame decoder, as the WebRTC service takes it.
std::optional<media::ViewerInput> decodeViewerInput(std::string_view bytes, media::ViewerLane lane);

// The browser of the viewer driver: Chromium with the test flags that allow loopback candidates and
// grant a fake camera, or a browser as a person has it (Chromium without them, Firefox ESR).
enum class ViewerBrowser { chromiumForTests, chromium, firefox };

// Runs tests/e2e/viewer_driver.mjs against devplane's viewer page while the event loop serves the
// agent side; its JSON result ({"error": ...} when it failed).
// `query` is appended to the page's address (e.g. "?codec=VP8").
nlohmann::json runViewer(const testing::DevplaneProcess& devplane, const QString& mode, int runs = 1,
                         int timeoutMs = 120'000, const QString& query = {},
                         ViewerBrowser browser = ViewerBrowser::chromiumForTests);

}  // namespace vantorel::e2e
