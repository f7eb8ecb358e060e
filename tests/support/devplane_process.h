#pragma once
// Starts the local control plane as its own process on free loopback ports, for one test.

#include <QByteArray>
#include <QHash>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

#include "support/event_loop.h"

namespace vantorel::testing {


struct HttpAnswer {
    int status = 0;  // 0: the connection closed or nothing came in time
    QByteArray body;
    QByteArray location;
};

// A self-signed certificate for 127.0.0.1 and its key, made with openssl for one test; it is its own
// certificate authority.
struct TestCertificate {
    TestCertificate();
    ~TestCertificate();
    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;
    bool ok = false;
    QString folder;
    QString certificate;  // PEM file
    QString key;          // PEM file
    // devplane's arguments that serve the control plane over TLS with it.
    QStringList devplaneArguments() const;
};

// One HTTP request (redirects are not followed); a JSON content type when there is a body.
HttpAnswer httpRequest(const QString& method, const QString& url, const QByteArray& body = {},
                       const QHash<QByteArray, QByteArray>& headers = {});

// An identity token shaped like the ones devplane issues ("sub" the owner, "aud" the project),
// but not issued by it.
QString unsignedIdentityToken(const QString& subject, const QString& audience);

// What devplane's sign-in gives an owner.
struct DevplaneSignIn {
    QString uid;
    QString idToken;  // empty when a step failed
    QString refreshToken;
};

struct DevplaneOptions {
    // Arguments after the port arguments, e.g. {"--max-connections", "4"}.
    QStringList arguments;
    // Variables set for devplane only, over this process's environment (e.g. FIREBASE_PROJECT_ID).
    QHash<QString, QString> environment;
};

class DevplaneProcess {
public:
    // Starts devplane and waits until it reports its ports; check ok() afterwards.
    DevplaneProcess() : DevplaneProcess(DevplaneOptions{}) {}
    explicit DevplaneProcess(const DevplaneOptions& options);
    // Stops it with SIGINT and waits for a clean exit.
    ~DevplaneProcess();

    bool ok() const { return ok_; }
    uint16_t webPort() const { return web_; }
    uint16_t signalingPort() const { return signaling_; }
    uint16_t controlPort() const { return control_; }
    // The control plane over TLS: 0 unless started with --tls-certificate and --tls-key.
    uint16_t controlTlsPort() const { return controlTls_; }
    QString webURL() const;
    QString signalingURL() const;  // ws://127.0.0.1:PORT/ws
    QString controlURL() const;
    QString controlTlsURL() const;  // https://127.0.0.1:PORT
    // The web application's origin, the only Origin the signalling WebSocket accepts.
    QString webOrigin() const;

    // Signs in through the sign-in page, the code's redeem and the custom token exchange, as the
    // agent does, and looks the owner up.
    DevplaneSignIn signIn(const QString& provider = QStringLiteral("google"));

    // The signalling side's test routes (tools/devplane/signaling_session.h).
    HttpAnswer signalingReceived();
    HttpAnswer injectSignaling(const QByteArray& frameText);
    // `count` frames at once, each with "{n}" replaced by its number.
    HttpAnswer burstSignaling(const QByteArray& frameText, int count);
    HttpAnswer dropSignaling();

    // Sets a fault switch (empty value turns it off). True when devplane accepted it.
    bool setFault(const QString& name, const QString& value);
    // Everything devplane printed so far.
    QString output();
    // Waits (running the event loop) until the output contains text.
    bool waitForOutput(const QString& text, int timeoutMs = 5000);
    // SIGINT, then the exit code (-1 when it did not exit cleanly in time).
    int stop(int timeoutMs = 5000);

private:
    QProcess process_;
    QString output_;
    bool ok_ = false;
    uint16_t web_ = 0, signaling_ = 0, control_ = 0, controlTls_ = 0;
};

}  // namespace vantorel::testing
