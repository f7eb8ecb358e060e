#include "media/webrtc_gst_playout_delay.h"

#include <gst/gst.h>
#include <gst/rtp/gstrtphdrext.h>

#include <cstring>

namespace vantorel::media {
namespace {

// Two 12-bit delays in units of 10 ms: the smallest, then the largest.
constexpr gsize kPlayoutDelayBytes = 3;

struct PlayoutDelayInstance {
    GstRTPHeaderExtension parent;
};

struct PlayoutDelayClass {
    GstRTPHeaderExtensionClass parent_class;
};

GstRTPHeaderExtensionFlags playoutDelayFlags(GstRTPHeaderExtension*) {
    return GstRTPHeaderExtensionFlags(GST_RTP_HEADER_EXTENSION_ONE_BYTE | GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize playoutDelaySize(GstRTPHeaderExtension*, const GstBuffer*) { return kPlayoutDelayBytes; }

gssize writePlayoutDelay(GstRTPHeaderExtension*, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*,
                         guint8* data, gsize size) {
    if (size < kPlayoutDelayBytes) return -1;
    std::memset(data, 0, kPlayoutDelayBytes);  // min = 0, max = 0
    return gssize(kPlayoutDelayBytes);
}

// Only sent: what a peer writes is not read.
gboolean readPlayoutDelay(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize, GstBuffer*) {
    return TRUE;
}

// The extension takes no attributes in the offer.
gboolean setPlayoutDelayAttributes(GstRTPHeaderExtension*, GstRTPHeaderExtensionDirection, const gchar*) {
    return TRUE;
}

void playoutDelayClassInit(gpointer klass, gpointer) {
    auto* extension = GST_RTP_HEADER_EXTENSION_CLASS(klass);
    extension->get_supported_flags = playoutDelayFlags;
    extension->get_max_size = playoutDelaySize;
    extension->write = writePlayoutDelay;
    extension->read = readPlayoutDelay;
    extension->set_attributes = setPlayoutDelayAttributes;
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "RTP playout delay header extension",
                                          GST_RTP_HDREXT_ELEMENT_CLASS,
                                          "Asks the receiver to show each frame as it arrives", "Vantorel");
    gst_rtp_header_extension_class_set_uri(extension, kPlayoutDelayUri);
}

GType playoutDelayType() {
    static const GType type =
        g_type_register_static_simple(GST_TYPE_RTP_HEADER_EXTENSION, "VtRtpHeaderExtensionPlayoutDelay",
                                      sizeof(PlayoutDelayClass), playoutDelayClassInit, sizeof(PlayoutDelayInstance),
                                      nullptr, GTypeFlags(0));
    return type;
}

}  // namespace

GstRTPHeaderExtension* makePlayoutDelayExtension(uint8_t id) {
    auto* extension = GST_RTP_HEADER_EXTENSION(g_object_new(playoutDelayType(), nullptr));
    gst_object_ref_sink(extension);
    gst_rtp_header_extension_set_id(extension, id);
    return extension;
}

}  // namespace vantorel::media
