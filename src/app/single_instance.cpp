#include "app/single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <fcntl.h>
#include <sys/file.h>

#include "core/log.h"
#include "core/private_files.h"

namespace vantorel::app {

namespace {
constexpr QByteArrayView kReopen = "reopen\n";
constexpr QByteArrayView kShown = "ok\n";
}  // namespace

SingleInstance::SingleInstance(core::UniqueFd lock, std::unique_ptr<QLocalServer> server)
    : lock_(std::move(lock)), server_(std::move(server)) {
    connect(server_.get(), &QLocalServer::newConnection, this, [this] {
        while (auto* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                if (!socket->canReadLine()) return;
                // One fixed request; anything else is dropped.
                if (socket->readLine(64) == kReopen.toByteArray()) {
                    emit reopenRequested();
                    socket->write(kShown.toByteArray());
                    socket->flush();
                }
                socket->disconnectFromServer();
            });
        }
    });
}

SingleInstance::~SingleInstance() = default;

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::filesystem::path& folder, bool& heldElsewhere) {
    heldElsewhere = false;
    auto dir = core::openPrivateFolder(folder);
    if (!dir) {
        core::log("App", "No single-instance lock: the runtime folder cannot be used");
        return nullptr;
    }
    auto lock = core::openPrivateFile(dir->get(), kLockName, {.write = true, .create = true, .tighten = true});
    if (!lock) {
        core::log("App", "No single-instance lock: the lock file cannot be opened");
        return nullptr;
    }
    if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
        heldElsewhere = errno == EWOULDBLOCK;
        if (!heldElsewhere) core::log("App", "No single-instance lock: flock failed");
        return nullptr;
    }
    // Holding the lock, a socket file left by a crashed start is ours to replace.
    const QString path = QString::fromStdString((folder / kSocketName).string());
    QLocalServer::removeServer(path);
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) core::log("App", "The reopen socket is not listening: " + server->errorString().toStdString());
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(*lock), std::move(server)));
}

bool SingleInstance::askRunningToReopen(const std::filesystem::path& folder, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString((folder / kSocketName).string()));
    if (!socket.waitForConnected(timeoutMs)) return false;
    socket.write(kReopen.toByteArray());
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(timeoutMs)) return false;
    }
    return socket.readLine(64) == kShown.toByteArray();
}

}  // namespace vantorel::app
