#pragma once
// A request bound to the connection as it is now, as inbound routing binds one when it arrives:
// for tests that hand a family or the writer a request without a frame.

#include "signaling/signaling_service.h"

namespace vantorel::signaling {

struct RequestForTesting {
    static Request bind(SignalingService& connection, protocol::MessageType type, RequestId id) {
        return Request(connection, type, std::move(id));
    }
};

}  // namespace vantorel::signaling

namespace vantorel::testing {

inline signaling::Request boundRequest(signaling::SignalingService& connection, protocol::MessageType type,
                                       signaling::RequestId id) {
    return signaling::RequestForTesting::bind(connection, type, std::move(id));
}

}  // namespace vantorel::testing
