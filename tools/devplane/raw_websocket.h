#pragma once
// A server-side WebSocket whose frames devplane reads and writes itself (RFC 6455), for the one
// thing Qt's WebSocket cannot do: leave a ping unanswered. It gets a connection whose opening
// request is still unread (ConnectionGate's Takeover), answers it with 101 Switching Protocols
// (Sec-WebSocket-Accept = base64(SHA-1(key + the protocol's GUID))) or 400 when it is no
// WebSocket opening, then:
// - reads client frames, which must be masked and use no reserved bit; text, binary and
//   continuation frames make up messages of at most Limits::maxMessageBytes (more closes with
//   1009, a text that is not UTF-8 with 1007, anything else malformed with 1002);
// - ignores ping frames (no pong) and pong frames, answers a close frame with a close frame and
//   ends the connection;
// - writes unmasked, unfragmented frames.
// Every frame it reads is reported (frameReceived), so an idle watch sees a client that keeps
// sending, whatever it sends.

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <optional>

#include "tools/devplane/limits.h"

class QTcpSocket;

namespace vantorel::devplane {

class RawWebSocket final : public QObject {
    Q_OBJECT
public:
    // Whether a complete request head is a WebSocket opening ("GET", an "Upgrade: websocket"
    // header) for this path (the query is not part of it).
    static bool isOpeningFor(const QByteArray& head, const QString& path);

    // Reads and answers the opening request on the connection. The WebSocket, a child of the
    // connection, when it was accepted; none when it was refused (the connection then closes and
    // deletes itself).
    static RawWebSocket* accept(QTcpSocket* connection, const Limits& limits);

    // The Origin header; empty when it was absent or given more than once.
    const QString& origin() const { return origin_; }
    QHostAddress peerAddress() const;
    quint16 peerPort() const;

    void sendTextMessage(const QString& text);
    void ping();
    // Sends a close frame; the connection ends once the peer answers it, or after a short wait.
    void close(quint16 code, const QString& reason);
    // Ends the connection at once, with no close frame.
    void abort();

signals:
    void frameReceived();
    void textMessageReceived(const QString& text);
    // The connection ended; the connection (and this) is deleted later.
    void disconnected();

private:
    RawWebSocket(QTcpSocket* connection, const Limits& limits, QString origin);

    void readFrames();
    // Reads one complete frame from the buffer; false when none is complete yet, or reading ends.
    bool readFrame();
    void message(int opcode, bool final, QByteArray payload);
    void control(int opcode, const QByteArray& payload);
    void refuse(quint16 code, const QString& why);
    void writeFrame(int opcode, const QByteArray& payload);
    void ended();

    QPointer<QTcpSocket> connection_;
    const Limits limits_;
    const QString origin_;
    QByteArray buffer_;
    QByteArray partial_;            // the message being put together from fragments
    std::optional<int> partialOpcode_;  // its opcode while it is unfinished
    bool closeSent_ = false;
    bool reading_ = true;
    bool ended_ = false;
    QTimer closeWait_;
};

}  // namespace vantorel::devplane
