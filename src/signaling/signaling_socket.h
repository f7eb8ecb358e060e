#pragma once
// The seam between the signalling service and its WebSocket client. The service drives a socket
// through a few commands and hears back through one listener call per event; each call names the
// socket that reported it, so the service can ignore every socket but its current one.
// QtSignalingSocket is the network; tests record and inject with a fake.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"

namespace vantorel::signaling {

namespace socket_event {
// The opening handshake completed; the server's response headers as far as the client knows them.
struct Connected {
    std::vector<std::pair<std::string, std::string>> headers;
};
// The connection closed (either side), with the close frame's reason and code.
struct Disconnected {
    std::string reason;
    int code = 0;
};
// The frame's text, kept with room for the reader's read-ahead so routing parses it where it lies.
struct Text {
    explicit Text(std::string_view received) : text(core::json::withReadAhead(received)) {}
    core::json::ReadAheadText text;
};
struct Binary {
    std::string bytes;
};
struct Pong {};
struct Ping {};
// The connection failed; the client's description when it gave one.
struct Error {
    std::optional<std::string> message;
};
// Transport reports that some clients give and others (Qt's) never do.
struct ViabilityChanged {
    bool viable = false;
};
struct ReconnectSuggested {
    bool suggested = false;
};
struct Cancelled {};
struct PeerClosed {};
}  // namespace socket_event

using SignalingSocketEvent =
    std::variant<socket_event::Connected, socket_event::Disconnected, socket_event::Text, socket_event::Binary,
                 socket_event::Pong, socket_event::Ping, socket_event::Error, socket_event::ViabilityChanged,
                 socket_event::ReconnectSuggested, socket_event::Cancelled, socket_event::PeerClosed>;

class SignalingSocket;

class SignalingSocketListener {
public:
    virtual ~SignalingSocketListener() = default;
    // Always on the main thread, never from inside a call the listener made on the socket.
    virtual void didReceive(const SignalingSocketEvent& event, SignalingSocket& socket) = 0;
};

class SignalingSocket {
public:
    virtual ~SignalingSocket() = default;

    // Events go to this listener (none: dropped). The listener must outlive the socket or detach first.
    virtual void setListener(SignalingSocketListener* listener) = 0;
    // Starts the opening handshake. The request carries `origin` as its Origin header when given and
    // no other header or query parameter of the caller's.
    virtual void open(const std::string& url, const std::optional<std::string>& origin) = 0;
    // One text frame.
    virtual void sendText(std::string_view text) = 0;
    // A ping frame with empty data.
    virtual void ping() = 0;
    // The closing handshake with this close code.
    virtual void close(int code) = 0;
    // Drops the connection at once, without the closing handshake.
    virtual void forceClose() = 0;
    // Hands what was written so far to the operating system now.
    virtual void flush() {}
};

// Makes a fresh, unopened socket for every connection attempt.
using SignalingSocketFactory = std::function<std::shared_ptr<SignalingSocket>()>;

}  // namespace vantorel::signaling
