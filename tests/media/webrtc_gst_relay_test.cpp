// The relay (TURN) servers of a webrtcbin peer: the addresses they come from, and a renewal that
// replaces the earlier relays instead of adding to them. Two UDP sockets on 127.0.0.1 stand in for
// the relays: the one an answer's gathering asks for an allocation is the one in use.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/clock.h"
#include "core/scheduler.h"
#include "media/webrtc_gst_peer.h"
#include "media/webrtc_gst_relays.h"
#include "support/event_loop.h"
#include "webrtc_fakes.h"

namespace vantorel::media {
namespace {

using Transport = GstRelay::Transport;

TEST(GstRelays, AddressesGiveOneRelayPerTransport) {
    struct Case {
        const char* url;
        std::vector<std::pair<std::string, std::pair<unsigned, Transport>>> relays;
    };
    const Case cases[] = {
        {"turn:relay.test:3478?transport=udp", {{"relay.test", {3478, Transport::udp}}}},
        {"turn:relay.test:3478?transport=tcp", {{"relay.test", {3478, Transport::tcp}}}},
        {"turns:relay.test:443?transport=tcp", {{"relay.test", {443, Transport::tls}}}},
        {"turn:relay.test", {{"relay.test", {3478, Transport::udp}}, {"relay.test", {3478, Transport::tcp}}}},
        {"turns://relay.test", {{"relay.test", {5349, Transport::tls}}}},
        {"turn:[::1]:3479?transport=udp", {{"::1", {3479, Transport::udp}}}},
        {"stun:stun.test:19302", {}},
        {"turn:relay.test:0", {}},
        {"turn:relay.test:70000", {}},
        {"turn:relay.test:34x8", {}},
        {"turn:user@relay.test", {}},
        {"turn:relay.test?transport=sctp", {}},
        {"turn:relay.test?transport=udp&other=1", {}},
        {"turns:relay.test?transport=udp", {}},
        {"turn:", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto relays = relaysOfAddress(c.url, "user", "secret");
        ASSERT_EQ(relays.size(), c.relays.size());
        for (size_t i = 0; i < relays.size(); ++i) {
            EXPECT_EQ(relays[i].host, c.relays[i].first);
            EXPECT_EQ(relays[i].port, c.relays[i].second.first);
            EXPECT_EQ(relays[i].transport, c.relays[i].second.second);
            EXPECT_EQ(relays[i].username, "user");
            EXPECT_EQ(relays[i].credential, "secret");
        }
    }
    // A server without its credentials carries no relay.
    EXPECT_TRUE(relaysOf({{{"turn:relay.test"}, std::nullopt, "secret"}}).empty());
    EXPECT_EQ(relaysOf({{{"stun:stun.test:19302"}, std::nullopt, std::nullopt},
                        {{"turn:relay.test?transport=udp", "turns:relay.test"}, "u", "c"}})
                  .size(),
              2u);
}

// A UDP socket on 127.0.0.1 that counts what reaches it.
class UdpListener {
public:
    UdpListener() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~UdpListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    unsigned port() const { return port_; }
    // Datagrams that arrived so far (TURN allocation requests here).
    int received() {
        char buffer[2048];
        while (::recv(fd_, buffer, sizeof buffer, 0) > 0) ++count_;
        return count_;
    }

private:
    int fd_ = -1;
    unsigned port_ = 0;
    int count_ = 0;
};

// A viewer's offer of a data channel only (the relays concern the one bundled ICE stream).
constexpr const char* kOffer =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Vt0f\r\na=ice-pwd:relaytestrelaytestrelay1\r\na=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "3A:96:6D:57:B2:C2:C7:61:A0:46:3E:1C:97:39:D3:F7:0A:88:A0:B1:EC:11:FF:8D:92:B1:8C:29:B8:0F:17:1B\r\n"
    "a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";

PeerConfiguration relayAt(unsigned port, const std::string& user) {
    PeerConfiguration configuration;
    configuration.iceServers = {{{"turn:127.0.0.1:" + std::to_string(port) + "?transport=udp"}, user, "c3VwZXJzZWNyZXQ="}};
    return configuration;
}

TEST(GstRelays, ARenewedSessionsRelaysReplaceTheEarlierOnes) {
    UdpListener earlier, renewed, live;
    ASSERT_NE(earlier.port(), 0u);
    ASSERT_NE(renewed.port(), 0u);
    ASSERT_NE(live.port(), 0u);
    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    GstPeerConnectionFactory factory(scheduler, GstPeerOptions{{"127.0.0.1"}});
    fakes::SilentObserver observer;
    auto peer = factory.createPeerConnection(relayAt(earlier.port(), "1780000000:earlier"), &observer);
    ASSERT_TRUE(peer);
    // The renewal comes while the viewer's offer is on its way.
    ASSERT_TRUE(peer->setConfiguration(relayAt(renewed.port(), "1780000060:renewed")));
    EXPECT_EQ(peer->configuration().iceServers.front().username, "1780000060:renewed");

    std::optional<std::string> failure;
    bool answered = false;
    peer->setRemoteOffer(kOffer, [&](std::optional<std::string> error) {
        if (error) return void(failure = error);
        peer->createAnswer([&](std::optional<std::string> sdp, std::optional<std::string> answerError) {
            if (!sdp) return void(failure = answerError.value_or("no answer"));
            peer->setLocalAnswer(*sdp, [&](std::optional<std::string> localError) {
                if (localError) failure = localError;
                answered = !localError;
            });
        });
    });
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return answered || failure; }, 10000));
    ASSERT_FALSE(failure) << *failure;

    // Gathering asks the renewed relay for an allocation, and never the earlier one.
    EXPECT_TRUE(vantorel::testing::waitUntil([&] { return renewed.received() > 0; }, 5000));
    vantorel::testing::waitUntil([] { return false; }, 500);
    EXPECT_EQ(earlier.received(), 0);

    // A renewal on the live stream forgets the relays there and sets the new one, which is asked at once.
    EXPECT_TRUE(peer->setConfiguration(relayAt(live.port(), "1780000120:live")));
    EXPECT_TRUE(vantorel::testing::waitUntil([&] { return live.received() > 0; }, 5000));
    EXPECT_EQ(earlier.received(), 0);
    peer->close();
}

}  // namespace
}  // namespace vantorel::media
