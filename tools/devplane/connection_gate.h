#pragma once
// Every connection to the local control plane passes one gate, before the HTTP server sees it:
// - at most Limits::maxConnections are open at once (HTTP and WebSocket, all ports together);
//   one more is closed as soon as it is accepted;
// - an HTTP request whose head or body is over its bound is answered 431 or 413 and the
//   connection closed, before the HTTP server buffers or parses the rest;
// - an HTTP connection that starts no request for Limits::idleTimeoutMs is closed (a WebSocket
//   is watched by the signalling side once upgraded), and one the HTTP server gave up on is
//   closed at once instead of lingering;
// - a port may have a Takeover: once a connection's first request head is complete, the takeover
//   may claim it, and then gets the connection with that head still unread, before the HTTP
//   server has read any of it (the signalling side's own WebSocket frames, see raw_websocket.h).
//   A claimed connection still counts towards the bound until it closes.
// - a port may speak TLS: each connection's handshake starts as soon as it is admitted, and the
//   gate and the HTTP server see only the decrypted stream.

#include <QByteArray>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "tools/devplane/limits.h"

class QHostAddress;
class QObject;
class QTcpServer;
class QTcpSocket;

namespace vantorel::devplane {

// Who may take a connection away from the HTTP server.
struct Takeover {
    // Looks at a complete request head (request line and headers, up to the blank line).
    std::function<bool(const QByteArray& head)> claims;
    // Gets the connection, detached from the HTTP server, with the head not yet read.
    std::function<void(QTcpSocket* connection)> adopt;
};

class ConnectionGate {
public:
    explicit ConnectionGate(const Limits& limits) : limits_(limits) {}
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    // A server listening on address:port whose connections pass this gate, owned by parent;
    // nullptr when the port cannot be bound. `label` names the port in log lines; with `tls` the
    // port speaks TLS only.
    QTcpServer* listen(const QHostAddress& address, quint16 port, const QString& label, QObject* parent,
                       Takeover takeover = {}, std::optional<QSslConfiguration> tls = std::nullopt);

    const Limits& limits() const { return limits_; }
    // Connections open now.
    int openConnections();

    // Takes a freshly accepted connection into account; false (and nothing kept) when it would
    // be one more than the bound.
    bool admit(QTcpSocket* socket);

private:
    void forgetClosed();

    const Limits limits_;
    std::vector<QPointer<QTcpSocket>> open_;
};

}  // namespace vantorel::devplane
