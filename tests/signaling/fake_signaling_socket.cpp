#include "fake_signaling_socket.h"

namespace vantorel::testing {

void FakeSignalingSocket::setListener(signaling::SignalingSocketListener* l) {
    listener = l;
    if (l && !firstListener) firstListener = l;
}

void FakeSignalingSocket::open(const std::string& url, const std::optional<std::string>& origin) {
    openings.push_back({url, origin});
}

void FakeSignalingSocket::deliver(const signaling::SignalingSocketEvent& event) {
    if (listener) listener->didReceive(event, *this);
}

void FakeSignalingSocket::deliverQueued(const signaling::SignalingSocketEvent& event) {
    if (firstListener) firstListener->didReceive(event, *this);
}

signaling::SignalingSocketFactory FakeSocketFactory::factory() {
    return [this]() -> std::shared_ptr<signaling::SignalingSocket> {
        made.push_back(std::make_shared<FakeSignalingSocket>());
        return made.back();
    };
}

}  // namespace vantorel::testing
