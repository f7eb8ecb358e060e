#pragma once
// The signalling socket over Qt's WebSocket client: TLS peers verified against the system's roots
// (a self-signed certificate is refused), no compression extension, the Origin header as the only
// header of ours, and a handshake time limit of its own on the scheduler (Qt's request time-out does
// not cover the opening handshake): when "connected" has not come within it, the connection is
// dropped and one error event reports it, and nothing more. Incoming frames and messages are
// bounded (kMaxIncomingBytes). Events are queued to the main thread, never delivered from inside a
// call on the socket, in a queue that is bounded too (InboundQueue: the frames beyond it are
// dropped unanswered). Main thread only.

#include <QtGlobal>
#include <chrono>
#include <memory>

#include "signaling/signaling_socket.h"

namespace vantorel::core {
class Scheduler;
}

namespace vantorel::signaling {

class QtSignalingSocket final : public SignalingSocket {
public:
    static constexpr std::chrono::milliseconds kHandshakeTimeout{10'000};
    static constexpr std::string_view kHandshakeTimeoutMessage = "The opening handshake timed out.";
    // The largest frame, and the largest whole message, the control plane sends: anything larger
    // is refused with close code 1009 as soon as its length is known, before it is buffered.
    static constexpr quint64 kMaxIncomingBytes = 2'097'152;

    explicit QtSignalingSocket(core::Scheduler& scheduler,
                               std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout);
    ~QtSignalingSocket() override;
    QtSignalingSocket(const QtSignalingSocket&) = delete;
    QtSignalingSocket& operator=(const QtSignalingSocket&) = delete;

    void setListener(SignalingSocketListener* listener) override;
    void open(const std::string& url, const std::optional<std::string>& origin) override;
    void sendText(std::string_view text) override;
    void ping() override;
    void close(int code) override;
    void forceClose() override;
    void flush() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Makes QtSignalingSocket instances on this scheduler.
SignalingSocketFactory qtSignalingSocketFactory(
    core::Scheduler& scheduler, std::chrono::milliseconds handshakeTimeout = QtSignalingSocket::kHandshakeTimeout);

}  // namespace vantorel::signaling
