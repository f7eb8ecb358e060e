// devplane: the local control plane for development and tests.
//   devplane [--web-port N] [--signaling-port N] [--control-port N]
//            [--max-connections N] [--idle-timeout-ms N] [--grant-lifetime-ms N] [--max-grants N]
//            [--tls-certificate PEM --tls-key PEM [--control-tls-port N]] [--state-file FILE]
// Port 0 picks a free port; the bound ports are printed on one line for whoever started it. With a
// certificate and its key, the control plane's routes are also served over TLS (port 0 by default).
// With a state file, accounts, tokens, device keys and documents outlive the run (state_file.h).
// The other options lower the bounds of limits.h (tests use them to reach a bound quickly).
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>

#include "core/log.h"
#include "core/main_thread.h"
#include "core/termination.h"
#include "tools/devplane/devplane_server.h"

namespace {

// Qt's own warnings can quote what a client sent: they go through the same escaping log.
void logQtMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    vantorel::core::log("Devplane", "qt: " + message.toStdString());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    vantorel::core::markMainThread();
    qInstallMessageHandler(logQtMessage);
    const vantorel::devplane::Limits defaults;
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({"web-port", "web application port", "port", "3000"});
    parser.addOption({"signaling-port", "signalling WebSocket port", "port", "3001"});
    parser.addOption({"control-port", "control plane HTTP port", "port", "3002"});
    parser.addOption(
        {"max-connections", "open connections at most", "count", QString::number(defaults.maxConnections)});
    parser.addOption({"idle-timeout-ms", "idle connections are closed after this long", "ms",
                      QString::number(defaults.idleTimeoutMs)});
    parser.addOption(
        {"grant-lifetime-ms", "sign-in codes expire after this long", "ms", QString::number(defaults.grantLifetimeMs)});
    parser.addOption({"max-grants", "outstanding sign-in codes at most", "count", QString::number(defaults.maxGrants)});
    parser.addOption({"tls-certificate", "PEM certificate of the control plane's TLS port", "file"});
    parser.addOption({"tls-key", "PEM private key of that certificate", "file"});
    parser.addOption({"control-tls-port", "control plane TLS port", "port", "0"});
    parser.addOption({"state-file", "keeps accounts, tokens and devices across runs in this file", "file"});
    parser.process(app);

    auto number = [&](const char* name, uint lowest, uint highest) {
        bool ok = false;
        const uint value = parser.value(name).toUInt(&ok);
        if (!ok || value < lowest || value > highest) {
            vantorel::core::log("Devplane", std::string("invalid --") + name);
            std::exit(2);
        }
        return value;
    };
    auto port = [&](const char* name) { return quint16(number(name, 0, 65535)); };
    vantorel::devplane::Ports requested{port("web-port"), port("signaling-port"), port("control-port"),
                                        port("control-tls-port")};
    vantorel::devplane::Limits limits;
    limits.maxConnections = int(number("max-connections", 1, 100'000));
    limits.idleTimeoutMs = int(number("idle-timeout-ms", 10, 86'400'000));
    limits.grantLifetimeMs = int(number("grant-lifetime-ms", 1, 86'400'000));
    limits.maxGrants = int(number("max-grants", 1, 100'000));

    std::optional<QSslConfiguration> tls;
    if (parser.isSet("tls-certificate") || parser.isSet("tls-key")) {
        const auto certificates = QSslCertificate::fromPath(parser.value("tls-certificate"));
        QFile keyFile(parser.value("tls-key"));
        const QByteArray keyText = keyFile.open(QIODevice::ReadOnly) ? keyFile.readAll() : QByteArray();
        QSslKey key(keyText, QSsl::Ec);
        if (key.isNull()) key = QSslKey(keyText, QSsl::Rsa);
        if (certificates.isEmpty() || key.isNull()) {
            vantorel::core::log("Devplane", "unreadable --tls-certificate or --tls-key");
            return 2;
        }
        tls = QSslConfiguration::defaultConfiguration();
        tls->setLocalCertificate(certificates.front());
        tls->setPrivateKey(key);
        tls->setPeerVerifyMode(QSslSocket::VerifyNone);
    }

    vantorel::devplane::DevplaneServer server(limits, parser.value("state-file"));
    if (!server.start(requested, tls)) {
        vantorel::core::log("Devplane", "could not listen (port in use?)");
        return 1;
    }
    const auto& p = server.ports();
    vantorel::core::log("Devplane", "listening web=" + std::to_string(p.web) + " signaling=" +
                                        std::to_string(p.signaling) + " control=" + std::to_string(p.control) +
                                        (tls ? " control_tls=" + std::to_string(p.controlTls) : std::string()));
    vantorel::core::handleTerminationSignals([](int) {
        vantorel::core::log("Devplane", "stopping");
        QCoreApplication::quit();
    });
    const int status = app.exec();
    vantorel::core::log("Devplane", "stopped");
    return status;
}
