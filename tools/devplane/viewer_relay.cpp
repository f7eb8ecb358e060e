#include "tools/devplane/viewer_relay.h"

#include <QDateTime>
#include <QFile>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QWebSocket>
#include <algorithm>

#include "core/iso8601.h"
#include "core/json.h"
#include "core/uuid.h"
#include "tools/devplane/devplane_log.h"
#include "tools/devplane/devplane_server.h"

namespace vantorel::devplane {
namespace {

namespace json = core::json;

constexpr std::string_view kProtocolVersion = "0.1.0";
constexpr std::size_t kMaxDepth = 16;

QByteArray resource(const QString& name) {
    QFile file(QStringLiteral(":/devplane/viewer/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Where a person finds the agent's current link: the same words on the root page and an old link's.
constexpr const char* kWhereTheLinkIs =
    "<p>The viewer is at <code>http://127.0.0.1:3000/&lt;session id&gt;</code>, the link the agent gives "
    "once it is connected: <code>scripts/run</code> prints it in its terminal "
    "(<code>[run] Connected. Viewer: &hellip;</code>) and in the agent's log, and the agent's window shows it "
    "(its QR code and &ldquo;Copy link&rdquo;).</p>";

QByteArray smallPage(const char* body) {
    return QByteArray("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>devplane</title></head>"
                      "<body>") +
           body + kWhereTheLinkIs + "</body></html>";
}

bool relayedFromViewer(std::string_view type) { return type == "WEBRTC_OFFER" || type == "WEBRTC_ICE_CANDIDATE"; }
bool relayedToViewer(std::string_view type) { return type == "WEBRTC_ANSWER" || type == "WEBRTC_ICE_CANDIDATE"; }

std::optional<std::string> typeAndPayload(const std::string& type, const json::Value& payload) {
    json::Writer writer;
    writer.beginObject();
    writer.key("type");
    writer.string(type);
    writer.key("payload");
    writer.value(payload);
    writer.endObject();
    return std::move(writer).result();
}

// An envelope to one agent session as the owner's browser sends it; `payload` writes the payload.
QString browserEnvelope(const std::string& type, const QString& sessionId,
                        const std::function<void(json::Writer&)>& payload) {
    json::Writer writer;
    writer.beginObject();
    writer.key("type");
    writer.string(type);
    writer.key("sessionId");
    writer.string(sessionId.toStdString());
    writer.key("timestamp");
    writer.string(core::formatIso8601Seconds(QDateTime::currentMSecsSinceEpoch()).value_or(std::string()));
    writer.key("protocolVersion");
    writer.string(kProtocolVersion);
    writer.key("sourceRole");
    writer.string("browser");
    writer.key("requestId");
    writer.string(core::uuidLower());
    writer.key("payload");
    payload(writer);
    writer.endObject();
    const auto envelope = std::move(writer).result();
    return envelope ? QString::fromStdString(*envelope) : QString();
}

}  // namespace

ViewerRelay::ViewerRelay(DevplaneServer& server, ToAgents toAgents, HoldsSession holdsSession, HoldsAny holdsAny)
    : QObject(&server),
      server_(server),
      toAgents_(std::move(toAgents)),
      holdsSession_(std::move(holdsSession)),
      holdsAny_(std::move(holdsAny)) {
    server.web().route("/", QHttpServerRequest::Method::Get, [] {
        return QHttpServerResponse(
            QByteArray("text/html; charset=utf-8"),
            smallPage("<p>This is devplane, the local control plane the agent works against in local mode: its "
                      "sign-in, signalling and browser viewer, on this machine only.</p>"));
    });
    server.web().route("/viewer", QHttpServerRequest::Method::Get, [this] { return page(); });
    server.web().route("/viewer.js", QHttpServerRequest::Method::Get, [] {
        return QHttpServerResponse(QByteArray("text/javascript; charset=utf-8"), resource(QStringLiteral("viewer.js")));
    });
    // The session link the agent shows (terminal, QR code, "Copy link"); routes added later never
    // reach a single-segment path, so this stays the last web route of one segment.
    server.web().route("/<arg>", QHttpServerRequest::Method::Get, [this](const QString& sessionId) {
        if (!holdsSession_(sessionId)) {
            logLine(QStringLiteral("viewer page: no agent holds session %1").arg(shown(sessionId)));
            // Each connection of the agent is a new session with a link of its own.
            return QHttpServerResponse(
                QByteArray("text/html; charset=utf-8"),
                smallPage(holdsAny_() ? "<p>No agent holds this session now: this link is an old one. The agent "
                                        "now has a new link.</p>"
                                      : "<p>No agent holds this session now, and no agent is connected to devplane: "
                                        "this link is an old one. Once the agent connects it has a new link.</p>"),
                QHttpServerResponder::StatusCode::NotFound);
        }
        return page();
    });
}

QHttpServerResponse ViewerRelay::page() const {
    QByteArray html = resource(QStringLiteral("viewer.html"));
    html.replace("{{VIEWER_WS}}", QStringLiteral("ws://127.0.0.1:%1/viewer-ws").arg(server_.ports().signaling).toUtf8());
    return QHttpServerResponse(QByteArray("text/html; charset=utf-8"), html);
}

ViewerRelay::~ViewerRelay() {
    for (const auto& viewer : std::exchange(viewers_, {}))
        if (viewer) viewer->abort();
}

void ViewerRelay::adopt(QWebSocket* socket) {
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    const QString webOrigin = QStringLiteral("http://127.0.0.1:%1").arg(server_.ports().web);
    if (socket->origin() != webOrigin) {
        logLine(QStringLiteral("viewer refused origin %1")
                    .arg(socket->origin().isEmpty() ? QStringLiteral("(none)") : shown(socket->origin())));
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("origin not allowed"));
        return;
    }
    viewers_.emplace_back(socket);
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket](const QString& text) { fromViewer(socket, text); });
    connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        logLine(QStringLiteral("viewer disconnected"));
        std::erase_if(viewers_, [socket](const QPointer<QWebSocket>& v) { return v.isNull() || v == socket; });
    });
    logLine(QStringLiteral("viewer connected"));
}

void ViewerRelay::refuse(QWebSocket* socket, const char* reason) {
    logLine(QStringLiteral("viewer message refused: %1").arg(QLatin1String(reason)));
    socket->sendTextMessage(QStringLiteral("{\"type\":\"VIEWER_ERROR\",\"payload\":{\"reason\":\"%1\"}}")
                                .arg(QLatin1String(reason)));
}

void ViewerRelay::fromViewer(QWebSocket* socket, const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    auto document = json::parseObject(std::string_view(utf8.constData(), size_t(utf8.size())),
                                      json::Limits{size_t(server_.limits().maxMessageBytes), kMaxDepth});
    if (!document) return refuse(socket, "unreadable");
    const json::Value root = document->root();
    const auto type = root.find("type");
    const auto payload = root.find("payload");
    if (!type || !type->isString() || !relayedFromViewer(type->string())) return refuse(socket, "type");
    if (!payload || !payload->isObject()) return refuse(socket, "payload");
    const std::string typeName(type->string());
    const int sent = toAgents_([&](const QString& sessionId) {
        return browserEnvelope(typeName, sessionId, [&](json::Writer& writer) { writer.value(*payload); });
    });
    if (sent == 0) return refuse(socket, "no-agent");
    logLine(QStringLiteral("viewer relayed %1 (%2 bytes) to %3 agents")
                .arg(QString::fromStdString(typeName))
                .arg(utf8.size())
                .arg(sent));
}

void ViewerRelay::fromAgent(const QString& text, const QString& sessionId, const ToAgent& reply) {
    const QByteArray utf8 = text.toUtf8();
    auto document = json::parseObject(std::string_view(utf8.constData(), size_t(utf8.size())),
                                      json::Limits{size_t(server_.limits().maxMessageBytes), kMaxDepth});
    if (!document) return;
    const json::Value root = document->root();
    const auto type = root.find("type");
    const auto role = root.find("sourceRole");
    const auto payload = root.find("payload");
    if (!type || !type->isString() || !relayedToViewer(type->string())) return;
    if (!role || !role->isString() || role->string() != "agent" || !payload || !payload->isObject()) return;
    const auto message = typeAndPayload(std::string(type->string()), *payload);
    if (!message) return;
    int delivered = 0;
    for (const auto& viewer : viewers_) {
        if (!viewer) continue;
        viewer->sendTextMessage(QString::fromStdString(*message));
        ++delivered;
    }
    logLine(QStringLiteral("viewer received %1 (%2 bytes) on %3 sockets")
                .arg(QString::fromStdString(std::string(type->string())))
                .arg(utf8.size())
                .arg(delivered));
    // The stream starts on the control plane's word, never the page's; an offer stops any capture, so
    // the word comes once the answer is on its way to the page.
    if (type->string() != "WEBRTC_ANSWER" || delivered == 0) return;
    const QString start = browserEnvelope("START_STREAM", sessionId, [](json::Writer& writer) {
        writer.beginObject();
        writer.endObject();
    });
    if (start.isEmpty()) return;
    reply(start);
    logLine(QStringLiteral("viewer stream started: START_STREAM sent to the answering agent"));
}

}  // namespace vantorel::devplane
