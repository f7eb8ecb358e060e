#pragma once
// The local control plane: the web application (sign-in pages, hand-off), the signalling
// server (WebSocket at "/ws" plus its own HTTP routes) and the control plane's HTTP interface,
// each on its own loopback port; with a certificate, the control plane's interface is also served
// over TLS on a fourth port. Every connection passes one ConnectionGate (see limits.h).

#include <QHash>
#include <QHttpServer>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <optional>

#include "tools/devplane/connection_gate.h"
#include "tools/devplane/limits.h"
#include "tools/devplane/state_file.h"

namespace vantorel::devplane {

class SignalingSessions;

struct Ports {
    quint16 web = 3000;
    quint16 signaling = 3001;
    quint16 control = 3002;
    // The control plane over TLS; served only when start() is given a TLS configuration.
    quint16 controlTls = 0;
};

class DevplaneServer : public QObject {
    Q_OBJECT
public:
    explicit DevplaneServer(const Limits& limits = {}, QObject* parent = nullptr);
    // Keeps accounts, tokens, device keys and documents in the state file at `statePath` across runs.
    DevplaneServer(const Limits& limits, const QString& statePath, QObject* parent = nullptr);
    ~DevplaneServer() override;

    const Limits& limits() const { return gate_.limits(); }
    StateFile& state() { return state_; }

    // Listens on 127.0.0.1 only; a port of 0 picks a free one. False when a port is taken. With
    // `controlTls`, the control plane's routes are also served over TLS on `requested.controlTls`.
    bool start(const Ports& requested, std::optional<QSslConfiguration> controlTls = std::nullopt);
    const Ports& ports() const { return bound_; }

    QHttpServer& web() { return web_; }
    QHttpServer& control() { return control_; }
    // HTTP routes served on the signalling port, beside the WebSocket at "/ws" (signaling_session.h).
    QHttpServer& signaling() { return signaling_; }

    // Fault switches that endpoints consult; set by tests over "/__devplane/faults".
    QString fault(const QString& name) const { return faults_.value(name); }
    void setFault(const QString& name, const QString& value);

private:
    void installCommonRoutes(QHttpServer& server, const char* name);
    void onNewSocket();

    ConnectionGate gate_;
    StateFile state_;
    QHttpServer web_;
    QHttpServer control_;
    QHttpServer signaling_;
    SignalingSessions* signalingSessions_ = nullptr;
    QHash<QString, QString> faults_;
    Ports bound_{0, 0, 0, 0};
};

}  // namespace vantorel::devplane
