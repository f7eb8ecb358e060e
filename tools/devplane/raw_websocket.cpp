#include "tools/devplane/raw_websocket.h"

#include <QCryptographicHash>
#include <QList>
#include <QTcpSocket>
#include <QtEndian>
#include <utility>

#include "core/json.h"
#include "tools/devplane/devplane_log.h"

namespace vantorel::devplane {

namespace {

constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// How long a closing connection waits for the peer's close frame or for its close to go out.
constexpr int kCloseWaitMs = 2000;

enum Opcode : int { opContinuation = 0x0, opText = 0x1, opBinary = 0x2, opClose = 0x8, opPing = 0x9, opPong = 0xA };

// One request head, its header names lower-cased.
struct Head {
    QByteArray method;
    QByteArray target;
    QByteArray version;
    QList<std::pair<QByteArray, QByteArray>> headers;

    QList<QByteArray> values(const QByteArray& name) const {
        QList<QByteArray> found;
        for (const auto& [n, v] : headers)
            if (n == name) found << v;
        return found;
    }
    // The value of a header given exactly once.
    std::optional<QByteArray> single(const QByteArray& name) const {
        const QList<QByteArray> found = values(name);
        if (found.size() != 1) return std::nullopt;
        return found.front();
    }
    // Whether one of the comma-separated items of the header is `token` (any case).
    bool lists(const QByteArray& name, const QByteArray& token) const {
        for (const QByteArray& value : values(name))
            for (const QByteArray& item : value.split(','))
                if (item.trimmed().compare(token, Qt::CaseInsensitive) == 0) return true;
        return false;
    }
    QByteArray path() const {
        const qsizetype query = target.indexOf('?');
        return query < 0 ? target : target.left(query);
    }
};

// Just past the blank line that ends a head (lines end with CRLF or a bare LF), or -1.
qsizetype headEnd(const QByteArray& bytes) {
    for (qsizetype i = bytes.indexOf('\n'); i >= 0; i = bytes.indexOf('\n', i + 1)) {
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
        if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
    }
    return -1;
}

std::optional<Head> parseHead(const QByteArray& bytes) {
    QList<QByteArray> lines = bytes.split('\n');
    for (QByteArray& line : lines)
        if (line.endsWith('\r')) line.chop(1);
    while (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    if (lines.isEmpty()) return std::nullopt;
    const QList<QByteArray> request = lines.front().split(' ');
    if (request.size() != 3) return std::nullopt;
    Head head{request[0], request[1], request[2], {}};
    for (qsizetype n = 1; n < lines.size(); ++n) {
        const qsizetype colon = lines[n].indexOf(':');
        if (colon <= 0 || lines[n].front() == ' ' || lines[n].front() == '\t') return std::nullopt;
        head.headers.emplace_back(lines[n].left(colon).trimmed().toLower(), lines[n].mid(colon + 1).trimmed());
    }
    return head;
}

// Answers 400 and lets the connection go.
void refuseOpening(QTcpSocket* connection, const QString& why) {
    logLine(QStringLiteral("signalling opening refused: %1").arg(why));
    connection->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    QObject::connect(connection, &QAbstractSocket::disconnected, connection, &QObject::deleteLater);
    QTimer::singleShot(kCloseWaitMs, connection, [connection] { connection->abort(); });
    connection->disconnectFromHost();
    if (connection->state() == QAbstractSocket::UnconnectedState) connection->deleteLater();
}

}  // namespace

bool RawWebSocket::isOpeningFor(const QByteArray& head, const QString& path) {
    const auto parsed = parseHead(head);
    return parsed && parsed->method == "GET" && parsed->path() == path.toUtf8() &&
           parsed->lists("upgrade", "websocket");
}

RawWebSocket* RawWebSocket::accept(QTcpSocket* connection, const Limits& limits) {
    QByteArray bytes = connection->readAll();
    const qsizetype end = headEnd(bytes);
    const auto head = end < 0 ? std::nullopt : parseHead(bytes.left(end));
    if (!head) {
        refuseOpening(connection, QStringLiteral("unreadable head"));
        return nullptr;
    }
    const auto key = head->single("sec-websocket-key");
    const auto decodedKey = QByteArray::fromBase64Encoding(key.value_or(QByteArray()),
                                                           QByteArray::AbortOnBase64DecodingErrors);
    QString why;
    if (head->method != "GET" || head->version != "HTTP/1.1")
        why = QStringLiteral("not a GET over HTTP/1.1");
    else if (!head->lists("upgrade", "websocket") || !head->lists("connection", "upgrade"))
        why = QStringLiteral("no upgrade to websocket");
    else if (head->single("sec-websocket-version") != QByteArray("13"))
        why = QStringLiteral("WebSocket version other than 13");
    else if (!decodedKey || decodedKey.decoded.size() != 16)
        why = QStringLiteral("no 16-byte Sec-WebSocket-Key");
    if (!why.isEmpty()) {
        refuseOpening(connection, why);
        return nullptr;
    }
    const QByteArray acceptKey =
        QCryptographicHash::hash(*key + kAcceptGuid, QCryptographicHash::Sha1).toBase64();
    connection->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " +
                      acceptKey + "\r\n\r\n");
    const auto origin = head->single("origin");
    auto* socket = new RawWebSocket(connection, limits, origin ? QString::fromUtf8(*origin) : QString());
    socket->buffer_ = bytes.mid(end);
    // Frames that came with the opening are read once whoever adopts this has connected.
    QMetaObject::invokeMethod(socket, &RawWebSocket::readFrames, Qt::QueuedConnection);
    return socket;
}

RawWebSocket::RawWebSocket(QTcpSocket* connection, const Limits& limits, QString origin)
    : QObject(connection), connection_(connection), limits_(limits), origin_(std::move(origin)) {
    closeWait_.setSingleShot(true);
    closeWait_.setInterval(kCloseWaitMs);
    connect(&closeWait_, &QTimer::timeout, this, &RawWebSocket::abort);
    connect(connection, &QIODevice::readyRead, this, &RawWebSocket::readFrames);
    connect(connection, &QAbstractSocket::disconnected, this, &RawWebSocket::ended);
}

QHostAddress RawWebSocket::peerAddress() const { return connection_ ? connection_->peerAddress() : QHostAddress(); }
quint16 RawWebSocket::peerPort() const { return connection_ ? connection_->peerPort() : 0; }

void RawWebSocket::readFrames() {
    if (!connection_ || ended_) return;
    buffer_ += connection_->readAll();
    while (reading_ && !ended_ && readFrame()) {
    }
    if (!reading_) buffer_.clear();
}

bool RawWebSocket::readFrame() {
    if (buffer_.size() < 2) return false;
    const auto fail = [this](quint16 code, const QString& why) {
        refuse(code, why);
        return false;
    };
    const auto* bytes = reinterpret_cast<const uchar*>(buffer_.constData());
    const bool final = (bytes[0] & 0x80) != 0;
    const int opcode = bytes[0] & 0x0F;
    if ((bytes[0] & 0x70) != 0) return fail(1002, QStringLiteral("reserved bits set"));
    if ((bytes[1] & 0x80) == 0) return fail(1002, QStringLiteral("unmasked frame"));
    quint64 length = bytes[1] & 0x7F;
    qsizetype at = 2;
    if (length == 126) {
        if (buffer_.size() < 4) return false;
        length = qFromBigEndian<quint16>(bytes + 2);
        at = 4;
    } else if (length == 127) {
        if (buffer_.size() < 10) return false;
        length = qFromBigEndian<quint64>(bytes + 2);
        at = 10;
        if (length >> 63) return fail(1002, QStringLiteral("frame length out of range"));
    }
    const bool isControl = (opcode & 0x08) != 0;
    if (isControl && (!final || length > 125)) return fail(1002, QStringLiteral("fragmented or long control frame"));
    // Refused on its header alone: an oversized frame is never buffered.
    if (!isControl && quint64(partial_.size()) + length > limits_.maxMessageBytes)
        return fail(1009, QStringLiteral("message over %1 bytes").arg(limits_.maxMessageBytes));
    if (quint64(buffer_.size() - at) < 4 + length) return false;

    QByteArray payload = buffer_.mid(at + 4, qsizetype(length));
    const char* mask = buffer_.constData() + at;
    for (qsizetype i = 0; i < payload.size(); ++i) payload[i] = char(payload[i] ^ mask[i % 4]);
    buffer_.remove(0, at + 4 + qsizetype(length));
    emit frameReceived();
    if (isControl)
        control(opcode, payload);
    else
        message(opcode, final, std::move(payload));
    return true;
}

void RawWebSocket::message(int opcode, bool final, QByteArray payload) {
    if (opcode == opContinuation) {
        if (!partialOpcode_) return refuse(1002, QStringLiteral("continuation without a message"));
    } else if (opcode == opText || opcode == opBinary) {
        if (partialOpcode_) return refuse(1002, QStringLiteral("new message inside a fragmented one"));
        partialOpcode_ = opcode;
    } else {
        return refuse(1002, QStringLiteral("unknown opcode %1").arg(opcode));
    }
    partial_ += payload;
    if (!final) return;
    const int kind = *std::exchange(partialOpcode_, std::nullopt);
    const QByteArray whole = std::exchange(partial_, QByteArray());
    if (kind != opText || closeSent_) return;  // binary messages, and messages after our close, mean nothing here
    if (!core::json::isUtf8(std::string_view(whole.constData(), size_t(whole.size()))))
        return refuse(1007, QStringLiteral("text that is not UTF-8"));
    emit textMessageReceived(QString::fromUtf8(whole));
}

void RawWebSocket::control(int opcode, const QByteArray& payload) {
    switch (opcode) {
        case opClose:
            if (payload.size() == 1) return refuse(1002, QStringLiteral("close frame of one byte"));
            if (!closeSent_) {
                writeFrame(opClose, payload.left(2));  // the peer's code back, as the protocol asks
                closeSent_ = true;
            }
            reading_ = false;
            closeWait_.start();
            if (connection_) connection_->disconnectFromHost();
            return;
        case opPing:  // never answered: the reason this class exists
        case opPong:
            return;
        default:
            return refuse(1002, QStringLiteral("unknown opcode %1").arg(opcode));
    }
}

void RawWebSocket::refuse(quint16 code, const QString& why) {
    logLine(QStringLiteral("signalling frame refused: %1").arg(why));
    reading_ = false;
    partial_.clear();
    if (!closeSent_) {
        QByteArray payload(2, Qt::Uninitialized);
        qToBigEndian(code, payload.data());
        writeFrame(opClose, payload);
        closeSent_ = true;
    }
    closeWait_.start();
    if (connection_) connection_->disconnectFromHost();
}

void RawWebSocket::sendTextMessage(const QString& text) {
    if (!closeSent_) writeFrame(opText, text.toUtf8());
}

void RawWebSocket::ping() {
    if (!closeSent_) writeFrame(opPing, QByteArray());
}

void RawWebSocket::close(quint16 code, const QString& reason) {
    if (closeSent_) return;
    QByteArray payload(2, Qt::Uninitialized);
    qToBigEndian(code, payload.data());
    payload += reason.toUtf8().left(123);
    writeFrame(opClose, payload);
    closeSent_ = true;
    closeWait_.start();
}

void RawWebSocket::abort() {
    if (connection_) connection_->abort();
    ended();
}

void RawWebSocket::writeFrame(int opcode, const QByteArray& payload) {
    if (!connection_ || connection_->state() != QAbstractSocket::ConnectedState) return;
    QByteArray frame;
    frame.reserve(payload.size() + 10);
    frame.append(char(0x80 | opcode));
    const auto size = quint64(payload.size());
    if (size < 126) {
        frame.append(char(size));
    } else if (size <= 0xFFFF) {
        frame.append(char(126));
        char length[2];
        qToBigEndian(quint16(size), length);
        frame.append(length, 2);
    } else {
        frame.append(char(127));
        char length[8];
        qToBigEndian(size, length);
        frame.append(length, 8);
    }
    frame += payload;
    connection_->write(frame);
}

void RawWebSocket::ended() {
    if (ended_) return;
    ended_ = true;
    reading_ = false;
    closeWait_.stop();
    emit disconnected();
    if (connection_) connection_->deleteLater();
}

}  // namespace vantorel::devplane
