// devplane: the local control plane for development and tests.
//   devplane [--web-port N] [--signaling-port N] [--control-port N]
// Port 0 picks a free port; the bound ports are printed on one line for whoever started it.
#include <QCommandLineParser>
#include <QCoreApplication>

#include "core/log.h"
#include "core/main_thread.h"
#include "core/termination.h"
#include "tools/devplane/devplane_server.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    vantorel::core::markMainThread();
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({"web-port", "web application port", "port", "3000"});
    parser.addOption({"signaling-port", "signalling WebSocket port", "port", "3001"});
    parser.addOption({"control-port", "control plane HTTP port", "port", "3002"});
    parser.process(app);

    auto port = [&](const char* name) {
        bool ok = false;
        const uint value = parser.value(name).toUInt(&ok);
        if (!ok || value > 65535) {
            vantorel::core::log("Devplane", std::string("invalid --") + name);
            std::exit(2);
        }
        return quint16(value);
    };
    vantorel::devplane::Ports requested{port("web-port"), port("signaling-port"), port("control-port")};

    vantorel::devplane::DevplaneServer server;
    if (!server.start(requested)) {
        vantorel::core::log("Devplane", "could not listen (port in use?)");
        return 1;
    }
    const auto& p = server.ports();
    vantorel::core::log("Devplane", "listening web=" + std::to_string(p.web) + " signaling=" +
                                        std::to_string(p.signaling) + " control=" + std::to_string(p.control));
    vantorel::core::handleTerminationSignals([](int) {
        vantorel::core::log("Devplane", "stopping");
        QCoreApplication::quit();
    });
    const int status = app.exec();
    vantorel::core::log("Devplane", "stopped");
    return status;
}
