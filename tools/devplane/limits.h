#pragma once
// Bounds of the local control plane. It runs beside the agent in `scripts/run` and answers anything
// that reaches its loopback ports, so every resource an outside client can make it hold is bounded.

#include <QtGlobal>

namespace vantorel::devplane {

struct Limits {
    // One HTTP request body; larger ones are answered 413 before they are buffered.
    qint64 maxBodyBytes = 64 * 1024;
    // One HTTP request line with its headers; larger ones are answered 431.
    qint64 maxHeadBytes = 16 * 1024;
    // One WebSocket frame and one whole message: the largest frame the agent itself accepts.
    quint64 maxMessageBytes = 2'097'152;
    // Open connections on each port, HTTP and WebSocket; when full, the oldest idle one makes room.
    int maxConnections = 64;
    // An HTTP connection with no new request, or a WebSocket that answers nothing (not even the
    // pings sent while it is quiet), is closed after this long.
    int idleTimeoutMs = 60'000;
    // Desktop sign-in codes: how long one can be redeemed, and how many may be outstanding.
    int grantLifetimeMs = 60'000;
    int maxGrants = 256;
};

}  // namespace vantorel::devplane
