#include "tools/devplane/connection_gate.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <QHostAddress>
#include <QMetaMethod>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <optional>

#include "core/log.h"

namespace vantorel::devplane {

namespace {

void logLine(const QString& text) { core::log("Devplane", text.toStdString()); }

// A refused client may go on sending what it had started; it is read and dropped, up to this much
// and for this long, so that it gets to read the refusal instead of a reset connection.
constexpr qint64 kDrainBytes = 4 * 1024 * 1024;
constexpr int kDrainMs = 2000;
// Chunk sizes and line ends a chunked body may add to the body bound.
constexpr qint64 kChunkFramingBytes = 4096;

// Just past the blank line that ends a request head, or -1 while it has not ended. Lines end
// with CRLF or with a bare LF, which the HTTP parser accepts as well.
qsizetype headEnd(const QByteArray& bytes) {
    for (qsizetype i = bytes.indexOf('\n'); i >= 0; i = bytes.indexOf('\n', i + 1)) {
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
        if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
    }
    return -1;
}

struct Framing {
    bool malformed = false;
    std::optional<qint64> contentLength;
    bool chunked = false;
};

bool isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// The host of a Host header value ("127.0.0.1:3000", "[::1]:3001", "localhost").
QString hostOf(const QByteArray& value) {
    if (value.startsWith('[')) {
        const qsizetype close = value.indexOf(']');
        return close > 0 ? QString::fromLatin1(value.mid(1, close - 1)) : QString();
    }
    const qsizetype colon = value.indexOf(':');
    return QString::fromLatin1(colon < 0 ? value : value.left(colon));
}

struct Refusal {
    int status;
    const char* reason;
    QString why;
};

// The test routes answer only devplane's own tools and pages: a loopback Host (no name a web page
// could point at this machine), no Origin but devplane's own, and JSON where a body may come (a
// page cannot send that across origins without asking first).
std::optional<Refusal> testRouteRefusal(const QByteArray& head, const ConnectionGate& gate) {
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() < 2) return std::nullopt;  // the HTTP server refuses it itself
    const QUrl target = QUrl::fromEncoded(requestLine[1]).adjusted(QUrl::NormalizePathSegments);
    if (!target.path(QUrl::FullyDecoded).contains(QLatin1String("__devplane"))) return std::nullopt;

    QList<QByteArray> hosts, origins, types;
    for (qsizetype n = 1; n < lines.size(); ++n) {
        const qsizetype colon = lines[n].indexOf(':');
        if (colon <= 0) continue;
        const QByteArray name = lines[n].left(colon).trimmed().toLower();
        const QByteArray value = lines[n].mid(colon + 1).trimmed();
        if (name == "host") hosts << value;
        else if (name == "origin") origins << value;
        else if (name == "content-type") types << value;
    }
    if (hosts.size() != 1 || !isLoopbackHost(hostOf(hosts.front())))
        return Refusal{403, "Forbidden", QStringLiteral("test route asked for through a host that is not loopback")};
    if (!origins.isEmpty()) {
        const QUrl origin(QString::fromLatin1(origins.front()), QUrl::StrictMode);
        const bool own = origins.size() == 1 && origin.isValid() && origin.scheme() == QLatin1String("http") &&
                         isLoopbackHost(origin.host()) && origin.port() > 0 && gate.isOwnPort(quint16(origin.port())) &&
                         origin.path().isEmpty();
        if (!own) return Refusal{403, "Forbidden", QStringLiteral("test route asked for from another origin")};
    }
    const QByteArray method = requestLine[0].toUpper();
    if (method != "GET" && method != "HEAD") {
        const QByteArray type = types.size() == 1 ? types.front().split(';').front().trimmed().toLower() : QByteArray();
        if (type != "application/json")
            return Refusal{415, "Unsupported Media Type", QStringLiteral("test route asked for without a JSON body")};
    }
    return std::nullopt;
}

// How the body after this head is delimited.
Framing framingOf(const QByteArray& head) {
    Framing framing;
    const QList<QByteArray> lines = head.split('\n');
    for (qsizetype n = 1; n < lines.size(); ++n) {  // the request line comes first
        const QByteArray& line = lines[n];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            const bool digits = !value.isEmpty() && value.size() <= 18 &&
                                std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
            const qint64 length = digits ? value.toLongLong() : -1;
            if (!digits || (framing.contentLength && *framing.contentLength != length))
                framing.malformed = true;
            else
                framing.contentLength = length;
        } else if (name == "transfer-encoding") {
            framing.chunked = true;  // the length is not known up front: counted as it arrives
        }
    }
    return framing;
}

// An accepted connection under the gate's watch. Its own readyRead handler is connected before
// the HTTP server's, so it sees each new piece of a request first and can refuse the request
// before the server reads it. The server reads everything available on each readyRead and
// holds an unfinished request in a read transaction, which ends when the request is complete:
// so "no transaction" at readyRead means a new request begins. Without encryption started it is a
// plain TCP connection.
class GatedSocket final : public QSslSocket {
public:
    GatedSocket(const ConnectionGate& gate, QString label, Takeover takeover, QObject* parent)
        : QSslSocket(parent),
          gate_(gate),
          limits_(gate.limits()),
          label_(std::move(label)),
          takeover_(std::move(takeover)) {
        idle_.setSingleShot(true);
        connect(&idle_, &QTimer::timeout, this, &GatedSocket::timedOut);
    }

    void watch() {
        reading_ = connect(this, &QIODevice::readyRead, this, &GatedSocket::inspect);
        idle_.start(limits_.idleTimeoutMs);
    }

    // An HTTP connection between requests: nothing of a request read, held, still unread in the
    // system's buffer, or being answered.
    bool idle() const {
        if (!reading_ || handedOver_ || draining_ || isTransactionStarted() || bytesAvailable() > 0 ||
            bytesToWrite() > 0 || state() != QAbstractSocket::ConnectedState)
            return false;
        int unread = 0;
        return ::ioctl(int(socketDescriptor()), FIONREAD, &unread) == 0 && unread == 0;
    }

    // Closed to make room for a newer connection.
    void evict() {
        logLine(QStringLiteral("%1 connection closed: the oldest idle one makes room").arg(label_));
        drop();
    }

private:
    void inspect() {
        if (!isTransactionStarted()) beginRequest();
        const qint64 fresh = bytesAvailable();
        if (fresh > 0) measure(fresh);
        if (handedOver_) return;
        // A request the HTTP server could not parse leaves the connection with no reader at all.
        QMetaObject::invokeMethod(this, &GatedSocket::dropIfAbandoned, Qt::QueuedConnection);
    }

    void beginRequest() {
        received_ = 0;
        head_.clear();
        headLength_ = -1;
        framing_ = {};
        idle_.start(limits_.idleTimeoutMs);
    }

    void measure(qint64 fresh) {
        received_ += fresh;
        if (headLength_ < 0) {
            head_ += peek(std::min(fresh, limits_.maxHeadBytes + 1 - head_.size()));
            const qsizetype end = headEnd(head_);
            if (end < 0 && head_.size() <= limits_.maxHeadBytes) return;
            if (end < 0 || end > limits_.maxHeadBytes) {
                return refuse(431, "Request Header Fields Too Large",
                              QStringLiteral("head over %1 bytes").arg(limits_.maxHeadBytes));
            }
            headLength_ = end;
            if (const auto refusal = testRouteRefusal(head_.left(end), gate_))
                return refuse(refusal->status, refusal->reason, refusal->why);
            framing_ = framingOf(head_.left(end));
            if (takeover_.claims && takeover_.adopt && takeover_.claims(head_.left(end))) return handOver();
            head_.clear();
            if (framing_.malformed) return refuse(400, "Bad Request", QStringLiteral("unreadable Content-Length"));
            if (framing_.contentLength && *framing_.contentLength > limits_.maxBodyBytes) {
                return refuse(413, "Payload Too Large",
                              QStringLiteral("declared body of %1 bytes over %2")
                                  .arg(*framing_.contentLength)
                                  .arg(limits_.maxBodyBytes));
            }
        }
        const qint64 budget = limits_.maxBodyBytes + (framing_.contentLength ? 0 : kChunkFramingBytes);
        if (received_ - headLength_ > budget) {
            refuse(413, "Payload Too Large", QStringLiteral("body over %1 bytes").arg(limits_.maxBodyBytes));
        }
    }

    // Called from our own reader, which runs before the HTTP server's: once that and its clean-up
    // on disconnection are gone, the HTTP server never looks at this connection again (what it
    // had read of an unfinished head goes back into the buffer).
    void handOver() {
        handedOver_ = true;
        idle_.stop();
        reading_ = {};
        QObject::disconnect(this, &QIODevice::readyRead, nullptr, nullptr);
        QObject::disconnect(this, &QAbstractSocket::disconnected, nullptr, nullptr);
        if (isTransactionStarted()) rollbackTransaction();
        head_.clear();
        takeover_.adopt(this);
    }

    // Answers at once and closes: the HTTP server never sees this request.
    void refuse(int status, const char* reason, const QString& why) {
        logLine(QStringLiteral("%1 request refused with %2: %3").arg(label_).arg(status).arg(why));
        QObject::disconnect(this, &QIODevice::readyRead, nullptr, nullptr);
        if (isTransactionStarted()) commitTransaction();
        skip(bytesAvailable());
        const QByteArray text = QByteArray(reason) + "\n";
        write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
              "\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(text.size()) +
              "\r\nConnection: close\r\n\r\n" + text);
        draining_ = true;
        connect(this, &QIODevice::readyRead, this, &GatedSocket::drain);
        connect(this, &QIODevice::bytesWritten, this, &GatedSocket::endSendingOnceSent);
        flush();
        endSendingOnceSent();
        idle_.start(kDrainMs);
    }

    void drain() {
        drained_ += skip(bytesAvailable());
        if (drained_ > kDrainBytes) drop();
    }

    // The answer is followed by the end of the stream while reading goes on, so the client reads
    // the answer instead of having its connection reset under unread data.
    void endSendingOnceSent() {
        if (sendingEnded_ || bytesToWrite() > 0 || socketDescriptor() < 0) return;
        sendingEnded_ = true;
        ::shutdown(int(socketDescriptor()), SHUT_WR);
    }

    bool anyReader() const { return isSignalConnected(QMetaMethod::fromSignal(&QIODevice::readyRead)); }

    void dropIfAbandoned() {
        if (handedOver_ || draining_ || reading_ || anyReader()) return;
        logLine(QStringLiteral("%1 connection closed: request not understood").arg(label_));
        drop();
    }

    void timedOut() {
        if (handedOver_) return;
        if (draining_) return drop();
        // Without our reader the connection was upgraded (the signalling side watches it now)
        // or abandoned by the HTTP server.
        if (!reading_) {
            if (!anyReader()) drop();
            return;
        }
        logLine(QStringLiteral("%1 connection closed after %2 ms without a new request")
                    .arg(label_)
                    .arg(limits_.idleTimeoutMs));
        drop();
    }

    void drop() {
        idle_.stop();
        abort();
        deleteLater();  // also when the HTTP server no longer listens for the disconnection
    }

    const ConnectionGate& gate_;
    const Limits limits_;
    const QString label_;
    const Takeover takeover_;
    bool handedOver_ = false;
    QTimer idle_;
    QMetaObject::Connection reading_;
    qint64 received_ = 0;
    QByteArray head_;
    qint64 headLength_ = -1;
    Framing framing_;
    bool draining_ = false;
    bool sendingEnded_ = false;
    qint64 drained_ = 0;
};

class GatedServer final : public QTcpServer {
public:
    GatedServer(ConnectionGate& gate, QString label, Takeover takeover, std::optional<QSslConfiguration> tls,
                QObject* parent)
        : QTcpServer(parent),
          gate_(gate),
          label_(std::move(label)),
          takeover_(std::move(takeover)),
          tls_(std::move(tls)) {}

protected:
    void incomingConnection(qintptr descriptor) override {
        auto* socket = new GatedSocket(gate_, label_, takeover_, this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        if (!gate_.admit(socket, label_)) {
            logLine(QStringLiteral("%1 connection refused: %2 connections open")
                        .arg(label_)
                        .arg(gate_.limits().maxConnections));
            socket->abort();
            delete socket;
            return;
        }
        if (tls_) {
            socket->setSslConfiguration(*tls_);
            socket->startServerEncryption();
        }
        socket->watch();  // before the HTTP server connects its own reader
        addPendingConnection(socket);
    }

private:
    ConnectionGate& gate_;
    const QString label_;
    const Takeover takeover_;
    const std::optional<QSslConfiguration> tls_;
};

}  // namespace

QTcpServer* ConnectionGate::listen(const QHostAddress& address, quint16 port, const QString& label, QObject* parent,
                                   Takeover takeover, std::optional<QSslConfiguration> tls) {
    auto* server = new GatedServer(*this, label, std::move(takeover), std::move(tls), parent);
    if (!server->listen(address, port)) {
        delete server;
        return nullptr;
    }
    return server;
}

void ConnectionGate::forgetClosed() {
    std::erase_if(open_, [](const Open& open) {
        return open.socket.isNull() || open.socket->state() == QAbstractSocket::UnconnectedState;
    });
}

int ConnectionGate::openConnections() {
    forgetClosed();
    return int(open_.size());
}

bool ConnectionGate::isOwnPort(quint16 port) const {
    return std::find(ownPorts_.begin(), ownPorts_.end(), port) != ownPorts_.end();
}

bool ConnectionGate::admit(QTcpSocket* socket, const QString& label) {
    forgetClosed();
    const auto onPort = std::count_if(open_.begin(), open_.end(), [&](const Open& open) { return open.label == label; });
    if (onPort >= limits_.maxConnections) {
        // Oldest first: the list keeps the order of acceptance.
        GatedSocket* oldestIdle = nullptr;
        for (auto& open : open_) {
            auto* gated = dynamic_cast<GatedSocket*>(open.socket.data());
            if (open.label == label && gated != nullptr && gated->idle()) {
                oldestIdle = gated;
                break;
            }
        }
        if (oldestIdle == nullptr) return false;
        std::erase_if(open_, [&](const Open& open) { return open.socket.data() == oldestIdle; });
        oldestIdle->evict();
    }
    open_.push_back({socket, label});
    return true;
}

}  // namespace vantorel::devplane
