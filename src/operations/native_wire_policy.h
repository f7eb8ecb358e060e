#pragma once
// The inbound wire policy: which route class each message type belongs to, whether a legacy envelope
// (one outside the protected families) may reach its handler, and recognition of the private snapshot
// request. No state; callable from any thread.
//
// Modes (the `policy` argument of both checks):
//   kPermissive (0), what the signalling connection uses: every legacy envelope passes except that
//     - a message whose "sourceRole" is "agent" is refused (our own messages are never commands);
//     - for a type outside the exempt five (SESSION_CREATED, WEBRTC_OFFER, WEBRTC_ICE_CANDIDATE,
//       CONTROLLER_CHANGED, USER_SETTINGS_UPDATED) a "timestamp" member, when present, must be text in
//       the whole-second or the fractional ISO-8601 form; one that is not text or parses in neither
//       form is refused.
//     Bytes that are not a JSON object the connection can read pass: the connection drops them itself.
//     The session, the 60 s window and replay of request ids stay with the connection's command
//     checks, which hold the clock and remember each id until its own deadline.
//     No private snapshot request is recognised.
//   kStrict (1): the raw envelope is checked field by field (see allowsLegacy).
//   Any other value refuses every envelope and recognises no snapshot request.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/envelope.h"
#include "protocol/message_type.h"

namespace vantorel::protocol {
class InboundFrame;
}

namespace vantorel::operations {

class NativeWirePolicy {
public:
    // `protected` is a C++ keyword, hence the trailing underscore.
    enum class Route : std::uint8_t {
        query,
        transfer,
        scopedFiles,
        opening,
        settings,
        protected_,
        peer,
        command,
        outbound,
    };

    static constexpr int kPermissive = 0;
    static constexpr int kStrict = 1;

    // The largest frame the strict checks read.
    static constexpr std::size_t kMaxFrameBytes = 65'536;
    static constexpr std::int64_t kTimestampWindowMillis = 60'000;
    static constexpr std::size_t kMaxRequestIdBytes = protocol::kMaxRequestIdBytes;
    static constexpr std::string_view kPrivateSnapshotPrefix = "vantorel-private-snapshot-";

    // Total over the 97 types.
    static Route route(protocol::MessageType type);

    // Strict mode: the frame (at most 64 KiB, an object, no name twice) carries only the keys "type",
    // "sessionId", "timestamp", "protocolVersion", "sourceRole", "requestId" and "payload"; a known
    // "type"; "protocolVersion" equal to `protocolVersion`; a non-empty "sessionId"; a text
    // "sourceRole"; a "timestamp" in either ISO-8601 form within 60 s of `nowMillis` either way; an
    // object "payload"; a "requestId", when present, of 1 to 128 bytes. Then by route class:
    //   query, transfer: from "browser" or "server", the connection's session, a request id;
    //   scopedFiles: from "server", the connection's session, a request id;
    //   opening: from "server" (no session needed);
    //   settings: from "server", the connection's session;
    //   protected, peer, command, outbound: refused.
    // `nowMillis` is wall-clock milliseconds since 1970.
    static bool allowsLegacy(std::string_view data, int policy, const std::optional<std::string>& sessionId,
                             std::string_view protocolVersion, std::int64_t nowMillis);
    // The same for a frame already read, from the members picked while it was read.
    static bool allowsLegacy(const protocol::InboundFrame& frame, int policy,
                             const std::optional<std::string>& sessionId, std::string_view protocolVersion,
                             std::int64_t nowMillis);

    // Strict mode with a non-empty session only: the request id of a "SCREENSHOT_READ" from "server"
    // carrying exactly the seven envelope keys, the connection's session and protocol version, an
    // empty payload object, a timestamp as above and a request id of kPrivateSnapshotPrefix followed
    // by a lower-case UUID; the whole id (prefix included), or none.
    static std::optional<std::string> screenshotReadRequestID(std::string_view data, int policy,
                                                              const std::optional<std::string>& sessionId,
                                                              std::string_view protocolVersion,
                                                              std::int64_t nowMillis);
};

}  // namespace vantorel::operations
