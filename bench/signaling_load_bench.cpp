// The signalling connection under load: a devplane-style WebSocket server on 127.0.0.1 (a thread of
// its own) sends "GET_CURSOR_POSITION" requests at 1k, 5k and 20k a second for a few seconds each
// to the agent's signalling service (the real service, Qt socket and routing). Each is answered as
// the agent does it: the display list (RandR) and the pointer read from an X server (Xvfb of the
// bench's own, or $DISPLAY), then "CURSOR_POSITION" under its request id. Per rate: the sustained answer rate, the p99 time from
// sending a request to reading its answer, how many went unanswered, whether the connection (and
// its ping watchdog, shortened here to a 1 s ping and 3 s pong time-out) held, and the resident
// memory after. Beside it, in the same run and on the same server, a bare loopback echo: a plain
// QWebSocket client that sends every frame straight back, the transport's own ceiling.
// Goal: no connection lost at any rate, answers >= 5,000 a second, memory back near its baseline.
//   bench_signaling_load [seconds per rate=5]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "process_cpu.h"
#include "core/clock.h"
#include "core/iso8601.h"
#include "core/scheduler.h"
#include "platform/linux/linux_display_list.h"
#include "platform/linux/xcb_connection.h"
#include "platform/linux/xtest_event_poster.h"
#include "protocol/status_payloads.h"
#include "signaling/connection_authority.h"
#include "signaling/device_proof_source.h"
#include "signaling/qt_signaling_socket.h"
#include "signaling/signaling_router.h"
#include "signaling/signaling_service.h"
#include "support/own_x_server.h"

namespace {

using namespace vantorel;

constexpr int kRates[] = {1000, 5000, 20000};
constexpr qint64 kGraceMs = 2000;

qint64 residentKilobytes() { return vantorel::bench::statusKilobytes(::getpid(), "VmRSS"); }

struct PhaseResult {
    qint64 sent = 0;
    qint64 answered = 0;
    qint64 answeredInWindow = 0;
    double seconds = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    bool lost = false;
};

// The control plane's side: sends requests at a rate and times their answers. Lives on its thread.
class LoadServer final : public QObject {
public:
    LoadServer() {
        server_ = new QWebSocketServer(QStringLiteral("load"), QWebSocketServer::NonSecureMode, this);
        server_->setMaxPendingConnections(4);
        connect(server_, &QWebSocketServer::newConnection, this, [this] { adopt(server_->nextPendingConnection()); });
    }

    quint16 listen() {
        server_->listen(QHostAddress::LocalHost, 0);
        return server_->serverPort();
    }

    // With `handshake` the first frame must be a REGISTER, answered by SESSION_CREATED.
    void expect(bool handshake) { handshake_ = handshake; }
    bool ready() const { return ready_.load(); }
    bool lost() const { return lost_.load(); }

    void startPhase(int phase, int rate, int seconds, std::function<void(PhaseResult)> done) {
        phase_ = phase;
        rate_ = rate;
        seconds_ = seconds;
        done_ = std::move(done);
        sentAt_.assign(size_t(rate) * size_t(seconds), -1);
        latencies_.clear();
        latencies_.reserve(sentAt_.size());
        result_ = {};
        clock_.start();
        pacer_ = new QTimer(this);
        pacer_->setTimerType(Qt::PreciseTimer);
        connect(pacer_, &QTimer::timeout, this, [this] { pace(); });
        pacer_->start(1);
    }

private:
    void adopt(QWebSocket* socket) {
        if (socket_) socket_->abort();
        socket_ = socket;
        ready_ = !handshake_;
        lost_ = false;
        connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) { heard(text); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            if (socket == socket_) lost_ = true;
        });
    }

    void heard(const QString& text) {
        if (!ready_) {
            if (text.contains(QStringLiteral("\"REGISTER\""))) {
                sessionId_ = QStringLiteral("9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d");
                socket_->sendTextMessage(envelope(QStringLiteral("SESSION_CREATED"), QString(),
                                                  QStringLiteral(R"({"agentId":"bench","clientId":"bench"})")));
                ready_ = true;
            }
            return;
        }
        static const QString marker = QStringLiteral("\"requestId\":\"l");
        const qsizetype at = text.indexOf(marker);
        if (at < 0 || !pacer_) return;
        // "l<phase>-<n>"
        const qsizetype dash = text.indexOf(QLatin1Char('-'), at + marker.size());
        const qsizetype end = text.indexOf(QLatin1Char('"'), dash + 1);
        if (dash < 0 || end < 0) return;
        bool ok = false;
        const int phase = text.mid(at + marker.size(), dash - at - marker.size()).toInt(&ok);
        const qint64 n = text.mid(dash + 1, end - dash - 1).toLongLong(&ok);
        if (!ok || phase != phase_ || n < 0 || n >= qint64(sentAt_.size()) || sentAt_[size_t(n)] < 0) return;
        const qint64 now = clock_.nsecsElapsed();
        latencies_.push_back(now - sentAt_[size_t(n)]);
        sentAt_[size_t(n)] = -1;
        ++result_.answered;
        if (now <= qint64(seconds_) * 1'000'000'000) ++result_.answeredInWindow;
    }

    QString envelope(const QString& type, const QString& requestId, const QString& payload) {
        const qint64 wall = QDateTime::currentMSecsSinceEpoch();
        if (wall / 1000 != stampSecond_) {
            stampSecond_ = wall / 1000;
            stamp_ = QString::fromStdString(core::formatIso8601Seconds(wall).value_or(""));
        }
        QString text = QStringLiteral(R"({"type":")") + type + QStringLiteral(R"(","sessionId":")") + sessionId_ +
                       QStringLiteral(R"(","timestamp":")") + stamp_ +
                       QStringLiteral(R"(","protocolVersion":"0.1.0","sourceRole":"server")");
        if (!requestId.isEmpty()) text += QStringLiteral(R"(,"requestId":")") + requestId + QStringLiteral("\"");
        return text + QStringLiteral(R"(,"payload":)") + payload + QStringLiteral("}");
    }

    void pace() {
        const qint64 now = clock_.nsecsElapsed();
        const qint64 window = qint64(seconds_) * 1'000'000'000;
        if (now < window && socket_) {
            const qint64 due = std::min<qint64>(now * rate_ / 1'000'000'000, qint64(sentAt_.size()));
            for (; result_.sent < due; ++result_.sent) {
                sentAt_[size_t(result_.sent)] = clock_.nsecsElapsed();
                socket_->sendTextMessage(envelope(QStringLiteral("GET_CURSOR_POSITION"),
                                                  QStringLiteral("l%1-%2").arg(phase_).arg(result_.sent),
                                                  QStringLiteral("{}")));
            }
            return;
        }
        if (now < window + kGraceMs * 1'000'000) return;
        pacer_->deleteLater();
        pacer_ = nullptr;
        result_.seconds = double(seconds_);
        result_.lost = lost_.load();
        std::sort(latencies_.begin(), latencies_.end());
        if (!latencies_.empty()) {
            result_.p50Ms = double(latencies_[latencies_.size() / 2]) / 1e6;
            result_.p99Ms = double(latencies_[std::min(latencies_.size() - 1, latencies_.size() * 99 / 100)]) / 1e6;
        }
        done_(result_);
    }

    QWebSocketServer* server_;
    QWebSocket* socket_ = nullptr;
    QTimer* pacer_ = nullptr;
    QElapsedTimer clock_;
    QString sessionId_;
    QString stamp_;
    qint64 stampSecond_ = -1;
    bool handshake_ = false;
    std::atomic<bool> ready_{false};
    std::atomic<bool> lost_{false};
    int phase_ = 0;
    int rate_ = 0;
    int seconds_ = 0;
    std::vector<qint64> sentAt_;
    std::vector<qint64> latencies_;
    PhaseResult result_;
    std::function<void(PhaseResult)> done_;
};

// Answers "GET_CURSOR_POSITION" from the display list and the pointer, as the agent's stream family
// does; the routing table holds no other entry of the coordinator's.
class CursorAnswers final {
public:
    CursorAnswers(platform::DisplayList& displays, platform::EventPoster& pointer)
        : displays_(displays), pointer_(pointer) {}
    void cursorPosition(const signaling::Request& r) {
        const auto list = displays_.displays();
        const auto at = pointer_.pointerPosition();
        protocol::CursorPositionPayload position;
        if (!list.empty() && at && list.front().width > 0 && list.front().height > 0) {
            position.x = std::clamp((at->x - list.front().originX) / double(list.front().width), 0.0, 1.0);
            position.y = std::clamp((at->y - list.front().originY) / double(list.front().height), 0.0, 1.0);
        }
        r.answer(protocol::MessageType::cursorPosition, position);
    }

private:
    platform::DisplayList& displays_;
    platform::EventPoster& pointer_;
};

class FixedProof final : public signaling::DeviceProofSource {
public:
    QCoro::Task<std::optional<std::string>> proof(std::string, std::string, std::string,
                                                  std::shared_ptr<core::Cancellation>) override {
        co_return std::string(43, 'p');
    }
};

class CountingLifecycle final : public signaling::SignalingLifecycleDelegate {
public:
    void didConnect(signaling::SignalingService&, const std::optional<std::string>&) override {}
    void didDisconnect(signaling::SignalingService&, const signaling::SignalingError&) override { ++losses; }
    void didReceiveSessionCreated(signaling::SignalingService&, const std::string&) override {}
    void didReceiveMcpActivity(signaling::SignalingService&, const storage::McpActivitySnapshot&) override {}
    int losses = 0;
};

template <typename Done>
bool waitFor(Done done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

PhaseResult runPhase(LoadServer& server, int phase, int rate, int seconds) {
    PhaseResult result;
    std::atomic<bool> finished{false};
    QMetaObject::invokeMethod(&server, [&] {
        server.startPhase(phase, rate, seconds, [&](PhaseResult r) {
            result = r;
            finished = true;
        });
    }, Qt::QueuedConnection);
    waitFor([&] { return finished.load(); }, (seconds + 30) * 1000);
    return result;
}

void printRow(const char* way, int rate, const PhaseResult& r, qint64 rssKb, bool lost) {
    std::printf(
        "%-6s %6d/s  sent %7lld  answered %7lld  sustained %6.0f/s  p50 %8.2f ms  p99 %8.2f ms  lost %-3s  RSS %6lld kB\n",
        way, rate, static_cast<long long>(r.sent), static_cast<long long>(r.answered),
        r.seconds > 0 ? double(r.answeredInWindow) / r.seconds : 0.0, r.p50Ms, r.p99Ms, lost ? "yes" : "no",
        static_cast<long long>(rssKb));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + "/cache").toUtf8());
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    QThread serverThread;
    auto* server = new LoadServer;
    server->moveToThread(&serverThread);
    serverThread.start();
    quint16 port = 0;
    QMetaObject::invokeMethod(server, [&] { port = server->listen(); }, Qt::BlockingQueuedConnection);
    const QString url = QStringLiteral("ws://127.0.0.1:%1/ws").arg(port);
    std::printf("bench_signaling_load: %d s per rate, server on %s\n", seconds, qPrintable(url));

    // The bare echo first: the transport's ceiling on this machine now.
    const qint64 rssStart = residentKilobytes();
    {
        QMetaObject::invokeMethod(server, [&] { server->expect(false); }, Qt::BlockingQueuedConnection);
        QWebSocket echo;
        QObject::connect(&echo, &QWebSocket::textMessageReceived, &echo,
                         [&echo](const QString& text) { echo.sendTextMessage(text); });
        echo.open(QUrl(url));
        if (!waitFor([&] { return server->ready() && echo.state() == QAbstractSocket::ConnectedState; }, 10000))
            return std::fprintf(stderr, "the echo client did not connect\n"), 1;
        int phase = 0;
        for (const int rate : kRates) {
            const auto r = runPhase(*server, ++phase, rate, seconds);
            printRow("echo", rate, r, residentKilobytes(), r.lost);
        }
        echo.close();
        waitFor([] { return false; }, 200);
    }

    // The agent's signalling service.
    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    const auto configuration = config::Config::fromMap({
        {"APP_ENV", "local"},
        {"SIGNALING_URL", url.toStdString()},
        {"SESSION_BASE_URL", "http://127.0.0.1:9"},
        {"CONTROL_PLANE_URL", "http://127.0.0.1:9"},
        {"FIREBASE_PROJECT_ID", "demo-load-bench"},
    });
    QMetaObject::invokeMethod(server, [&] { server->expect(true); }, Qt::BlockingQueuedConnection);
    auto lifecycle = std::make_shared<CountingLifecycle>();
    std::string display = qEnvironmentVariable("DISPLAY").toStdString();
    std::unique_ptr<testing::OwnXServer> own;
    if (display.empty()) {
        own = std::make_unique<testing::OwnXServer>("1920x1080x24", std::vector<std::string>{"+extension", "RANDR"});
        display = own->display();
    }
    const auto x = std::make_shared<platform::XDisplay>(display);
    platform::LinuxDisplayList displays(x);
    platform::XTestEventPoster pointer(x);
    if (displays.displays().empty()) return std::fprintf(stderr, "no display on %s\n", display.c_str()), 1;
    auto messages = std::make_shared<CursorAnswers>(displays, pointer);
    signaling::SignalingService service(
        signaling::SignalingService::Dependencies{configuration, scheduler,
                                                  signaling::qtSignalingSocketFactory(scheduler),
                                                  std::make_shared<FixedProof>(), [] { return std::string("bench"); }},
        std::nullopt, "BENCH-DEVICE", "bench-owner");
    signaling::ConnectionAuthority authority(service);
    signaling::SignalingRouter router(service, authority);
    router.request(protocol::MessageType::getCursorPosition, messages, &CursorAnswers::cursorPosition);
    service.setLifecycleDelegate(lifecycle);
    service.setFirebaseToken("bench-token");
    service.setWatchdogTiming(std::chrono::milliseconds(1000), std::chrono::milliseconds(3000));
    service.connect(std::nullopt);
    if (!waitFor([&] { return server->ready() && service.sessionId().has_value(); }, 10000))
        return std::fprintf(stderr, "the signalling service did not connect\n"), 1;
    waitFor([] { return false; }, 500);
    const qint64 rssConnected = residentKilobytes();
    int phase = 10;
    bool goal = true;
    for (const int rate : kRates) {
        const int lossesBefore = lifecycle->losses;
        const auto r = runPhase(*server, ++phase, rate, seconds);
        const bool lost = r.lost || lifecycle->losses != lossesBefore;
        printRow("agent", rate, r, residentKilobytes(), lost);
        goal = goal && !lost && double(r.answeredInWindow) / r.seconds >= std::min(rate, 5000) * 0.98;
    }
    // Memory after the last rate: once its queue has drained, and once the request ids it used have
    // had their minute.
    waitFor([] { return false; }, 5000);
    const qint64 rssSoon = residentKilobytes();
    waitFor([] { return false; }, 65000);
    std::printf("RSS: start %lld kB, agent connected %lld kB, 5 s after the last rate %lld kB, 70 s after %lld kB\n",
                static_cast<long long>(rssStart), static_cast<long long>(rssConnected),
                static_cast<long long>(rssSoon), static_cast<long long>(residentKilobytes()));
    std::printf("connection losses reported to the agent: %d\n", lifecycle->losses);
    std::printf("goal (no connection lost, answers >= 5,000 a second where offered): %s\n", goal ? "met" : "NOT met");

    service.disconnect(true);
    waitFor([] { return false; }, 200);
    QMetaObject::invokeMethod(server, [server] { delete server; }, Qt::BlockingQueuedConnection);
    serverThread.quit();
    serverThread.wait();
    return 0;
}
