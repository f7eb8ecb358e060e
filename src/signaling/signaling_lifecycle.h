#pragma once
// What the signalling connection tells its lifecycle delegate (the connection worker): each
// connection, each loss of the connection or of the connect attempt with its reason, and, through
// inbound routing, each session the control plane created and each MCP activity snapshot.

#include <cstdint>
#include <optional>
#include <string>

namespace vantorel::storage {
struct McpActivitySnapshot;
}

namespace vantorel::signaling {

class SignalingService;

// Why the connection or the connect attempt ended. Short and free of secrets.
struct SignalingError {
    enum class Kind : std::uint8_t {
        missingIdentity,            // connect without uid, device id or token
        deviceIdentityUnavailable,  // signing key, credential client or proof exchange failed
        invalidURL,                 // the signalling URL does not parse as a ws/wss URL
        insecureURL,                // the signalling URL would carry secrets in the clear
        closed,                     // the socket reported a close
        socketError,
        viabilityLost,
        reconnectSuggested,
        cancelled,
        peerClosed,
        noPong,  // the watchdog: no pong for more than 45 s
    };
    Kind kind = Kind::closed;
    std::optional<int> closeCode;
    std::string description;
};

class SignalingLifecycleDelegate {
public:
    virtual ~SignalingLifecycleDelegate() = default;
    // The socket connected; made before "REGISTER" is sent.
    virtual void didConnect(SignalingService& service, const std::optional<std::string>& sessionId) = 0;
    // Every loss of the connection or of the connect attempt.
    virtual void didDisconnect(SignalingService& service, const SignalingError& error) = 0;
    // Made by inbound routing.
    virtual void didReceiveSessionCreated(SignalingService& service, const std::string& sessionId) = 0;
    virtual void didReceiveMcpActivity(SignalingService& service, const storage::McpActivitySnapshot& snapshot) = 0;
};

}  // namespace vantorel::signaling
