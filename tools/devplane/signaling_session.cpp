#include "tools/devplane/signaling_session.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>
#include <algorithm>
#include <functional>
#include <variant>

#include "core/iso8601.h"
#include "core/json.h"
#include "core/uuid.h"
#include "tools/devplane/bounded.h"
#include "tools/devplane/device_credentials.h"
#include "tools/devplane/devplane_log.h"
#include "tools/devplane/devplane_server.h"
#include "tools/devplane/identity_token.h"
#include "tools/devplane/raw_websocket.h"
#include "tools/devplane/sign_in.h"
#include "tools/devplane/viewer_relay.h"

namespace vantorel::devplane {

namespace {

using Status = QHttpServerResponder::StatusCode;
namespace json = core::json;

constexpr quint16 kPolicyViolation = 1008;
constexpr int kMaxJoinDelayMs = 600'000;
constexpr qsizetype kMaxRecorded = 256;
constexpr qsizetype kMaxRecordedBytes = 16 * 1024 * 1024;
constexpr qint64 kMaxBurstFrames = 1'000'000;
constexpr std::string_view kProtocolVersion = "0.1.0";
// REGISTER is a flat envelope; anything nested deeper than this is not one.
constexpr std::size_t kMaxRegisterDepth = 32;

// One "/ws" socket, whichever side reads its frames; a child of that socket, so it goes with it.
class Peer final : public QObject {
public:
    explicit Peer(QObject* socket) : QObject(socket) {}

    std::function<void(const QString&)> send;
    std::function<void(quint16, const QString&)> close;
    std::function<void()> ping;
    std::function<void()> abort;
    bool accepted = false;   // its Origin passed
    bool closing = false;    // refused: no longer served
    bool registerSeen = false;
    QString sessionId;       // given by SESSION_CREATED; the viewer relay reaches registered agents only
};

// Closes a WebSocket that answers nothing for the idle time. It is pinged whenever it has been
// quiet for a third of that time, so a live peer (whose WebSocket answers pings by itself) is
// never closed, however little it has to say; nor is one that keeps sending frames of any kind.
class IdleWatch final : public QObject {
public:
    IdleWatch(Peer* peer, int idleMs) : QObject(peer), peer_(peer), idleMs_(idleMs) {
        quiet_.start();
        connect(&tick_, &QTimer::timeout, this, &IdleWatch::check);
        tick_.start(std::max(idleMs / 3, 10));
    }
    void heard() { quiet_.restart(); }

private:
    void check() {
        if (quiet_.elapsed() >= idleMs_) {
            logLine(QStringLiteral("signalling closed after %1 ms without an answer").arg(idleMs_));
            tick_.stop();
            peer_->abort();
        } else if (quiet_.elapsed() >= idleMs_ / 3) {
            peer_->ping();
        }
    }

    Peer* peer_;
    const int idleMs_;
    QElapsedTimer quiet_;
    QTimer tick_;
};

struct Registration {
    QString deviceId;
    QString uid;
};
using Verdict = std::variant<Registration, const char*>;  // or the kind of refusal

std::optional<QString> textOf(const std::optional<json::Value>& value) {
    if (!value || !value->isString()) return std::nullopt;
    const std::string_view s = value->string();
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

struct Recorded {
    QString text;
    qsizetype bytes = 0;
};

class SignalingStandIn final : public QObject, public SignalingSessions {
public:
    SignalingStandIn(DevplaneServer& server, const IdentityTokens& tokens, DeviceCredentialIssuer& deviceCredentials)
        : QObject(&server), server_(server), tokens_(tokens), deviceCredentials_(deviceCredentials) {
        auto& signaling = server.signaling();
        signaling.route("/__devplane/signaling/received", QHttpServerRequest::Method::Get,
                        [this] { return received(); });
        signaling.route("/__devplane/signaling/inject", QHttpServerRequest::Method::Post,
                        [this](const QHttpServerRequest& request) { return inject(request.body()); });
        signaling.route("/__devplane/signaling/burst", QHttpServerRequest::Method::Post,
                        [this](const QHttpServerRequest& request) {
                            return burst(request.body(), request.query().queryItemValue(QStringLiteral("count")));
                        });
        signaling.route("/__devplane/signaling/drop", QHttpServerRequest::Method::Post, [this] { return drop(); });
        // The browser viewer's socket (viewer_relay.h); the route only claims the upgrade.
        signaling.route("/viewer-ws", [](const QHttpServerRequest&, QHttpServerResponder&&) {});
        viewerRelay_ = new ViewerRelay(
            server, [this](const auto& envelope) { return toAgents(envelope); },
            [this](const QString& sessionId) {
                const auto open = openPeers();
                return !sessionId.isEmpty() && std::any_of(open.begin(), open.end(), [&](const Peer* peer) {
                           return peer->sessionId == sessionId;
                       });
            },
            [this] {
                const auto open = openPeers();
                return std::any_of(open.begin(), open.end(), [](const Peer* peer) { return !peer->sessionId.isEmpty(); });
            });
    }

    ~SignalingStandIn() override {
        stopping_ = true;
        for (const auto& peer : std::exchange(peers_, {}))
            if (peer) peer->abort();
    }

    void adopt(QWebSocket* socket) override {
        socket->setMaxAllowedIncomingFrameSize(limits().maxMessageBytes);
        socket->setMaxAllowedIncomingMessageSize(limits().maxMessageBytes);
        if (socket->requestUrl().path() == QStringLiteral("/viewer-ws")) {
            viewerRelay_->adopt(socket);
            return;
        }
        if (socket->requestUrl().path() != QStringLiteral("/ws")) {
            logLine(QStringLiteral("signalling refused path %1").arg(shown(socket->requestUrl().path())));
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unknown path"));
            socket->deleteLater();
            return;
        }
        connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        auto* peer = new Peer(socket);
        peer->send = [socket](const QString& text) { socket->sendTextMessage(text); };
        peer->close = [socket](quint16 code, const QString& reason) {
            socket->close(QWebSocketProtocol::CloseCode(code), reason);
        };
        peer->ping = [socket] { socket->ping(); };
        peer->abort = [socket] { socket->abort(); };
        auto* watch = new IdleWatch(peer, limits().idleTimeoutMs);
        const auto heard = [watch] { watch->heard(); };
        connect(socket, &QWebSocket::pong, watch, heard);
        connect(socket, &QWebSocket::textFrameReceived, watch, heard);
        connect(socket, &QWebSocket::binaryFrameReceived, watch, heard);
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, peer](const QString& text) { receive(peer, text); });
        connect(socket, &QWebSocket::disconnected, this, [this, peer] { forget(peer); });
        open(peer, socket->origin(), socket->peerAddress().toString(), socket->peerPort(), QString());
    }

    Takeover takeover() override {
        return Takeover{
            [this](const QByteArray& head) {
                return server_.fault(QStringLiteral("signaling.pongs")) == QStringLiteral("withhold") &&
                       RawWebSocket::isOpeningFor(head, QStringLiteral("/ws"));
            },
            [this](QTcpSocket* connection) { adoptRaw(connection); },
        };
    }

private:
    const Limits& limits() const { return server_.limits(); }

    void adoptRaw(QTcpSocket* connection) {
        RawWebSocket* socket = RawWebSocket::accept(connection, limits());
        if (!socket) return;
        auto* peer = new Peer(socket);
        peer->send = [socket](const QString& text) { socket->sendTextMessage(text); };
        peer->close = [socket](quint16 code, const QString& reason) { socket->close(code, reason); };
        peer->ping = [socket] { socket->ping(); };
        peer->abort = [socket] { socket->abort(); };
        auto* watch = new IdleWatch(peer, limits().idleTimeoutMs);
        connect(socket, &RawWebSocket::frameReceived, watch, [watch] { watch->heard(); });
        connect(socket, &RawWebSocket::textMessageReceived, this,
                [this, peer](const QString& text) { receive(peer, text); });
        connect(socket, &RawWebSocket::disconnected, this, [this, peer] { forget(peer); });
        open(peer, socket->origin(), socket->peerAddress().toString(), socket->peerPort(),
             QStringLiteral(" (pongs withheld)"));
    }

    void open(Peer* peer, const QString& origin, const QString& address, quint16 port, const QString& mode) {
        peers_.emplace_back(peer);
        if (origin != QStringLiteral("http://127.0.0.1:%1").arg(server_.ports().web)) {
            logLine(QStringLiteral("signalling refused origin %1")
                        .arg(origin.isEmpty() ? QStringLiteral("(none)") : shown(origin)));
            peer->closing = true;
            peer->close(kPolicyViolation, QStringLiteral("origin not allowed"));
            return;
        }
        peer->accepted = true;
        lastOrigin_ = origin;
        logLine(QStringLiteral("signalling connected from %1:%2%3").arg(address).arg(port).arg(mode));
    }

    void forget(Peer* peer) {
        if (stopping_) return;
        logLine(QStringLiteral("signalling disconnected"));
        std::erase_if(peers_, [peer](const QPointer<Peer>& p) { return p.isNull() || p == peer; });
    }

    void receive(Peer* peer, const QString& text) {
        const QByteArray utf8 = text.toUtf8();
        logLine(QStringLiteral("signalling received %1 bytes").arg(utf8.size()));
        record(text, utf8.size());
        if (peer->accepted && !peer->closing && !peer->sessionId.isEmpty())
            viewerRelay_->fromAgent(text, peer->sessionId, [peer](const QString& reply) { peer->send(reply); });
        if (!peer->accepted || peer->closing || std::exchange(peer->registerSeen, true)) return;
        if (server_.fault(QStringLiteral("signaling.register")) == QStringLiteral("ignore")) {
            logLine(QStringLiteral("signalling register ignored"));
            return;
        }
        const Verdict verdict = checkRegister(utf8);
        if (const auto* kind = std::get_if<const char*>(&verdict)) {
            logLine(QStringLiteral("signalling register refused: %1").arg(QLatin1String(*kind)));
            peer->closing = true;
            peer->close(kPolicyViolation, QStringLiteral("register refused"));
            return;
        }
        const Registration registration = std::get<Registration>(verdict);
        const int delay = joinDelayMs();
        const auto answer = [this, target = QPointer<Peer>(peer), registration] {
            if (target && !target->closing) sessionCreated(*target, registration);
        };
        if (delay == 0)
            answer();
        else
            QTimer::singleShot(delay, Qt::PreciseTimer, peer, answer);
    }

    int joinDelayMs() const {
        bool ok = false;
        const int delay = server_.fault(QStringLiteral("signaling.joinDelayMs")).toInt(&ok);
        return ok && delay > 0 ? std::min(delay, kMaxJoinDelayMs) : 0;
    }

    Verdict checkRegister(const QByteArray& text) const {
        auto document = json::parseObject(std::string_view(text.constData(), size_t(text.size())),
                                          json::Limits{size_t(limits().maxMessageBytes), kMaxRegisterDepth});
        if (!document) return "unreadable";
        const json::Value root = document->root();
        if (textOf(root.find("type")) != QStringLiteral("REGISTER")) return "type";
        const auto timestamp = textOf(root.find("timestamp"));
        const auto requestId = root.find("requestId");
        const auto payload = root.find("payload");
        if (!textOf(root.find("sessionId")) || !timestamp || !core::parseIso8601(timestamp->toStdString()) ||
            textOf(root.find("protocolVersion")) != QLatin1String(kProtocolVersion.data(), kProtocolVersion.size()) ||
            textOf(root.find("sourceRole")) != QStringLiteral("agent") || (requestId && !requestId->isString()) ||
            !payload || !payload->isObject())
            return "envelope";

        const auto agentName = textOf(payload->find("agentName"));
        const QString deviceId = textOf(payload->find("deviceId")).value_or(QString());
        const QString uid = textOf(payload->find("uid")).value_or(QString());
        const QString token = textOf(payload->find("token")).value_or(QString());
        const QString proof = textOf(payload->find("deviceProof")).value_or(QString());
        const bool versions = std::all_of(
            std::begin(kVersionNames), std::end(kVersionNames), [&payload](std::string_view name) {
                const auto version = payload->find(name);
                return version && version->type() == json::Type::integer;
            });
        if (!agentName || deviceId.isEmpty() || uid.isEmpty() || token.isEmpty() || proof.isEmpty() || !versions)
            return "payload";

        const auto claims = readTokenClaims(token.toUtf8());
        if (!claims) return "token";
        if (claims->audience != projectId()) return "audience";
        if (tokens_.ownerOf(token) != claims->subject) return "token";
        if (uid != claims->subject) return "uid";
        if (!deviceCredentials_.consumeDeviceProof(proof, uid, deviceId)) return "proof";
        return Registration{deviceId, uid};
    }

    void sessionCreated(Peer& peer, const Registration& registration) {
        const auto timestamp = core::formatIso8601Seconds(QDateTime::currentMSecsSinceEpoch());
        json::Writer writer;
        writer.beginObject();
        writer.key("type");
        writer.string("SESSION_CREATED");
        const std::string sessionId = core::uuidLower();
        writer.key("sessionId");
        writer.string(sessionId);
        writer.key("timestamp");
        writer.string(timestamp.value_or(std::string()));
        writer.key("protocolVersion");
        writer.string(kProtocolVersion);
        writer.key("sourceRole");
        writer.string("server");
        writer.key("payload");
        writer.beginObject();
        writer.key("agentId");
        writer.string(registration.deviceId.toStdString());
        writer.key("clientId");
        writer.string(registration.uid.toStdString());
        writer.endObject();
        writer.endObject();
        const auto text = std::move(writer).result();
        if (!text || !timestamp) {
            logLine(QStringLiteral("signalling could not write SESSION_CREATED"));
            return;
        }
        peer.sessionId = QString::fromStdString(sessionId);
        peer.send(QString::fromStdString(*text));
        logLine(QStringLiteral("signalling session created for device %1").arg(shown(registration.deviceId)));
    }

    void record(const QString& text, qsizetype bytes) {
        appendBounded(recorded_, Recorded{text, bytes}, kMaxRecorded);
        qsizetype total = 0;
        for (const Recorded& r : recorded_) total += r.bytes;
        while (recorded_.size() > 1 && total > kMaxRecordedBytes) total -= recorded_.takeFirst().bytes;
    }

    // Accepted sockets that are still served.
    std::vector<Peer*> openPeers() const {
        std::vector<Peer*> open;
        for (const auto& peer : peers_)
            if (peer && peer->accepted && !peer->closing) open.push_back(peer);
        return open;
    }

    int toAgents(const std::function<QString(const QString&)>& envelope) {
        int sent = 0;
        for (Peer* peer : openPeers()) {
            if (peer->sessionId.isEmpty()) continue;
            const QString text = envelope(peer->sessionId);
            if (text.isEmpty()) continue;
            peer->send(text);
            ++sent;
        }
        return sent;
    }

    QHttpServerResponse received() const {
        json::Writer writer;
        writer.beginObject();
        writer.key("messages");
        writer.beginArray();
        for (const Recorded& r : recorded_) writer.string(r.text.toStdString());
        writer.endArray();
        writer.key("origin");
        if (lastOrigin_)
            writer.string(lastOrigin_->toStdString());
        else
            writer.null();
        writer.key("connections");
        writer.integer(qint64(openPeers().size()));
        writer.endObject();
        const auto text = std::move(writer).result();
        if (!text) return QHttpServerResponse(Status::InternalServerError);
        return QHttpServerResponse(QByteArray("application/json"), QByteArray::fromStdString(*text));
    }

    QHttpServerResponse inject(const QByteArray& body) {
        if (!json::isUtf8(std::string_view(body.constData(), size_t(body.size()))))
            return QHttpServerResponse(Status::BadRequest);
        const std::vector<Peer*> open = openPeers();
        if (open.empty()) return QHttpServerResponse(Status::Conflict);
        const QString text = QString::fromUtf8(body);
        for (Peer* peer : open) peer->send(text);
        logLine(QStringLiteral("signalling injected %1 bytes into %2 sockets").arg(body.size()).arg(open.size()));
        return QHttpServerResponse(Status::NoContent);
    }

    QHttpServerResponse burst(const QByteArray& body, const QString& countText) {
        bool ok = false;
        const qint64 count = countText.toLongLong(&ok);
        if (!ok || count < 1 || count > kMaxBurstFrames ||
            !json::isUtf8(std::string_view(body.constData(), size_t(body.size()))))
            return QHttpServerResponse(Status::BadRequest);
        const std::vector<Peer*> open = openPeers();
        if (open.empty()) return QHttpServerResponse(Status::Conflict);
        const QString frame = QString::fromUtf8(body);
        for (qint64 n = 0; n < count; ++n) {
            const QString text = QString(frame).replace(QStringLiteral("{n}"), QString::number(n));
            for (Peer* peer : open) peer->send(text);
        }
        logLine(QStringLiteral("signalling burst of %1 frames into %2 sockets").arg(count).arg(open.size()));
        return QHttpServerResponse(Status::NoContent);
    }

    QHttpServerResponse drop() {
        int dropped = 0;
        for (const auto& peer : std::vector<QPointer<Peer>>(peers_)) {
            if (!peer) continue;
            ++dropped;
            peer->abort();
        }
        logLine(QStringLiteral("signalling dropped %1 sockets").arg(dropped));
        return QHttpServerResponse(Status::NoContent);
    }

    static constexpr std::string_view kVersionNames[] = {"humanWebRTCVersion", "chatActionVersion",
                                                         "mcpActivityVersion"};

    DevplaneServer& server_;
    const IdentityTokens& tokens_;
    DeviceCredentialIssuer& deviceCredentials_;
    std::vector<QPointer<Peer>> peers_;
    QList<Recorded> recorded_;
    std::optional<QString> lastOrigin_;
    bool stopping_ = false;
    ViewerRelay* viewerRelay_ = nullptr;  // a child of the server
};

}  // namespace

SignalingSessions& installSignaling(DevplaneServer& server, const IdentityTokens& tokens,
                                    DeviceCredentialIssuer& deviceCredentials) {
    return *new SignalingStandIn(server, tokens, deviceCredentials);
}

}  // namespace vantorel::devplane
