#include "e2e_support.h"

#include "coordinator/coordinator_bindings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QProcess>
#include <QFileInfo>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <xcb/xcb.h>

#include "account/await_task.h"
#include "account/http_client.h"
#include "account/native_device_credential_client.h"
#include "account/native_device_signing_key.h"
#include "core/clock.h"
#include "core/iso8601.h"
#include "core/scheduler.h"
#include "input/native_remote_input.h"
#include "platform/linux/x11_display_capture.h"
#include "platform/linux/xcb_connection.h"
#include "support/event_loop.h"

namespace vantorel::e2e {
namespace {

const QString kInsideFlag = QStringLiteral("--vt-inside-loopback-namespace");
const QString kInterfaceFlag = QStringLiteral("--vt-namespace-interface");

bool ip(const QStringList& arguments) { return QProcess::execute(QStringLiteral("/usr/sbin/ip"), arguments) == 0; }
using Json = nlohmann::json;

QString deviceProof(const testing::DevplaneProcess& devplane, const testing::DevplaneSignIn& owner,
                    const QString& project, const QString& deviceId) {
    core::SystemClock clock;
    core::QtScheduler scheduler{clock};
    auto http = std::make_shared<account::QtHttpClient>(scheduler, true);
    auto client = account::NativeDeviceCredentialClient::create(devplane.controlURL().toStdString(),
                                                                project.toStdString(), true, http, clock);
    const auto raw = account::NativeDeviceSigningKey::generateRawRepresentation();
    if (!client || !raw) return {};
    const auto key = account::NativeDeviceSigningKey::fromRawRepresentation(raw.value());
    if (!key) return {};
    auto proof = account::tasks::awaitTask(
        client->proof(owner.uid.toStdString(), deviceId.toStdString(), owner.idToken.toStdString(), *key));
    return proof && *proof ? QString::fromStdString(proof->value()) : QString();
}

std::string now() { return core::formatIso8601Seconds(QDateTime::currentMSecsSinceEpoch()).value_or(""); }


}  // namespace

bool insideLoopbackNamespace() {
    if (!QCoreApplication::arguments().contains(kInsideFlag)) return false;
    // A new network namespace starts with loopback down. The interface is one end of a veth pair
    // (not named "veth…", which libnice leaves out as a container's); both ends stay here.
    static const bool up = [] {
        if (!ip({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}))
            return false;
        if (!QCoreApplication::arguments().contains(kInterfaceFlag)) return true;
        return ip(QStringLiteral("link add vt0 type veth peer name vt1").split(' ')) &&
               ip({QStringLiteral("addr"), QStringLiteral("add"), QString::fromLatin1(kNamespaceInterfaceAddress) +
                   QStringLiteral("/24"), QStringLiteral("dev"), QStringLiteral("vt0")}) &&
               ip(QStringLiteral("link set vt1 up").split(' ')) && ip(QStringLiteral("link set vt0 up").split(' ')) &&
               ip(QStringLiteral("route add default dev vt0").split(' '));
    }();
    return up;
}

NamespaceRun runInsideLoopbackNamespace(const QString& test, int timeoutMs, NamespaceNetwork network) {
    NamespaceRun run;
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&child, &QProcess::readyRead, &child, [&] {
        const QByteArray chunk = child.readAll();
        run.output += chunk.toStdString();
        std::fwrite(chunk.constData(), 1, size_t(chunk.size()), stdout);
        std::fflush(stdout);
    });
    // unshare runs ip, then this executable, each with an argument list.
    QStringList arguments{QStringLiteral("-n"), QStringLiteral("--"), QCoreApplication::applicationFilePath(),
                          kInsideFlag, QStringLiteral("--gtest_filter=") + test};
    if (network == NamespaceNetwork::withInterface) arguments.append(kInterfaceFlag);
    child.start(QStringLiteral("/usr/bin/unshare"), arguments);
    if (!child.waitForStarted(5000)) {
        run.notPermitted = true;
        run.output = "unshare could not be started";
        return run;
    }
    testing::waitUntil([&] { return child.state() == QProcess::NotRunning; }, timeoutMs);
    if (child.state() != QProcess::NotRunning) {
        child.kill();
        child.waitForFinished(5000);
        run.output += "\n(timed out)";
        return run;
    }
    run.output += child.readAll().toStdString();
    run.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    run.notPermitted = run.exitCode != 0 && run.output.find("unshare failed") != std::string::npos;
    return run;
}

XvfbDisplay::XvfbDisplay(int width, int height) : width_(width), height_(height) {
    // A display number no other server on this machine holds (lock files are shared across namespaces).
    for (int n = 100 + int(getpid() % 500), tries = 0; tries < 50; ++n, ++tries) {
        if (QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))) continue;
        server_ = std::make_unique<QProcess>();
        server_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The server ends with this process, however that ends.
        server_->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
        server_->start(QStringLiteral("/usr/bin/Xvfb"),
                       {QStringLiteral(":%1").arg(n), QStringLiteral("-screen"), QStringLiteral("0"),
                        QStringLiteral("%1x%2x24").arg(width).arg(height), QStringLiteral("-nolisten"),
                        QStringLiteral("tcp"), QStringLiteral("-noreset"), QStringLiteral("+extension"),
                        QStringLiteral("MIT-SHM"), QStringLiteral("+extension"), QStringLiteral("RANDR")});
        if (!server_->waitForStarted(5000)) return;
        const QString name = QStringLiteral(":%1").arg(n);
        const bool up = testing::waitUntil(
            [&] {
                if (server_->state() == QProcess::NotRunning) return true;
                xcb_connection_t* c = xcb_connect(name.toLatin1().constData(), nullptr);
                const bool connected = xcb_connection_has_error(c) == 0;
                xcb_disconnect(c);
                return connected;
            },
            10'000);
        if (up && server_->state() == QProcess::Running) {
            name_ = name;
            return;
        }
        server_.reset();
    }
}

XvfbDisplay::~XvfbDisplay() {
    if (!server_) return;
    server_->terminate();
    if (!server_->waitForFinished(5000)) server_->kill();
    server_->waitForFinished(5000);
}

bool XvfbDisplay::paintBars(const std::vector<uint32_t>& colours) const {
    xcb_connection_t* c = xcb_connect(name_.toLatin1().constData(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
    const int count = int(colours.size());
    for (int i = 0; i < count; ++i) {
        const uint32_t value[] = {colours[size_t(i)]};
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, value);
        const int16_t left = int16_t(width_ * i / count);
        const xcb_rectangle_t bar{left, 0, uint16_t(width_ * (i + 1) / count - left), uint16_t(height_)};
        xcb_poly_fill_rectangle(c, screen->root, gc, 1, &bar);
    }
    xcb_free_gc(c, gc);
    // A round trip: every request above has been handled once the reply is here.
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    const bool ok = reply != nullptr;
    std::free(reply);
    xcb_disconnect(c);
    return ok;
}

AgentConnection::AgentConnection(const testing::DevplaneProcess& devplane, const testing::DevplaneSignIn& owner,
                                 const QString& project, const QString& deviceId)
    : socket_(devplane.webOrigin()) {
    QObject::connect(&socket_, &QWebSocket::textMessageReceived, &socket_,
                     [this](const QString& text) { receive(text); });
    socket_.open(QUrl(devplane.signalingURL()));
    if (!testing::waitUntil([this] { return socket_.state() == QAbstractSocket::ConnectedState; })) return;
    const QString proof = deviceProof(devplane, owner, project, deviceId);
    if (proof.isEmpty()) return;
    const Json envelope{{"type", "REGISTER"},
                        {"sessionId", ""},
                        {"timestamp", now()},
                        {"protocolVersion", "0.1.0"},
                        {"sourceRole", "agent"},
                        {"payload",
                         {{"agentName", "E2E Desk"},
                          {"deviceId", deviceId.toStdString()},
                          {"uid", owner.uid.toStdString()},
                          {"token", owner.idToken.toStdString()},
                          {"deviceProof", proof.toStdString()},
                          {"humanWebRTCVersion", 1},
                          {"chatActionVersion", 1},
                          {"mcpActivityVersion", 1}}}};
    socket_.sendTextMessage(QString::fromStdString(envelope.dump()));
    testing::waitUntil([this] { return registered(); });
}

void AgentConnection::send(const std::string& type, const Json& payload) {
    const Json envelope{{"type", type},          {"sessionId", sessionId_},    {"timestamp", now()},
                        {"protocolVersion", "0.1.0"}, {"sourceRole", "agent"}, {"payload", payload}};
    socket_.sendTextMessage(QString::fromStdString(envelope.dump()));
}

void AgentConnection::receive(const QString& text) {
    const Json envelope = Json::parse(text.toStdString(), nullptr, false);
    if (!envelope.is_object() || !envelope.contains("type")) return;
    received.push_back(envelope);
    const std::string type = envelope.value("type", "");
    const Json payload = envelope.value("payload", Json::object());
    if (type == "SESSION_CREATED") {
        sessionId_ = envelope.value("sessionId", "");
    } else if (type == "WEBRTC_OFFER" && onOffer) {
        onOffer(payload.value("sdp", ""));
    } else if (type == "WEBRTC_ICE_CANDIDATE" && onCandidate) {
        std::optional<std::string> mid;
        if (payload.contains("sdpMid") && payload["sdpMid"].is_string()) mid = payload["sdpMid"].get<std::string>();
        onCandidate(payload.value("candidate", ""), mid, payload.value("sdpMLineIndex", 0));
    }
}

void EnvelopeDelegate::sendAnswer(const protocol::WebrtcAnswerPayload& payload) const {
    ++answers;
    lastAnswer = payload.sdp;
    connection_.send("WEBRTC_ANSWER", Json{{"sdp", payload.sdp}});
}

void EnvelopeDelegate::sendIceCandidate(const protocol::WebrtcIceCandidatePayload& payload) const {
    candidates.push_back(payload.candidate);
    Json body{{"candidate", payload.candidate}};
    if (payload.sdpMid) body["sdpMid"] = *payload.sdpMid;
    if (payload.sdpMLineIndex) body["sdpMLineIndex"] = *payload.sdpMLineIndex;
    connection_.send("WEBRTC_ICE_CANDIDATE", body);
}

StreamingAgent::StreamingAgent(core::Scheduler& scheduler, testing::DevplaneProcess& devplane, Setup setup)
    : display(setup.width, setup.height),
      agent(devplane, devplane.signIn(), setup.project, setup.device),
      delegate(std::make_shared<EnvelopeDelegate>(agent)),
      factory(std::make_shared<media::GstPeerConnectionFactory>(scheduler, std::move(setup.peerOptions))),
      service(media::WebRTCService::Dependencies{scheduler, factory, media::VmSessionChecks{}, decodeViewerInput,
                                                 [](const std::string&) {}}) {
    service.setDelegate(delegate);
    service.setInputDelegate(input);
    if (!display.ok() || !display.paintBars(setup.bars)) return;
    capture = std::make_unique<media::CaptureService>(
        scheduler,
        std::make_shared<platform::X11DisplayCapture>(
            std::make_shared<platform::XDisplay>(display.name().toStdString()), scheduler, nullptr),
        nullptr, nullptr);
    agent.onOffer = [this](const std::string& sdp) {
        capture->stopCapture();
        auto source = capture->prepareVideoSource([this] { return factory->createVideoSource(); });
        service.handleOffer(sdp, source, std::nullopt, delegate);
        capture->startCaptureIfNeeded();
    };
    agent.onCandidate = [this](const std::string& candidate, std::optional<std::string> mid, int32_t index) {
        service.addIceCandidate(candidate, std::move(mid), index);
    };
}

StreamingAgent::~StreamingAgent() {
    // The capture ends before its service and capturer go (no frame is in flight at their end).
    if (!capture) return;
    capture->stopCapture();
    testing::waitUntil([&] { return capture->pendingStops() == 0; });
}

void StreamingAgent::endViewer() {
    capture->stopCapture();
    service.withdrawVmPeer();
}

std::optional<media::ViewerInput> decodeViewerInput(std::string_view bytes, media::ViewerLane lane) {
    // The agent's own decoder, so the test sends what the product receives.
    static const media::ViewerInputDecoder decode = coordinator::viewerInputDecoder();
    return decode(bytes, lane);
}

Json runViewer(const testing::DevplaneProcess& devplane, const QString& mode, int runs, int timeoutMs,
               const QString& query, ViewerBrowser browser) {
    const QString source = qEnvironmentVariable("VT_SOURCE_DIR");
    QProcess node;
    node.setProcessChannelMode(QProcess::SeparateChannels);
    QByteArray out;
    QObject::connect(&node, &QProcess::readyReadStandardOutput, &node, [&] { out += node.readAllStandardOutput(); });
    QObject::connect(&node, &QProcess::readyReadStandardError, &node, [&] {
        const QByteArray chunk = node.readAllStandardError();
        std::fwrite(chunk.constData(), 1, size_t(chunk.size()), stderr);
    });
    QStringList arguments{source + QStringLiteral("/tests/e2e/viewer_driver.mjs"), source + QStringLiteral("/tools"),
                          browser == ViewerBrowser::firefox ? QStringLiteral("/usr/bin/firefox-esr")
                                                            : QStringLiteral("/usr/bin/chromium"),
                          devplane.webURL() + QStringLiteral("/viewer") + query, mode, QString::number(runs)};
    if (browser == ViewerBrowser::chromium) arguments.append(QStringLiteral("stock"));
    node.start(QStringLiteral("/usr/bin/node"), arguments);
    if (!node.waitForStarted(5000)) return Json{{"error", "node could not be started"}};
    // Woken only by the driver's end or output (not polled): the benches count this process's CPU
    // while the driver holds a stream.
    QEventLoop wait;
    QObject::connect(&node, &QProcess::finished, &wait, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &wait, &QEventLoop::quit);
    if (node.state() != QProcess::NotRunning) wait.exec();
    if (node.state() != QProcess::NotRunning) {
        node.kill();
        node.waitForFinished(5000);
        return Json{{"error", "the viewer driver timed out"}};
    }
    out += node.readAllStandardOutput();
    const auto lines = out.trimmed().split('\n');
    const Json result = Json::parse(lines.isEmpty() ? std::string() : lines.last().toStdString(), nullptr, false);
    return result.is_object() ? result : Json{{"error", "unreadable driver output: " + out.toStdString()}};
}

}  // namespace vantorel::e2e
