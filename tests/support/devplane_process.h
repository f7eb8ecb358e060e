#pragma once
// Starts the local control plane as its own process on free loopback ports, for one test.

#include <QHash>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <cstdint>

namespace vantorel::testing {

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
    QString webURL() const;
    QString signalingURL() const;  // ws://127.0.0.1:PORT/ws
    QString controlURL() const;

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
    uint16_t web_ = 0, signaling_ = 0, control_ = 0;
};

}  // namespace vantorel::testing
