#include "signaling/qt_signaling_socket.h"

#include <QNetworkRequest>
#include <QUrl>
#include <QWebSocket>

#include "core/async.h"
#include "core/scheduler.h"
#include "signaling/inbound_queue.h"

namespace vantorel::signaling {

namespace {
struct LaterDeleter {
    void operator()(QWebSocket* socket) const {
        // Its own signals may be on the stack: Qt frees it from the event loop.
        socket->disconnect();
        socket->abort();
        socket->deleteLater();
    }
};
}  // namespace

struct QtSignalingSocket::Impl {
    Impl(QtSignalingSocket& owner, core::Scheduler& scheduler, std::chrono::milliseconds handshakeTimeout)
        : owner(owner),
          scheduler(scheduler),
          handshakeTimeout(handshakeTimeout),
          inbound(scheduler, [this](const SignalingSocketEvent& event) {
              if (listener != nullptr) listener->didReceive(event, this->owner);
          }) {}

    // Queued, so the listener never runs inside a call it made on the socket (Qt emits some
    // signals from inside abort() and close()); bounded, so no rate of frames can bury the
    // socket's own work (see InboundQueue).
    void report(SignalingSocketEvent event) {
        if (finished) return;
        inbound.push(std::move(event));
    }

    void handshakeExpired() {
        if (connected || finished || !socket) return;
        report(socket_event::Error{std::string(kHandshakeTimeoutMessage)});
        finished = true;
        socket->abort();
    }

    QtSignalingSocket& owner;
    core::Scheduler& scheduler;
    const std::chrono::milliseconds handshakeTimeout;
    SignalingSocketListener* listener = nullptr;
    std::unique_ptr<QWebSocket, LaterDeleter> socket;
    core::TimerHandle handshakeTimer;
    bool connected = false;
    // After our own handshake time-out nothing more is reported.
    bool finished = false;
    core::Liveness liveness;
    InboundQueue inbound;
};

QtSignalingSocket::QtSignalingSocket(core::Scheduler& scheduler, std::chrono::milliseconds handshakeTimeout)
    : impl_(std::make_unique<Impl>(*this, scheduler, handshakeTimeout)) {}

QtSignalingSocket::~QtSignalingSocket() { impl_->handshakeTimer.cancel(); }

void QtSignalingSocket::setListener(SignalingSocketListener* listener) { impl_->listener = listener; }

void QtSignalingSocket::open(const std::string& url, const std::optional<std::string>& origin) {
    Impl& d = *impl_;
    d.handshakeTimer.cancel();
    d.connected = false;
    d.finished = false;
    d.inbound.clear();
    // QWebSocket sends an Origin header only when given a non-empty one.
    d.socket.reset(new QWebSocket(origin ? QString::fromStdString(*origin) : QString()));
    QWebSocket* socket = d.socket.get();
    socket->setMaxAllowedIncomingFrameSize(kMaxIncomingBytes);
    socket->setMaxAllowedIncomingMessageSize(kMaxIncomingBytes);

    QObject::connect(socket, &QWebSocket::connected, socket, [&d] {
        d.connected = true;
        d.handshakeTimer.cancel();
        d.report(socket_event::Connected{});
    });
    QObject::connect(socket, &QWebSocket::disconnected, socket, [&d, socket] {
        d.handshakeTimer.cancel();
        d.report(
            socket_event::Disconnected{socket->closeReason().toStdString(), static_cast<int>(socket->closeCode())});
    });
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                     [&d](const QString& text) {
                         const QByteArray utf8 = text.toUtf8();
                         d.report(socket_event::Text{std::string_view(utf8.constData(), size_t(utf8.size()))});
                     });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket,
                     [&d](const QByteArray& bytes) { d.report(socket_event::Binary{bytes.toStdString()}); });
    QObject::connect(socket, &QWebSocket::pong, socket,
                     [&d](quint64, const QByteArray&) { d.report(socket_event::Pong{}); });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket,
                     [&d, socket](QAbstractSocket::SocketError) {
                         d.handshakeTimer.cancel();
                         d.report(socket_event::Error{socket->errorString().toStdString()});
                     });

    d.handshakeTimer = d.scheduler.callAfter(d.handshakeTimeout, [alive = d.liveness.token(), &d] {
        if (alive) d.handshakeExpired();
    });
    // No header but Origin, no query of ours; TLS with the default configuration verifies the peer.
    socket->open(QNetworkRequest(QUrl(QString::fromStdString(url), QUrl::StrictMode)));
}

void QtSignalingSocket::sendText(std::string_view text) {
    if (impl_->socket)
        impl_->socket->sendTextMessage(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void QtSignalingSocket::ping() {
    if (impl_->socket) impl_->socket->ping();
}

void QtSignalingSocket::close(int code) {
    if (impl_->socket) impl_->socket->close(static_cast<QWebSocketProtocol::CloseCode>(code));
}

void QtSignalingSocket::forceClose() {
    if (impl_->socket) impl_->socket->abort();
}

void QtSignalingSocket::flush() {
    if (impl_->socket) impl_->socket->flush();
}

SignalingSocketFactory qtSignalingSocketFactory(core::Scheduler& scheduler,
                                                std::chrono::milliseconds handshakeTimeout) {
    return [&scheduler, handshakeTimeout]() -> std::shared_ptr<SignalingSocket> {
        return std::make_shared<QtSignalingSocket>(scheduler, handshakeTimeout);
    };
}

}  // namespace vantorel::signaling
