#include "account/loopback_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <QByteArrayView>
#include <QSocketNotifier>
#include <cerrno>
#include <vector>

namespace vantorel::account {

namespace {

bool setNonBlocking(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    return fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

// Cancelling a watch: stop its events first, then close the descriptor. The notifier may be
// the sender of the event being handled, so it is deleted later.
void cancelWatch(QSocketNotifier*& notifier, int fd) {
    if (notifier) {
        notifier->setEnabled(false);
        notifier->deleteLater();
        notifier = nullptr;
    }
    if (fd >= 0) ::close(fd);
}

std::string trimSpacesAndTabs(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    const auto end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        const auto at = text.find("\r\n", start);
        if (at == std::string::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, at - start));
        start = at + 2;
    }
}

std::vector<std::string> splitSpaces(const std::string& line) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= line.size()) {
        const auto at = line.find(' ', start);
        const auto piece = line.substr(start, at == std::string::npos ? std::string::npos : at - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return pieces;
}

}  // namespace

// ---- Response ----

LoopbackHTTPServer::Response::Response(Response&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)), scheduler_(other.scheduler_) {}

LoopbackHTTPServer::Response& LoopbackHTTPServer::Response::operator=(Response&& other) noexcept {
    if (this != &other) {
        discard();
        socket_ = std::exchange(other.socket_, -1);
        scheduler_ = other.scheduler_;
    }
    return *this;
}

LoopbackHTTPServer::Response::~Response() { discard(); }

void LoopbackHTTPServer::Response::discard() {
    if (socket_ >= 0) ::close(std::exchange(socket_, -1));
}

std::string LoopbackHTTPServer::Response::encode(int status, const std::map<std::string, std::string>& headers,
                                                 const std::string& body) {
    auto all = headers;
    all["Content-Length"] = std::to_string(body.size());
    all["Connection"] = "close";
    all["Cache-Control"] = "no-store";
    std::string bytes = "HTTP/1.1 " + std::to_string(status) + " Response\r\n";
    for (const auto& [name, value] : all) bytes += name + ": " + value + "\r\n";
    bytes += "\r\n";
    bytes += body;
    return bytes;
}

void LoopbackHTTPServer::Response::send(int status, const std::map<std::string, std::string>& headers,
                                        const std::string& body) {
    if (socket_ < 0) return;
    const int fd = std::exchange(socket_, -1);
    auto bytes = encode(status, headers, body);
    auto write = [fd, bytes = std::move(bytes)] {
        setNonBlocking(fd, false);
        timeval timeout{LoopbackHTTPServer::kSendTimeoutSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL: a vanished browser must not end the process with SIGPIPE.
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += size_t(n);
        }
        ::close(fd);
    };
    if (scheduler_) {
        scheduler_->runInBackground(std::move(write), [] {});
    } else {
        write();
    }
}

// ---- Server ----

struct LoopbackHTTPServer::Client {
    int socket = -1;
    QSocketNotifier* source = nullptr;
    core::TimerHandle timeout;
    std::string buffer;
    bool finished = false;
};

core::Expected<std::unique_ptr<LoopbackHTTPServer>, int> LoopbackHTTPServer::create(core::Scheduler& scheduler,
                                                                                    Handler handler) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return core::unexpected(EIO);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, kBacklog) != 0) {
        ::close(fd);
        return core::unexpected(EADDRNOTAVAIL);
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        ::close(fd);
        return core::unexpected(EIO);
    }
    if (!setNonBlocking(fd, true)) {
        ::close(fd);
        return core::unexpected(EIO);
    }
    return std::unique_ptr<LoopbackHTTPServer>(
        new LoopbackHTTPServer(scheduler, std::move(handler), fd, ntohs(bound.sin_port)));
}

LoopbackHTTPServer::LoopbackHTTPServer(core::Scheduler& scheduler, Handler handler, int socket, uint16_t port)
    : scheduler_(scheduler), request_(std::move(handler)), socket_(socket), port_(port) {
    source_ = new QSocketNotifier(socket_, QSocketNotifier::Read);
    QObject::connect(source_, &QSocketNotifier::activated, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) acceptPending();
    });
}

LoopbackHTTPServer::~LoopbackHTTPServer() {
    stop();
    *alive_ = false;
}

void LoopbackHTTPServer::stopAccepting() {
    if (!source_) return;
    cancelWatch(source_, socket_);
    socket_ = -1;
}

void LoopbackHTTPServer::stop() {
    stopAccepting();
    auto clients = std::move(clients_);
    clients_.clear();
    for (auto& [fd, client] : clients) {
        if (client->finished) continue;
        client->finished = true;
        client->timeout.cancel();
        // Concluding with no bytes removes the connection without an answer.
        cancelWatch(client->source, client->socket);
        client->socket = -1;
    }
}

void LoopbackHTTPServer::acceptPending() {
    while (source_) {
        const int fd = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        if (clients_.size() > kMaxClients - 1) {
            ::close(fd);
            continue;
        }
        if (!setNonBlocking(fd, true)) {
            ::close(fd);
            continue;
        }
        startClient(fd);
    }
}

void LoopbackHTTPServer::startClient(int socket) {
    auto client = std::make_shared<Client>();
    client->socket = socket;
    clients_[socket] = client;
    std::weak_ptr<Client> weak = client;
    client->source = new QSocketNotifier(socket, QSocketNotifier::Read);
    QObject::connect(client->source, &QSocketNotifier::activated, [this, weak, alive = std::weak_ptr<bool>(alive_)] {
        auto strong = weak.lock();
        if (strong && alive.lock()) readClient(strong);
    });
    // Counted from acceptance; incoming bytes do not extend it.
    client->timeout = scheduler_.callAfter(kClientTimeout, [this, weak, alive = std::weak_ptr<bool>(alive_)] {
        auto strong = weak.lock();
        if (strong && alive.lock()) finish(strong, std::nullopt);
    });
}

void LoopbackHTTPServer::readClient(const std::shared_ptr<Client>& client) {
    if (client->finished) return;
    char chunk[kReadChunk];
    const ssize_t n = ::recv(client->socket, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        finish(client, std::nullopt);
        return;
    }
    client->buffer.append(chunk, size_t(n));
    // The size check comes first: a complete head in a buffer over the limit is still refused.
    if (client->buffer.size() > kMaxHeadBytes) {
        finish(client, std::string());
        return;
    }
    if (client->buffer.find("\r\n\r\n") != std::string::npos) finish(client, client->buffer);
}

void LoopbackHTTPServer::finish(const std::shared_ptr<Client>& client, std::optional<std::string> bytes) {
    if (client->finished) return;
    client->finished = true;
    client->timeout.cancel();
    auto alive = std::weak_ptr<bool>(alive_);
    const int fd = client->socket;
    concluded(client, std::move(bytes));
    // The owner's handler may have stopped or even destroyed the server meanwhile; the client
    // record is still ours through the shared pointer.
    if (client->source || client->socket >= 0) {
        cancelWatch(client->source, fd);
        client->socket = -1;
    }
    if (auto still = alive.lock(); still && *still) clients_.erase(fd);
}

void LoopbackHTTPServer::concluded(const std::shared_ptr<Client>& client, std::optional<std::string> bytes) {
    if (!bytes) return;
    const int copy = ::fcntl(client->socket, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    Response response(copy, &scheduler_);
    if (bytes->empty() || !QByteArrayView(bytes->data(), qsizetype(bytes->size())).isValidUtf8()) {
        response.send(431, {}, "");
        return;
    }
    auto target = acceptedTarget(*bytes, port_);
    if (!target) {
        response.send(400, {}, "");
        return;
    }
    if (request_) {
        auto handler = request_;  // the handler may replace or destroy this server
        handler(*target, std::move(response));
    }
}

std::optional<std::string> LoopbackHTTPServer::acceptedTarget(const std::string& head, uint16_t port) {
    const auto lines = splitLines(head);
    if (lines.empty()) return std::nullopt;
    const auto requestLine = splitSpaces(lines.front());
    std::optional<std::string> host;
    for (size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
        const auto& line = lines[i];
        if (line.size() < 5) continue;
        std::string name = line.substr(0, 5);
        for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (name == "host:") {
            host = trimSpacesAndTabs(line.substr(5));
            break;
        }
    }
    if (requestLine.size() != 3) return std::nullopt;
    if (requestLine[0] != "GET" || requestLine[2] != "HTTP/1.1") return std::nullopt;
    if (!host || *host != "127.0.0.1:" + std::to_string(port)) return std::nullopt;
    if (requestLine[1].rfind("/callback?", 0) != 0) return std::nullopt;
    return requestLine[1];
}

}  // namespace vantorel::account
