#include "media/webrtc_gst_sdp.h"

#include <gst/sdp/sdp.h>

#include <charconv>

#include "core/text.h"

namespace vantorel::media {
namespace {

// The payload type of a format entry; none unless it is a number from 0 to 127.
std::optional<int> payloadTypeOf(std::string_view text) {
    int value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 127) return std::nullopt;
    return value;
}

// Calls `visit` with the offer's first video media, if the offer parses and has one.
template <typename Visit>
void withFirstVideoMedia(std::string_view offerSdp, Visit&& visit) {
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new(&sdp) != GST_SDP_OK) return;
    const std::string text(offerSdp);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), guint(text.size()), sdp) ==
        GST_SDP_OK) {
        for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
            const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
            if (std::string_view(gst_sdp_media_get_media(media)) != "video") continue;
            visit(media);
            break;
        }
    }
    gst_sdp_message_free(sdp);
}

}  // namespace

std::optional<OfferedVideoCodec> chooseVideoCodec(std::string_view offerSdp) {
    std::optional<OfferedVideoCodec> baseline, h264, vp8;
    withFirstVideoMedia(offerSdp, [&](const GstSDPMedia* media) {
        for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
            const auto pt = payloadTypeOf(gst_sdp_media_get_format(media, f));
            if (!pt) continue;
            const std::string prefix = std::to_string(*pt) + " ";
            std::string encoding, fmtp;
            for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
                const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
                if (!attribute->key || !attribute->value) continue;
                const std::string_view value(attribute->value);
                if (value.substr(0, prefix.size()) != prefix) continue;
                if (std::string_view(attribute->key) == "rtpmap") encoding = value.substr(prefix.size());
                if (std::string_view(attribute->key) == "fmtp") fmtp = value.substr(prefix.size());
            }
            if (encoding == "H264/90000" && fmtp.find("packetization-mode=1") != std::string::npos) {
                if (!baseline && fmtp.find("profile-level-id=42e01f") != std::string::npos) {
                    baseline = OfferedVideoCodec{"H264", *pt};
                }
                if (!h264) h264 = OfferedVideoCodec{"H264", *pt};
            } else if (encoding == "VP8/90000" && !vp8) {
                vp8 = OfferedVideoCodec{"VP8", *pt};
            }
        }
    });
    if (baseline) return baseline;
    if (h264) return h264;
    return vp8;
}

std::optional<uint8_t> offeredVideoExtension(std::string_view offerSdp, std::string_view uri) {
    std::optional<uint8_t> found;
    withFirstVideoMedia(offerSdp, [&](const GstSDPMedia* media) {
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
            if (!attribute->key || !attribute->value || std::string_view(attribute->key) != "extmap") continue;
            // "<id>[/<direction>] <uri>[ <attributes>]"
            const std::string_view value(attribute->value);
            const auto space = value.find(' ');
            if (space == std::string_view::npos) continue;
            std::string_view rest = value.substr(space + 1);
            rest = rest.substr(0, rest.find(' '));
            if (rest != uri) continue;
            std::string_view head = value.substr(0, space);
            const auto slash = head.find('/');
            if (slash != std::string_view::npos) {
                const std::string_view direction = head.substr(slash + 1);
                if (direction != "sendrecv" && direction != "recvonly") continue;
                head = head.substr(0, slash);
            }
            int id = 0;
            const auto [end, error] = std::from_chars(head.data(), head.data() + head.size(), id);
            if (error == std::errc() && end == head.data() + head.size() && id >= 1 && id <= 14) found = uint8_t(id);
            return;
        }
    });
    return found;
}

std::optional<std::string> stunServerUri(std::string_view url) {
    if (url.substr(0, 5) != "stun:") return std::nullopt;
    std::string_view rest = url.substr(5);
    if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
    if (rest.empty()) return std::nullopt;
    return "stun://" + std::string(rest);
}

std::optional<std::string> peerStunServer(const std::vector<IceServer>& servers, bool useStunServers) {
    if (!useStunServers) return std::nullopt;
    for (const auto& server : servers)
        for (const auto& url : server.urls)
            if (auto stun = stunServerUri(url)) return stun;
    return std::nullopt;
}

std::optional<std::string> turnServerUri(std::string_view url, std::string_view user, std::string_view credential) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = url.substr(0, colon);
    if (scheme != "turn" && scheme != "turns") return std::nullopt;
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
    if (rest.empty() || rest.find('@') != std::string_view::npos) return std::nullopt;
    return std::string(scheme) + "://" + core::percentEncode(user) + ":" + core::percentEncode(credential) + "@" +
           std::string(rest);
}

}  // namespace vantorel::media
