#include "platform/linux/linux_display_list.h"

#include <xcb/randr.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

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

std::vector<DisplayInfo> LinuxDisplayList::displays() {
    std::vector<DisplayInfo> result;
    const auto x = display_->connection();
    if (!x || !x->hasExtension(&xcb_randr_id)) return result;
    xcb_connection_t* c = x->get();
    const xcb_window_t root = x->screen()->root;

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
