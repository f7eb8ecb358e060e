#include "platform/linux/linux_display_list.h"

#include <xcb/randr.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "platform/linux/xcb_connection.h"

namespace vantorel::platform {

namespace {

template <typename T>
using Reply = XcbReply<T>;

std::string outputName(xcb_connection_t* c, xcb_randr_output_t output, xcb_timestamp_t timestamp) {
    Reply<xcb_randr_get_output_info_reply_t> info(
        xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, output, timestamp), nullptr));
    if (!info) return {};
    return std::string(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                       static_cast<size_t>(xcb_randr_get_output_info_name_length(info.get())));
}

std::string atomName(xcb_connection_t* c, xcb_atom_t atom) {
    Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
    if (!reply) return {};
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<size_t>(xcb_get_atom_name_name_length(reply.get())));
}

// RandR 1.5 monitors: the areas the desktop treats as screens, including those set by hand
// (`xrandr --setmonitor`). A monitor is named after its first output, else after itself; it is
// built in when one of its outputs is a panel connector. Its identifier is its name atom.
std::vector<DisplayInfo> monitors(xcb_connection_t* c, xcb_window_t root) {
    std::vector<DisplayInfo> result;
    Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
    if (!reply) return result;
    const xcb_timestamp_t timestamp = reply->timestamp;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* monitor = it.data;
        if (monitor->width == 0 || monitor->height == 0) continue;
        DisplayInfo info;
        info.id = monitor->name;
        info.isMain = monitor->primary != 0;
        info.originX = monitor->x;
        info.originY = monitor->y;
        info.width = monitor->width;
        info.height = monitor->height;
        const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(monitor);
        const int outputCount = xcb_randr_monitor_info_outputs_length(monitor);
        for (int i = 0; i < outputCount; ++i) {
            const std::string name = outputName(c, outputs[i], timestamp);
            if (info.name.empty()) info.name = name;
            if (isBuiltInOutputName(name)) info.isBuiltIn = true;
        }
        if (info.name.empty()) info.name = atomName(c, monitor->name);
        result.push_back(std::move(info));
    }
    return result;
}

}  // namespace

LinuxDisplayList::LinuxDisplayList(std::shared_ptr<XDisplay> display) : display_(std::move(display)) {}

LinuxDisplayList::~LinuxDisplayList() = default;

std::vector<DisplayInfo> LinuxDisplayList::displays() {
    std::lock_guard lock(mutex_);
    // A notify since the last call, or a server gone away, makes the kept list stale.
    if (watch_ && (changed() || !watch_->isUsable())) kept_.reset();
    if (!watch_ || !watch_->isUsable()) {
        watch_.reset();
        if (!display_ || !display_->name() || display_->name()->empty()) return {};
        auto fresh = std::make_unique<XcbConnection>(*display_->name());
        if (!fresh->isOpen()) return {};
        if (fresh->hasExtension(&xcb_randr_id)) {
            // Selected before the first reading, so that no change after it goes unheard.
            xcb_randr_select_input(fresh->get(), fresh->screen()->root,
                                   XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                       XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
            xcb_flush(fresh->get());
        }
        watch_ = std::move(fresh);
    }
    if (!kept_) kept_ = read(*watch_);
    // What was read over a connection that broke meanwhile is not kept.
    if (!watch_->isUsable()) return *std::exchange(kept_, std::nullopt);
    return *kept_;
}

bool LinuxDisplayList::changed() {
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(watch_->get(), &xcb_randr_id);
    bool changed = false;
    // Reads what the server sent, without a request.
    while (xcb_generic_event_t* event = xcb_poll_for_event(watch_->get())) {
        const std::uint8_t type = event->response_type & 0x7f;
        if (randr && randr->present &&
            (type == randr->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randr->first_event + XCB_RANDR_NOTIFY))
            changed = true;
        std::free(event);
    }
    return changed;
}

std::vector<DisplayInfo> LinuxDisplayList::read(const std::shared_ptr<XDisplay>& display) {
    const auto x = display ? display->connection() : nullptr;
    if (!x) return {};
    return read(*x);
}

std::vector<DisplayInfo> LinuxDisplayList::read(const XcbConnection& x) {
    std::vector<DisplayInfo> result;
    if (!x.hasExtension(&xcb_randr_id)) return result;
    xcb_connection_t* c = x.get();
    const xcb_window_t root = x.screen()->root;

    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 3)) {
        return result;
    }
    if (version->major_version > 1 || version->minor_version >= 5) {
        result = monitors(c, root);
        if (!result.empty() && std::none_of(result.begin(), result.end(), [](const auto& d) { return d.isMain; })) {
            result.front().isMain = true;
        }
        return result;
    }

    Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, root), nullptr));
    if (!resources) return result;
    Reply<xcb_randr_get_output_primary_reply_t> primary(
        xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, root), nullptr));
    const xcb_randr_output_t primaryOutput = primary ? primary->output : XCB_NONE;

    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    const int outputCount = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
    const xcb_timestamp_t timestamp = resources->config_timestamp;
    std::vector<xcb_randr_crtc_t> seenCrtcs;

    for (int i = 0; i < outputCount; ++i) {
        Reply<xcb_randr_get_output_info_reply_t> output(
            xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, outputs[i], timestamp), nullptr));
        if (!output || output->connection != XCB_RANDR_CONNECTION_CONNECTED || output->crtc == XCB_NONE) continue;
        if (std::find(seenCrtcs.begin(), seenCrtcs.end(), output->crtc) != seenCrtcs.end()) continue;
        Reply<xcb_randr_get_crtc_info_reply_t> crtc(
            xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, output->crtc, timestamp), nullptr));
        if (!crtc || crtc->width == 0 || crtc->height == 0) continue;
        seenCrtcs.push_back(output->crtc);

        DisplayInfo info;
        info.id = outputs[i];
        info.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(output.get())),
                         static_cast<size_t>(xcb_randr_get_output_info_name_length(output.get())));
        info.isMain = outputs[i] == primaryOutput;
        info.isBuiltIn = isBuiltInOutputName(info.name);
        info.originX = crtc->x;
        info.originY = crtc->y;
        info.width = crtc->width;
        info.height = crtc->height;
        result.push_back(std::move(info));
    }

    if (!result.empty() && std::none_of(result.begin(), result.end(), [](const auto& d) { return d.isMain; })) {
        result.front().isMain = true;
    }
    return result;
}

}  // namespace vantorel::platform
