#pragma once
// A signalling socket that records what the service does with it and lets a test deliver the
// client's events, plus the factory that hands them out and keeps every one made.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "signaling/signaling_socket.h"

namespace vantorel::testing {

class FakeSignalingSocket final : public signaling::SignalingSocket {
public:
    struct Opening {
        std::string url;
        std::optional<std::string> origin;
    };

    void setListener(signaling::SignalingSocketListener* listener) override;
    void open(const std::string& url, const std::optional<std::string>& origin) override;
    void sendText(std::string_view text) override { sent.emplace_back(text); }
    void ping() override { ++pings; }
    void close(int code) override { closes.push_back(code); }
    void forceClose() override { ++forceCloses; }

    // An event as the client reports it, to the listener it has now.
    void deliver(const signaling::SignalingSocketEvent& event);
    // An event the client queued before the listener detached: it still reaches the first
    // listener this socket had.
    void deliverQueued(const signaling::SignalingSocketEvent& event);

    signaling::SignalingSocketListener* listener = nullptr;
    signaling::SignalingSocketListener* firstListener = nullptr;
    std::vector<Opening> openings;
    std::vector<std::string> sent;
    int pings = 0;
    std::vector<int> closes;
    int forceCloses = 0;
};

class FakeSocketFactory {
public:
    signaling::SignalingSocketFactory factory();
    // The sockets made so far, oldest first.
    std::vector<std::shared_ptr<FakeSignalingSocket>> made;
    FakeSignalingSocket& last() { return *made.back(); }
};

}  // namespace vantorel::testing
