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

// The playout-delay extension is answered only where the offer's first video section names it for
// what the offerer receives, with an id the one-byte header can carry.
TEST(GstOfferExtension, TheFirstVideoSectionsIdForTheUriWhenTheOffererReceives) {
    const std::string uri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
    const std::string vp8 = "a=rtpmap:96 VP8/90000\r\n";
    const std::string others = "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
                               "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n";
    struct Case {
        const char* name;
        std::string sdp;
        std::optional<int> expected;
    };
    const Case cases[] = {
        {"Chromium's", offerWith("96", vp8 + others + "a=extmap:5 " + uri + "\r\n"), 5},
        {"received", offerWith("96", vp8 + "a=extmap:12/recvonly " + uri + "\r\n"), 12},
        {"both ways", offerWith("96", vp8 + "a=extmap:3/sendrecv " + uri + "\r\n"), 3},
        {"only sent by the offerer", offerWith("96", vp8 + "a=extmap:5/sendonly " + uri + "\r\n"), std::nullopt},
        {"not at all", offerWith("96", vp8 + "a=extmap:5/inactive " + uri + "\r\n"), std::nullopt},
        {"a two-byte id", offerWith("96", vp8 + "a=extmap:15 " + uri + "\r\n"), std::nullopt},
        {"no id", offerWith("96", vp8 + "a=extmap:x " + uri + "\r\n"), std::nullopt},
        {"a longer uri", offerWith("96", vp8 + "a=extmap:5 " + uri + "-2\r\n"), std::nullopt},
        {"none", offerWith("96", vp8 + others), std::nullopt},
        // Only the first video section counts; an extension of another section does not.
        {"in a later video section", offerWith("96", vp8) + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:2\r\n" + vp8 +
                                         "a=extmap:5 " + uri + "\r\n",
         std::nullopt},
        {"not a description", "hello", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto id = offeredVideoExtension(c.sdp, uri);
        EXPECT_EQ(id ? std::optional<int>(*id) : std::nullopt, c.expected) << c.name;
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
