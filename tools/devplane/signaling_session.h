#pragma once
// The signalling side of the local control plane, on the signalling port:
//   WebSocket "/ws"
//     - Origin: accepted only when the opening request's Origin header is exactly the web
//       application's origin, "http://127.0.0.1:<bound web port>". Any other, or none, is logged
//       as "signalling refused origin <origin>" ("(none)" when missing) and closed with 1008.
//     - The first text message must be a REGISTER envelope, read strictly (core/json.h):
//         {"type":"REGISTER","sessionId":<text>,"timestamp":<ISO-8601 text>,"protocolVersion":"0.1.0",
//          "sourceRole":"agent",["requestId":<text>,]
//          "payload":{"agentName":<text>,"deviceId":<text>,"uid":<text>,"token":<text>,"deviceProof":<text>,
//                     "humanWebRTCVersion":<integer>,"chatActionVersion":<integer>,"mcpActivityVersion":<integer>,
//                     ...other members ignored}}
//       deviceId, uid, token and deviceProof non-empty. The token must be an identity token this
//       devplane's sign-in issued (sign_in.h) for its project (identity_token.h: "aud" is the project
//       id, "sub" the owner), uid must be its owner, and the device proof must be one the device
//       credential endpoints issued to that owner and device, unused and unexpired (it is used up
//       by this check). Otherwise the socket is closed with 1008 and the log says
//       "signalling register refused: <kind>", kind one of
//         unreadable  not one strict JSON object        type      type is not "REGISTER"
//         envelope    another envelope member is wrong  payload   a payload member is missing or wrong
//         token       not an identity token issued here audience  "aud" is not the project id
//         uid         uid is not the token's owner      proof     the device proof does not hold
//       On success, after the join delay, one text frame:
//         {"type":"SESSION_CREATED","sessionId":"<new lower-case UUID>","timestamp":"<UTC, whole seconds, Z>",
//          "protocolVersion":"0.1.0","sourceRole":"server","payload":{"agentId":"<deviceId>","clientId":"<uid>"}}
//       Later messages are recorded and otherwise ignored. Tokens and proofs are never logged.
//     - Limits apply as everywhere (limits.h): frames and messages of at most maxMessageBytes
//       (more closes with 1009), the connection bound, and the idle watch: a socket that has sent
//       nothing for a third of idleTimeoutMs is pinged, one that answers nothing for idleTimeoutMs
//       is closed ("signalling closed after N ms without an answer").
//   GET  /__devplane/signaling/received
//       {"messages":[<every text message received on any "/ws" socket, as JSON strings, oldest first>],
//        "origin":<Origin of the last accepted socket, null before the first>,
//        "connections":<accepted sockets open now>}
//       The last 256 messages are kept, and fewer when they add up to more than 16 MiB.
//   POST /__devplane/signaling/inject   the body (at most Limits::maxBodyBytes), verbatim, as one text
//       frame to every open accepted socket: 204; 409 when none is open; 400 when it is not UTF-8.
//   POST /__devplane/signaling/burst?count=N   the body (at most Limits::maxBodyBytes) as N text frames
//       (1..1,000,000), written at once to every open accepted socket, each with every "{n}" in it
//       replaced by the frame's number (0..N-1): 204; 409 when none is open; 400 when the body is
//       not UTF-8 or N is out of range. The log says "signalling burst of N frames into M sockets".
//   POST /__devplane/signaling/drop     ends every open "/ws" socket at once, with no close frame: 204.
//   WebSocket "/viewer-ws" is the browser viewer's socket, relayed to and from registered "/ws"
//   sockets (viewer_relay.h); its messages are not recorded here.
// Fault switches (POST /__devplane/faults):
//   signaling.joinDelayMs=N      SESSION_CREATED goes out N ms (0..600000) after the REGISTER
//   signaling.register=ignore    the REGISTER is recorded but neither checked nor answered
//   signaling.pongs=withhold     sockets opened from now on never answer a ping frame: devplane
//                                handles their frames itself (raw_websocket.h), all else as above

#include "tools/devplane/connection_gate.h"

class QWebSocket;

namespace vantorel::devplane {

class DevplaneServer;
class DeviceCredentialIssuer;
class IdentityTokens;

class SignalingSessions {
public:
    virtual ~SignalingSessions() = default;
    // A WebSocket the HTTP server upgraded on the signalling port; it is ours from now on.
    virtual void adopt(QWebSocket* socket) = 0;
    // For the signalling port's gate: takes "/ws" openings while pongs are withheld.
    virtual Takeover takeover() = 0;
};

// Installs the routes above; their state lives as long as the server.
SignalingSessions& installSignaling(DevplaneServer& server, const IdentityTokens& tokens,
                                    DeviceCredentialIssuer& deviceCredentials);

}  // namespace vantorel::devplane
