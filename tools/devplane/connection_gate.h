#pragma once
// Every connection to the local control plane passes one gate, before the HTTP server sees it:
// - at most Limits::maxConnections are open at once on each port (HTTP and WebSocket); when a port
//   is full, its oldest idle HTTP connection (one with no request under way) is closed to make
//   room, and only when none is idle is the new one closed as soon as it is accepted;
// - a request to a test route ("/__devplane/...") is answered 403 unless its Host is a loopback
//   address and its Origin, when it has one, is one of devplane's own, and 415 unless a request
//   other than GET or HEAD says it carries JSON: a web page in a browser can reach none of them;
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
#include <QtGlobal>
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
    // Connections open now, on all ports.
    int openConnections();

    // Takes a freshly accepted connection on the port named `label` into account, closing that
    // port's oldest idle connection when it is full; false (and nothing kept) when none was idle.
    bool admit(QTcpSocket* socket, const QString& label);

    // The ports devplane listens on: an Origin of the test routes must name one of them.
    void setOwnPorts(std::vector<quint16> ports) { ownPorts_ = std::move(ports); }
    bool isOwnPort(quint16 port) const;

private:
    struct Open {
        QPointer<QTcpSocket> socket;
        QString label;
    };
    void forgetClosed();

    const Limits limits_;
    std::vector<Open> open_;
    std::vector<quint16> ownPorts_;
};

}  // namespace vantorel::devplane
