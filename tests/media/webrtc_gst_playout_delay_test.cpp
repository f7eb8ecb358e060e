// The playout-delay header extension: what a payloader that carries it writes in each packet, and
// the peer's answer, which names it exactly when the viewer's offer does (with the offer's id).
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/rtp/gstrtphdrext.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/clock.h"
#include "core/scheduler.h"
#include "media/webrtc_gst_peer.h"
#include "media/webrtc_gst_playout_delay.h"
#include "support/event_loop.h"
#include "webrtc_fakes.h"

namespace vantorel::media {
namespace {

// Two H.264 frames of a test pattern through the payloader the peer uses, the extension added as
// the peer adds it: every packet carries it under its id, min = max = 0.
TEST(GstPlayoutDelay, EveryPacketOfThePayloaderCarriesZeroAndZero) {
    gst_init(nullptr, nullptr);
    GstElement* pipeline = gst_parse_launch(
        "videotestsrc num-buffers=2 ! video/x-raw,width=64,height=64,framerate=30/1 ! "
        "x264enc tune=zerolatency speed-preset=ultrafast ! rtph264pay name=pay aggregate-mode=zero-latency mtu=200 ! "
        "appsink name=out sync=false",
        nullptr);
    ASSERT_NE(pipeline, nullptr);
    GstElement* payloader = gst_bin_get_by_name(GST_BIN(pipeline), "pay");
    GstRTPHeaderExtension* extension = makePlayoutDelayExtension(7);
    EXPECT_STREQ(gst_rtp_header_extension_get_uri(extension), kPlayoutDelayUri);
    g_signal_emit_by_name(payloader, "add-extension", extension);
    gst_object_unref(extension);
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    int packets = 0;
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 5 * GST_SECOND)) {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        ASSERT_TRUE(gst_rtp_buffer_map(gst_sample_get_buffer(sample), GST_MAP_READ, &rtp));
        gpointer data = nullptr;
        guint size = 0;
        ASSERT_TRUE(gst_rtp_buffer_get_extension_onebyte_header(&rtp, 7, 0, &data, &size)) << "packet " << packets;
        ASSERT_EQ(size, 3u);
        const auto* bytes = static_cast<const guint8*>(data);
        EXPECT_EQ(bytes[0] | bytes[1] | bytes[2], 0) << "packet " << packets;
        gst_rtp_buffer_unmap(&rtp);
        gst_sample_unref(sample);
        ++packets;
    }
    EXPECT_GT(packets, 2);  // a key frame in several packets, then the second frame
    // What webrtcbin is told: the extension and its id in the payloader's caps.
    GstPad* src = gst_element_get_static_pad(payloader, "src");
    GstCaps* caps = gst_pad_get_current_caps(src);
    ASSERT_NE(caps, nullptr);
    EXPECT_STREQ(gst_structure_get_string(gst_caps_get_structure(caps, 0), "extmap-7"), kPlayoutDelayUri);
    gst_caps_unref(caps);
    gst_object_unref(src);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(out);
    gst_object_unref(payloader);
    gst_object_unref(pipeline);
}

// A viewer's offer as Chromium makes it: video to receive (H.264 and its retransmissions) with the
// header extensions it knows, and the data channels; `extension` is the playout delay's line, if any.
std::string viewerOffer(const std::string& extension) {
    const std::string ice =
        "a=ice-ufrag:Vt0f\r\na=ice-pwd:answertestanswertest12\r\na=ice-options:trickle\r\n"
        "a=fingerprint:sha-256 "
        "3A:96:6D:57:B2:C2:C7:61:A0:46:3E:1C:97:39:D3:F7:0A:88:A0:B1:EC:11:FF:8D:92:B1:8C:29:B8:0F:17:1B\r\n"
        "a=setup:actpass\r\n";
    return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
           "a=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 106 107\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n" +
           ice +
           "a=mid:0\r\na=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
           "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
           "a=extmap:3 urn:3gpp:video-orientation\r\n"
           "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n" +
           extension +
           "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
           "a=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\na=rtpmap:106 H264/90000\r\na=rtcp-fb:106 nack\r\n"
           "a=rtcp-fb:106 nack pli\r\n"
           "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
           "a=rtpmap:107 rtx/90000\r\na=fmtp:107 apt=106\r\n"
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n" +
           ice + "a=mid:1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
}

// The a=extmap lines of a description.
std::vector<std::string> extmapsOf(const std::string& sdp) {
    std::vector<std::string> lines;
    for (size_t at = 0; (at = sdp.find("a=extmap:", at)) != std::string::npos; ++at)
        lines.push_back(sdp.substr(at, sdp.find("\r\n", at) - at));
    return lines;
}

TEST(GstPlayoutDelay, TheAnswerNamesItOnlyWhenTheOfferDoesWithTheOffersId) {
    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    GstPeerConnectionFactory factory(scheduler, GstPeerOptions{{"127.0.0.1"}, false});
    const std::string uri = kPlayoutDelayUri;
    struct Case {
        const char* name;
        std::string offerLine;
        std::vector<std::string> answered;
    };
    const Case cases[] = {
        {"Chromium's id", "a=extmap:5 " + uri + "\r\n", {"a=extmap:5 " + uri}},
        {"another id", "a=extmap:12 " + uri + "\r\n", {"a=extmap:12 " + uri}},
        {"not offered", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::SilentObserver observer;
        auto peer = factory.createPeerConnection(PeerConfiguration{}, &observer);
        ASSERT_TRUE(peer);
        std::optional<std::string> answer, failure;
        peer->setRemoteOffer(viewerOffer(c.offerLine), [&](std::optional<std::string> error) {
            if (error) return void(failure = error);
            if (!peer->addVideoTrack(factory.createVideoSource(), "video0", {"stream0"})) {
                return void(failure = "no video track");
            }
            peer->createAnswer([&](std::optional<std::string> sdp, std::optional<std::string> answerError) {
                if (!sdp) return void(failure = answerError.value_or("no answer"));
                answer = sdp;
            });
        });
        ASSERT_TRUE(vantorel::testing::waitUntil([&] { return answer || failure; }, 10000));
        ASSERT_FALSE(failure) << *failure;
        EXPECT_NE(answer->find("a=rtpmap:106 H264/90000"), std::string::npos) << *answer;
        EXPECT_EQ(extmapsOf(*answer), c.answered) << *answer;
        peer->close();
    }
}

}  // namespace
}  // namespace vantorel::media
