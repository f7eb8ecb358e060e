#include "media/webrtc_gst_relays.h"

// GIO (under libnice) names a member "signals", which Qt's precompiled header defines away.
#undef signals
#define GST_USE_UNSTABLE_API
#include <gio/gio.h>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nice/interfaces.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "core/log.h"

namespace vantorel::media {

namespace {

constexpr const char* kTag = "WebRTC";

// Drops a GObject reference when it goes out of scope.
struct Unref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

bool hasProperty(gpointer object, const char* name) {
    return object && g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

template <typename T>
Ref<T> objectProperty(gpointer object, const char* name) {
    if (!hasProperty(object, name)) return Ref<T>();
    T* value = nullptr;
    g_object_get(object, name, &value, nullptr);
    return Ref<T>(value);
}

// The ICE stream behind a DTLS transport (webrtcbin's nice transports name theirs).
void addStreamOf(gpointer dtls, std::vector<unsigned>& ids) {
    const auto ice = objectProperty<GObject>(dtls, "transport");
    const auto stream = objectProperty<GObject>(ice.get(), "stream");
    if (!hasProperty(stream.get(), "stream-id")) return;
    guint id = 0;
    g_object_get(stream.get(), "stream-id", &id, nullptr);
    if (id != 0) ids.push_back(id);
}

NiceRelayType niceType(GstRelay::Transport transport) {
    switch (transport) {
        case GstRelay::Transport::udp: return NICE_RELAY_TYPE_TURN_UDP;
        case GstRelay::Transport::tcp: return NICE_RELAY_TYPE_TURN_TCP;
        case GstRelay::Transport::tls: return NICE_RELAY_TYPE_TURN_TLS;
    }
    return NICE_RELAY_TYPE_TURN_UDP;
}

// libnice takes the relay's address, not its name.
std::optional<std::string> addressOf(const std::string& host) {
    NiceAddress address;
    nice_address_init(&address);
    if (nice_address_set_from_string(&address, host.c_str())) return host;
    GError* error = nullptr;
    GResolver* resolver = g_resolver_get_default();
    GList* found = g_resolver_lookup_by_name(resolver, host.c_str(), nullptr, &error);
    g_object_unref(resolver);
    if (!found) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    gchar* text = g_inet_address_to_string(G_INET_ADDRESS(found->data));
    std::string first = text ? text : "";
    g_free(text);
    g_resolver_free_addresses(found);
    if (first.empty()) return std::nullopt;
    return first;
}

}  // namespace

std::vector<GstRelay> relaysOfAddress(std::string_view url, const std::string& username,
                                      const std::string& credential) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return {};
    const std::string_view scheme = url.substr(0, colon);
    if (scheme != "turn" && scheme != "turns") return {};
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
    std::string_view query;
    if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }
    if (rest.empty() || rest.find('@') != std::string_view::npos) return {};

    std::string_view host = rest;
    std::string_view port;
    if (rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return {};
        host = rest.substr(1, close - 1);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return {};
            port = after.substr(1);
        }
    } else if (const auto last = rest.rfind(':'); last != std::string_view::npos) {
        host = rest.substr(0, last);
        port = rest.substr(last + 1);
    }
    if (host.empty()) return {};
    unsigned number = scheme == "turns" ? 5349 : 3478;
    if (!port.empty()) {
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
        if (error != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) return {};
    }

    std::string_view transport;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.substr(0, 10) == "transport=") transport = pair.substr(10);
        else return {};
    }
    GstRelay relay{std::string(host), number, GstRelay::Transport::udp, username, credential};
    if (scheme == "turns") {
        if (!transport.empty() && transport != "tcp") return {};
        relay.transport = GstRelay::Transport::tls;
        return {relay};
    }
    if (transport == "udp") return {relay};
    if (transport == "tcp") {
        relay.transport = GstRelay::Transport::tcp;
        return {relay};
    }
    if (!transport.empty()) return {};
    GstRelay tcp = relay;
    tcp.transport = GstRelay::Transport::tcp;
    return {relay, tcp};
}

std::vector<GstRelay> relaysOf(const std::vector<IceServer>& servers) {
    std::vector<GstRelay> relays;
    for (const auto& server : servers) {
        if (!server.username || !server.credential) continue;
        for (const auto& url : server.urls)
            for (auto& relay : relaysOfAddress(url, *server.username, *server.credential))
                relays.push_back(std::move(relay));
    }
    return relays;
}

std::vector<unsigned> iceStreamIds(GstElement* webrtc) {
    std::vector<unsigned> ids;
    if (!webrtc) return ids;
    GArray* transceivers = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
    if (transceivers) {
        for (guint i = 0; i < transceivers->len; ++i) {
            auto* transceiver = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
            const auto sender = objectProperty<GObject>(transceiver, "sender");
            const auto dtls = objectProperty<GObject>(sender.get(), "transport");
            addStreamOf(dtls.get(), ids);
        }
        g_array_unref(transceivers);
    }
    const auto sctp = objectProperty<GObject>(webrtc, "sctp-transport");
    const auto dtls = objectProperty<GObject>(sctp.get(), "transport");
    addStreamOf(dtls.get(), ids);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::vector<std::string> interfaceAddresses() {
    std::vector<std::string> addresses;
    GList* found = nice_interfaces_get_local_ips(FALSE);
    for (GList* item = found; item; item = item->next) {
        const auto* text = static_cast<const char*>(item->data);
        NiceAddress address;
        nice_address_init(&address);
        if (!text || !nice_address_set_from_string(&address, text)) continue;
        if (address.s.addr.sa_family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&address.s.ip6.sin6_addr)) continue;
        addresses.emplace_back(text);
    }
    g_list_free_full(found, g_free);
    return addresses;
}

bool applyRelays(GstElement* webrtc, const std::vector<GstRelay>& relays) {
    const auto ice = objectProperty<GObject>(webrtc, "ice-agent");
    const auto agent = objectProperty<NiceAgent>(ice.get(), "agent");
    if (!agent) return false;
    const auto streams = iceStreamIds(webrtc);
    if (streams.empty()) return true;
    std::vector<std::pair<const GstRelay*, std::string>> usable;
    for (const auto& relay : relays) {
        if (auto address = addressOf(relay.host)) usable.emplace_back(&relay, std::move(*address));
        else core::log(kTag, "Relay host " + relay.host + " does not resolve — relay left out");
    }
    for (const unsigned stream : streams) {
        nice_agent_forget_relays(agent.get(), stream, NICE_COMPONENT_TYPE_RTP);
        for (const auto& [relay, address] : usable)
            nice_agent_set_relay_info(agent.get(), stream, NICE_COMPONENT_TYPE_RTP, address.c_str(), relay->port,
                                      relay->username.c_str(), relay->credential.c_str(), niceType(relay->transport));
    }
    return true;
}

}  // namespace vantorel::media
