#include "media/webrtc_gst_sdp.h"

#include <gtest/gtest.h>

#include <string>

namespace vantorel::media {
namespace {

// An offer with a data section first and a video section with the given formats.
std::string offerWith(const std::string& formats, const std::string& attributes) {
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF " + formats + "\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n" + attributes;
}

TEST(GstOfferCodec, PrefersConstrainedBaselineH264ThenAnyH264ThenVp8) {
    const std::string vp8 = "a=rtpmap:96 VP8/90000\r\n";
    const std::string h264High = "a=rtpmap:100 H264/90000\r\na=fmtp:100 packetization-mode=1;profile-level-id=640c1f\r\n";
    const std::string h264Mode0 = "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=0;profile-level-id=42e01f\r\n";
    const std::string h264Baseline =
        "a=rtpmap:106 H264/90000\r\na=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
    struct Case {
        const char* name;
        std::string sdp;
        std::optional<std::pair<std::string, int>> expected;
    };
    const Case cases[] = {
        {"all three", offerWith("96 100 102 106", vp8 + h264High + h264Mode0 + h264Baseline), {{"H264", 106}}},
        {"H.264 of another profile", offerWith("96 100", vp8 + h264High), {{"H264", 100}}},
        {"H.264 only in mode 0", offerWith("96 102", vp8 + h264Mode0), {{"VP8", 96}}},
        {"VP8 only", offerWith("96", vp8), {{"VP8", 96}}},
        {"neither", offerWith("111", "a=rtpmap:111 AV1/90000\r\n"), std::nullopt},
        {"not a description", "hello", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto codec = chooseVideoCodec(c.sdp);
        ASSERT_EQ(codec.has_value(), c.expected.has_value()) << c.name;
        if (!codec) continue;
        EXPECT_EQ(codec->name, c.expected->first) << c.name;
        EXPECT_EQ(codec->payloadType, c.expected->second) << c.name;
    }
}

TEST(GstIceServerUri, TurnCarriesPercentEncodedUserAndCredential) {
    EXPECT_EQ(turnServerUri("turn:relay.test:3478?transport=udp", "1780000120:ab_c-d", "AAEC/wQ+BgcI=="),
              "turn://1780000120%3Aab_c-d:AAEC%2FwQ%2BBgcI%3D%3D@relay.test:3478?transport=udp");
    EXPECT_EQ(turnServerUri("turns:relay.test:443?transport=tcp", "u", "p@ss"),
              "turns://u:p%40ss@relay.test:443?transport=tcp");
    EXPECT_EQ(turnServerUri("stun:relay.test:3478", "u", "p"), std::nullopt);
    EXPECT_EQ(turnServerUri("turn:", "u", "p"), std::nullopt);
    EXPECT_EQ(turnServerUri("turn:evil@relay.test:3478", "u", "p"), std::nullopt);
    EXPECT_EQ(stunServerUri("stun:stun.l.google.com:19302"), "stun://stun.l.google.com:19302");
    EXPECT_EQ(stunServerUri("turn:relay.test:3478"), std::nullopt);
}

// The first STUN address of the configuration is the one asked, and in local mode none is.
TEST(GstIceServers, TheStunServerAskedAndNoneInLocalMode) {
    const std::vector<IceServer> servers = {
        {{"turn:relay.test:3478?transport=udp"}, "u", "p"},
        {{"stun:stun.l.google.com:19302", "stun:stun1.l.google.com:19302"}, std::nullopt, std::nullopt},
    };
    EXPECT_EQ(peerStunServer(servers, true), "stun://stun.l.google.com:19302");
    EXPECT_EQ(peerStunServer(servers, false), std::nullopt);
    EXPECT_EQ(peerStunServer({servers[0]}, true), std::nullopt);
}

}  // namespace
}  // namespace vantorel::media
