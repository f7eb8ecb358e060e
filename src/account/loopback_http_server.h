#pragma once
// The tiny HTTP/1.1 listener on 127.0.0.1 that waits for the browser to come back with a
// sign-in code. It reads one request head per connection and hands only
// "GET /callback?... HTTP/1.1" with the exact Host "127.0.0.1:PORT" to its owner; everything
// else gets a bare status or is dropped. While every client slot is taken, a new connection
// replaces the oldest one still waiting for its head, so idle connections cannot lock the
// browser out. All socket events and timers run on the main thread; only the final blocking
// write of an answer runs in the background.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/async.h"
#include "core/expected.h"
#include "core/scheduler.h"
#include "core/unique_fd.h"

class QSocketNotifier;

namespace vantorel::account {

class LoopbackHTTPServer {
public:
    static constexpr int kBacklog = 4;
    static constexpr size_t kMaxClients = 4;
    static constexpr size_t kReadChunk = 2048;
    static constexpr size_t kMaxHeadBytes = 8192;
    static constexpr std::chrono::milliseconds kClientTimeout{5000};
    static constexpr int kSendTimeoutSeconds = 2;

    // The owner's way to answer one accepted request, possibly much later. It owns a duplicate
    // of the connection's descriptor; dropping it unanswered closes the connection silently.
    class Response {
    public:
        Response() = default;
        Response(core::UniqueFd socket, core::Scheduler* scheduler)
            : socket_(std::move(socket)), scheduler_(scheduler) {}
        Response(Response&& other) noexcept = default;
        Response& operator=(Response&& other) noexcept = default;
        Response(const Response&) = delete;
        Response& operator=(const Response&) = delete;
        ~Response() = default;

        // Only the first call writes; "Content-Length", "Connection" and "Cache-Control" are set here.
        void send(int status, const std::map<std::string, std::string>& headers, const std::string& body);
        // Closes the connection without an answer (what dropping the response does).
        void discard();
        bool isOpen() const { return socket_.valid(); }
        int socket() const { return socket_.get(); }

        // The exact bytes send() writes (exposed for tests).
        static std::string encode(int status, const std::map<std::string, std::string>& headers,
                                  const std::string& body);

    private:
        core::UniqueFd socket_;
        core::Scheduler* scheduler_ = nullptr;
    };

    using Handler = std::function<void(const std::string& target, Response response)>;

    // Listens on 127.0.0.1 with a port chosen by the system. The error is a POSIX errno
    // (EIO or EADDRNOTAVAIL).
    static core::Expected<std::unique_ptr<LoopbackHTTPServer>, int> create(core::Scheduler& scheduler,
                                                                           Handler handler);
    ~LoopbackHTTPServer();
    LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
    LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

    uint16_t port() const { return port_; }
    // Stops accepting and ends every unfinished connection without an answer. Idempotent.
    void stop();
    // Closes only the listening socket; connections already accepted are still read.
    void stopAccepting();
    bool isAccepting() const { return source_ != nullptr; }
    size_t clientCount() const { return clients_.size(); }

    // Why a complete head is accepted, refused with 400 (exposed for tests). The target when
    // accepted; a target with a control character (0x00-0x1F, 0x7F) is refused.
    static std::optional<std::string> acceptedTarget(const std::string& head, uint16_t port);

private:
    struct Client;
    LoopbackHTTPServer(core::Scheduler& scheduler, Handler handler, core::UniqueFd socket, uint16_t port);

    void acceptPending();
    // Ends the longest-waiting connection that has not sent a complete head; false when none.
    bool evictOldest();
    void startClient(core::UniqueFd socket);
    void readClient(const std::shared_ptr<Client>& client);
    void finish(const std::shared_ptr<Client>& client, std::optional<std::string> bytes);
    void concluded(const std::shared_ptr<Client>& client, std::optional<std::string> bytes);

    core::Scheduler& scheduler_;
    Handler request_;
    core::UniqueFd socket_;
    uint16_t port_ = 0;
    QSocketNotifier* source_ = nullptr;
    // Keyed by acceptance order, so the first entry is the oldest.
    std::map<uint64_t, std::shared_ptr<Client>> clients_;
    uint64_t accepted_ = 0;
    core::Liveness liveness_;
};

}  // namespace vantorel::account
