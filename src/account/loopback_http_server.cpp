#include "account/loopback_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <QSocketNotifier>
#include <cerrno>
#include <vector>

#include "core/json.h"
#include "core/text.h"

namespace vantorel::account {

namespace {

bool setNonBlocking(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    return fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

// Cancelling a watch: stop its events first, then close the descriptor. The notifier may be
// the sender of the event being handled, so it is deleted later.
void cancelWatch(QSocketNotifier*& notifier, core::UniqueFd& fd) {
    if (notifier) {
        notifier->setEnabled(false);
        notifier->deleteLater();
        notifier = nullptr;
    }
    fd.reset();
}

bool hasControlBytes(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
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

}  // namespace

// ---- Response ----

void LoopbackHTTPServer::Response::discard() { socket_.reset(); }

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
    if (!socket_.valid()) return;
    // Shared, so the call below stays copyable; the write closes it.
    auto fd = std::make_shared<core::UniqueFd>(std::move(socket_));
    auto bytes = encode(status, headers, body);
    auto write = [fd, bytes = std::move(bytes)] {
        setNonBlocking(fd->get(), false);
        timeval timeout{LoopbackHTTPServer::kSendTimeoutSeconds, 0};
        setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL: a vanished browser must not end the process with SIGPIPE.
            const ssize_t n = ::send(fd->get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += size_t(n);
        }
        fd->reset();
    };
    if (scheduler_) {
        scheduler_->runInBackground(std::move(write), [] {});
    } else {
        write();
    }
}

// ---- Server ----

struct LoopbackHTTPServer::Client {
    uint64_t id = 0;  // acceptance order
    core::UniqueFd socket;
    QSocketNotifier* source = nullptr;
    core::TimerHandle timeout;
    std::string buffer;
    bool finished = false;
};

core::Expected<std::unique_ptr<LoopbackHTTPServer>, int> LoopbackHTTPServer::create(core::Scheduler& scheduler,
                                                                                    Handler handler) {
    core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return core::unexpected(EIO);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), kBacklog) != 0) {
        return core::unexpected(EADDRNOTAVAIL);
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) return core::unexpected(EIO);
    if (!setNonBlocking(fd.get(), true)) return core::unexpected(EIO);
    return std::unique_ptr<LoopbackHTTPServer>(
        new LoopbackHTTPServer(scheduler, std::move(handler), std::move(fd), ntohs(bound.sin_port)));
}

LoopbackHTTPServer::LoopbackHTTPServer(core::Scheduler& scheduler, Handler handler, core::UniqueFd socket,
                                       uint16_t port)
    : scheduler_(scheduler), request_(std::move(handler)), socket_(std::move(socket)), port_(port) {
    source_ = new QSocketNotifier(socket_.get(), QSocketNotifier::Read);
    QObject::connect(source_, &QSocketNotifier::activated, [this, alive = liveness_.token()] {
        if (alive) acceptPending();
    });
}

LoopbackHTTPServer::~LoopbackHTTPServer() { stop(); }

void LoopbackHTTPServer::stopAccepting() {
    if (!source_) return;
    cancelWatch(source_, socket_);
}

void LoopbackHTTPServer::stop() {
    stopAccepting();
    auto clients = std::move(clients_);
    clients_.clear();
    for (auto& [id, client] : clients) {
        if (client->finished) continue;
        client->finished = true;
        client->timeout.cancel();
        // Concluding with no bytes removes the connection without an answer.
        cancelWatch(client->source, client->socket);
    }
}

void LoopbackHTTPServer::acceptPending() {
    while (source_) {
        core::UniqueFd fd(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) return;
        // Every slot taken: the newcomer replaces the connection that has waited longest
        // without sending its head (a browser sends its head at once).
        if (!setNonBlocking(fd.get(), true)) continue;
        if (clients_.size() > kMaxClients - 1 && !evictOldest()) continue;
        startClient(std::move(fd));
    }
}

bool LoopbackHTTPServer::evictOldest() {
    for (auto& [id, client] : clients_) {
        if (client->finished) continue;
        // Copied: finishing removes the entry.
        const auto oldest = client;
        finish(oldest, std::nullopt);
        return true;
    }
    return false;
}

void LoopbackHTTPServer::startClient(core::UniqueFd socket) {
    auto client = std::make_shared<Client>();
    client->id = ++accepted_;
    client->socket = std::move(socket);
    clients_[client->id] = client;
    std::weak_ptr<Client> weak = client;
    client->source = new QSocketNotifier(client->socket.get(), QSocketNotifier::Read);
    QObject::connect(client->source, &QSocketNotifier::activated, [this, weak, alive = liveness_.token()] {
        auto strong = weak.lock();
        if (strong && alive) readClient(strong);
    });
    // Counted from acceptance; incoming bytes do not extend it.
    client->timeout = scheduler_.callAfter(kClientTimeout, [this, weak, alive = liveness_.token()] {
        auto strong = weak.lock();
        if (strong && alive) finish(strong, std::nullopt);
    });
}

void LoopbackHTTPServer::readClient(const std::shared_ptr<Client>& client) {
    if (client->finished) return;
    char chunk[kReadChunk];
    const ssize_t n = ::recv(client->socket.get(), chunk, sizeof chunk, 0);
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
    const auto alive = liveness_.token();
    const uint64_t id = client->id;
    concluded(client, std::move(bytes));
    // The owner's handler may have stopped or even destroyed the server meanwhile; the client
    // record is still ours through the shared pointer.
    cancelWatch(client->source, client->socket);
    if (alive) clients_.erase(id);
}

void LoopbackHTTPServer::concluded(const std::shared_ptr<Client>& client, std::optional<std::string> bytes) {
    if (!bytes) return;
    core::UniqueFd copy(::fcntl(client->socket.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) return;
    Response response(std::move(copy), &scheduler_);
    if (bytes->empty() || !core::json::isUtf8(*bytes)) {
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
    const auto requestLine = core::splitNonEmpty(lines.front(), ' ');
    std::optional<std::string> host;
    for (size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
        const auto& line = lines[i];
        if (line.size() < 5) continue;
        if (core::asciiLowered(line.substr(0, 5)) == "host:") {
            host = std::string(core::trimmed(std::string_view(line).substr(5), " \t"));
            break;
        }
    }
    if (requestLine.size() != 3) return std::nullopt;
    if (requestLine[0] != "GET" || requestLine[2] != "HTTP/1.1") return std::nullopt;
    if (!host || *host != "127.0.0.1:" + std::to_string(port)) return std::nullopt;
    if (requestLine[1].rfind("/callback?", 0) != 0) return std::nullopt;
    if (hasControlBytes(requestLine[1])) return std::nullopt;
    return requestLine[1];
}

}  // namespace vantorel::account
