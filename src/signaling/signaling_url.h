#pragma once
// The addresses of the signalling connection: which signalling URLs may carry the owner's token and
// the device proof, the Origin header derived from the session base URL, and the form of a URL that
// may be logged.

#include <optional>
#include <string>
#include <string_view>

namespace vantorel::signaling {

enum class SignalingURLVerdict {
    acceptable,  // wss, or ws to a loopback host when allowed
    invalid,     // does not parse, has no host, or is not a ws/wss URL
    insecure,    // ws to any other host, or to loopback when not allowed
};

// Loopback: localhost, 127.0.0.0/8 and ::1. `allowLoopbackPlain` is true only when APP_ENV is "local".
SignalingURLVerdict checkSignalingURL(std::string_view url, bool allowLoopbackPlain);

// Scheme, host and port of a URL with a scheme and a host ("https://web.example:8443");
// none for anything else.
std::optional<std::string> originOf(std::string_view url);

// Scheme, host, port and path, without user information, query or fragment; "(unparsable)" when the
// text is no URL with a host.
std::string loggableURL(std::string_view url);

}  // namespace vantorel::signaling
