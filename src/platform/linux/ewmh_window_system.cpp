#include "platform/linux/ewmh_window_system.h"

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <QString>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/linux/xcb_connection.h"

namespace vantorel::platform {

struct EwmhWindowSystem::Atoms {
    std::shared_ptr<const XcbConnection> connection;
    xcb_ewmh_connection_t ewmh{};
    xcb_atom_t opacity = XCB_ATOM_NONE;
    xcb_atom_t utf8String = XCB_ATOM_NONE;
    bool ready = false;
    ~Atoms() {
        if (ready) xcb_ewmh_connection_wipe(&ewmh);
    }
};

namespace {

template <typename T>
using Reply = XcbReply<T>;

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Window-system text as valid UTF-8 (bad sequences become U+FFFD), so it can travel as JSON.
std::string utf8Text(const char* data, std::size_t length) {
    return QString::fromUtf8(data, static_cast<qsizetype>(length)).toStdString();
}

std::string latin1Text(const char* data, std::size_t length) {
    return QString::fromLatin1(data, static_cast<qsizetype>(length)).toStdString();
}

// A text property may end in NULs (several strings); the first string is the value.
std::size_t firstStringLength(const char* data, std::size_t length) {
    const void* nul = std::memchr(data, 0, length);
    return nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - data) : length;
}

WindowKind kindOf(const xcb_ewmh_connection_t& e, const xcb_atom_t* atoms, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const xcb_atom_t a = atoms[i];
        if (a == e._NET_WM_WINDOW_TYPE_NORMAL) return WindowKind::normal;
        if (a == e._NET_WM_WINDOW_TYPE_DIALOG) return WindowKind::dialog;
        if (a == e._NET_WM_WINDOW_TYPE_DESKTOP) return WindowKind::desktop;
        if (a == e._NET_WM_WINDOW_TYPE_DOCK) return WindowKind::dock;
        if (a == e._NET_WM_WINDOW_TYPE_TOOLBAR) return WindowKind::toolbar;
        if (a == e._NET_WM_WINDOW_TYPE_MENU || a == e._NET_WM_WINDOW_TYPE_DROPDOWN_MENU ||
            a == e._NET_WM_WINDOW_TYPE_POPUP_MENU || a == e._NET_WM_WINDOW_TYPE_TOOLTIP ||
            a == e._NET_WM_WINDOW_TYPE_COMBO)
            return WindowKind::menu;
        if (a == e._NET_WM_WINDOW_TYPE_UTILITY) return WindowKind::utility;
        if (a == e._NET_WM_WINDOW_TYPE_SPLASH) return WindowKind::splash;
        if (a == e._NET_WM_WINDOW_TYPE_NOTIFICATION) return WindowKind::notification;
        if (a == e._NET_WM_WINDOW_TYPE_DND) return WindowKind::other;
    }
    return count == 0 ? WindowKind::unspecified : WindowKind::other;
}

// Every request for one window, sent before any reply is read.
struct WindowCookies {
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_property_cookie_t pid, wmClass, netName, wmName, type, state, desktop, extents, opacity;
};

}  // namespace

EwmhWindowSystem::EwmhWindowSystem(std::shared_ptr<XDisplay> display) : display_(std::move(display)) {}

EwmhWindowSystem::~EwmhWindowSystem() = default;

std::shared_ptr<EwmhWindowSystem::Atoms> EwmhWindowSystem::atoms() {
    if (!display_) return nullptr;
    auto connection = display_->connection();
    if (!connection) return nullptr;
    std::lock_guard lock(mutex_);
    if (atoms_ && atoms_->connection == connection) return atoms_;
    auto fresh = std::make_shared<Atoms>();
    fresh->connection = connection;
    xcb_connection_t* c = connection->get();
    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(c, &fresh->ewmh);
    if (!cookies || xcb_ewmh_init_atoms_replies(&fresh->ewmh, cookies, nullptr) == 0) return nullptr;
    fresh->ready = true;
    fresh->opacity = intern(c, "_NET_WM_WINDOW_OPACITY");
    fresh->utf8String = intern(c, "UTF8_STRING");
    atoms_ = fresh;
    return fresh;
}

std::optional<WindowSnapshot> EwmhWindowSystem::snapshot() {
    const auto a = atoms();
    if (!a) return std::nullopt;
    xcb_ewmh_connection_t* e = &a->ewmh;
    xcb_connection_t* c = a->connection->get();
    const xcb_window_t root = a->connection->screen()->root;

    const auto stackingCookie = xcb_ewmh_get_client_list_stacking(e, 0);
    const auto currentCookie = xcb_ewmh_get_current_desktop(e, 0);
    const auto countCookie = xcb_ewmh_get_number_of_desktops(e, 0);
    const auto activeCookie = xcb_ewmh_get_active_window(e, 0);

    xcb_ewmh_get_windows_reply_t stacking{};
    if (xcb_ewmh_get_client_list_stacking_reply(e, stackingCookie, &stacking, nullptr) == 0) {
        // No window manager lists its clients: drain the other replies.
        uint32_t ignored = 0;
        xcb_window_t none = 0;
        xcb_ewmh_get_current_desktop_reply(e, currentCookie, &ignored, nullptr);
        xcb_ewmh_get_number_of_desktops_reply(e, countCookie, &ignored, nullptr);
        xcb_ewmh_get_active_window_reply(e, activeCookie, &none, nullptr);
        return std::nullopt;
    }
    WindowSnapshot snapshot;
    uint32_t value = 0;
    if (xcb_ewmh_get_current_desktop_reply(e, currentCookie, &value, nullptr) != 0) snapshot.currentDesktop = value;
    if (xcb_ewmh_get_number_of_desktops_reply(e, countCookie, &value, nullptr) != 0) snapshot.desktopCount = value;
    xcb_window_t active = XCB_WINDOW_NONE;
    if (xcb_ewmh_get_active_window_reply(e, activeCookie, &active, nullptr) != 0 && active != XCB_WINDOW_NONE)
        snapshot.activeWindow = active;

    // Bottom to top in the property; top first here.
    std::vector<xcb_window_t> order(stacking.windows, stacking.windows + stacking.windows_len);
    xcb_ewmh_get_windows_reply_wipe(&stacking);
    std::vector<xcb_window_t> windows(order.rbegin(), order.rend());

    std::vector<WindowCookies> cookies;
    cookies.reserve(windows.size());
    for (const xcb_window_t w : windows) {
        WindowCookies k{};
        k.geometry = xcb_get_geometry(c, w);
        k.origin = xcb_translate_coordinates(c, w, root, 0, 0);
        k.attributes = xcb_get_window_attributes(c, w);
        k.pid = xcb_ewmh_get_wm_pid(e, w);
        k.wmClass = xcb_icccm_get_wm_class(c, w);
        k.netName = xcb_ewmh_get_wm_name(e, w);
        k.wmName = xcb_icccm_get_wm_name(c, w);
        k.type = xcb_ewmh_get_wm_window_type(e, w);
        k.state = xcb_ewmh_get_wm_state(e, w);
        k.desktop = xcb_ewmh_get_wm_desktop(e, w);
        k.extents = xcb_ewmh_get_frame_extents(e, w);
        k.opacity = xcb_get_property(c, 0, w, a->opacity, XCB_ATOM_CARDINAL, 0, 1);
        cookies.push_back(k);
    }

    for (std::size_t i = 0; i < windows.size(); ++i) {
        const WindowCookies& k = cookies[i];
        ClientWindow window;
        window.number = windows[i];

        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, k.geometry, nullptr));
        Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(c, k.origin, nullptr));
        Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c, k.attributes, nullptr));

        uint32_t pid = 0;
        const bool hasPid = xcb_ewmh_get_wm_pid_reply(e, k.pid, &pid, nullptr) != 0;
        if (hasPid && pid > 0 && pid <= 0x7FFFFFFF) window.pid = static_cast<std::int32_t>(pid);

        xcb_icccm_get_wm_class_reply_t wmClass{};
        if (xcb_icccm_get_wm_class_reply(c, k.wmClass, &wmClass, nullptr) != 0) {
            if (wmClass.instance_name) window.instanceName = latin1Text(wmClass.instance_name, std::strlen(wmClass.instance_name));
            if (wmClass.class_name) window.className = latin1Text(wmClass.class_name, std::strlen(wmClass.class_name));
            xcb_icccm_get_wm_class_reply_wipe(&wmClass);
        }

        xcb_ewmh_get_utf8_strings_reply_t netName{};
        if (xcb_ewmh_get_wm_name_reply(e, k.netName, &netName, nullptr) != 0) {
            window.title = utf8Text(netName.strings, firstStringLength(netName.strings, netName.strings_len));
            xcb_ewmh_get_utf8_strings_reply_wipe(&netName);
        }
        xcb_icccm_get_text_property_reply_t wmName{};
        if (xcb_icccm_get_wm_name_reply(c, k.wmName, &wmName, nullptr) != 0) {
            if (!window.title && wmName.format == 8) {
                const std::size_t length = firstStringLength(wmName.name, wmName.name_len);
                window.title = wmName.encoding == a->utf8String ? utf8Text(wmName.name, length)
                                                                 : latin1Text(wmName.name, length);
            }
            xcb_icccm_get_text_property_reply_wipe(&wmName);
        }

        xcb_ewmh_get_atoms_reply_t type{};
        if (xcb_ewmh_get_wm_window_type_reply(e, k.type, &type, nullptr) != 0) {
            window.kind = kindOf(*e, type.atoms, type.atoms_len);
            xcb_ewmh_get_atoms_reply_wipe(&type);
        }
        window.layer = layerOf(window.kind);

        xcb_ewmh_get_atoms_reply_t state{};
        if (xcb_ewmh_get_wm_state_reply(e, k.state, &state, nullptr) != 0) {
            for (uint32_t s = 0; s < state.atoms_len; ++s) {
                if (state.atoms[s] == e->_NET_WM_STATE_HIDDEN) window.hidden = true;
                if (state.atoms[s] == e->_NET_WM_STATE_SKIP_TASKBAR) window.skipTaskbar = true;
            }
            xcb_ewmh_get_atoms_reply_wipe(&state);
        }

        uint32_t desktop = 0;
        if (xcb_ewmh_get_wm_desktop_reply(e, k.desktop, &desktop, nullptr) != 0) window.desktop = desktop;

        xcb_ewmh_get_extents_reply_t extents{};
        const bool hasExtents = xcb_ewmh_get_frame_extents_reply(e, k.extents, &extents, nullptr) != 0;

        Reply<xcb_get_property_reply_t> opacity(xcb_get_property_reply(c, k.opacity, nullptr));
        if (opacity && opacity->type == XCB_ATOM_CARDINAL && opacity->format == 32 &&
            xcb_get_property_value_length(opacity.get()) >= 4) {
            uint32_t raw = 0;
            std::memcpy(&raw, xcb_get_property_value(opacity.get()), sizeof raw);
            window.alpha = static_cast<double>(raw) / 4294967295.0;
        }

        // A window that went away between the list and the replies is left out.
        if (!geometry || !origin || !attributes) continue;
        double x = origin->dst_x, y = origin->dst_y;
        double width = geometry->width, height = geometry->height;
        if (hasExtents) {
            x -= extents.left;
            y -= extents.top;
            width += static_cast<double>(extents.left) + extents.right;
            height += static_cast<double>(extents.top) + extents.bottom;
        }
        window.bounds = {x, y, width, height};
        window.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        const bool here = !window.desktop || *window.desktop == kAllDesktops ||
                          (snapshot.currentDesktop && *window.desktop == *snapshot.currentDesktop);
        window.isOnScreen = window.viewable && !window.hidden && here;
        snapshot.windows.push_back(std::move(window));
    }
    return snapshot;
}

std::optional<std::uint32_t> EwmhWindowSystem::activeWindow() {
    const auto a = atoms();
    if (!a) return std::nullopt;
    xcb_window_t active = XCB_WINDOW_NONE;
    if (xcb_ewmh_get_active_window_reply(&a->ewmh, xcb_ewmh_get_active_window(&a->ewmh, 0), &active, nullptr) == 0 ||
        active == XCB_WINDOW_NONE)
        return std::nullopt;
    return active;
}

std::optional<std::uint32_t> EwmhWindowSystem::currentDesktop() {
    const auto a = atoms();
    if (!a) return std::nullopt;
    uint32_t desktop = 0;
    if (xcb_ewmh_get_current_desktop_reply(&a->ewmh, xcb_ewmh_get_current_desktop(&a->ewmh, 0), &desktop, nullptr) == 0)
        return std::nullopt;
    return desktop;
}

bool EwmhWindowSystem::isListed(Atoms& a, std::uint32_t window) {
    xcb_ewmh_get_windows_reply_t clients{};
    if (xcb_ewmh_get_client_list_reply(&a.ewmh, xcb_ewmh_get_client_list(&a.ewmh, 0), &clients, nullptr) == 0)
        return false;
    bool found = false;
    for (uint32_t i = 0; i < clients.windows_len; ++i) found = found || clients.windows[i] == window;
    xcb_ewmh_get_windows_reply_wipe(&clients);
    return found;
}

bool EwmhWindowSystem::requestActivation(std::uint32_t window) {
    const auto a = atoms();
    if (!a || !isListed(*a, window)) return false;
    xcb_window_t active = XCB_WINDOW_NONE;
    xcb_ewmh_get_active_window_reply(&a->ewmh, xcb_ewmh_get_active_window(&a->ewmh, 0), &active, nullptr);
    xcb_ewmh_request_change_active_window(&a->ewmh, 0, window, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER, XCB_CURRENT_TIME,
                                          active);
    return xcb_flush(a->connection->get()) > 0;
}

bool EwmhWindowSystem::requestRaise(std::uint32_t window) {
    const auto a = atoms();
    if (!a || !isListed(*a, window)) return false;
    xcb_ewmh_request_restack_window(&a->ewmh, 0, window, XCB_WINDOW_NONE, XCB_STACK_MODE_ABOVE);
    return xcb_flush(a->connection->get()) > 0;
}

bool EwmhWindowSystem::requestDesktop(std::uint32_t desktop) {
    const auto a = atoms();
    if (!a) return false;
    uint32_t count = 0;
    if (xcb_ewmh_get_number_of_desktops_reply(&a->ewmh, xcb_ewmh_get_number_of_desktops(&a->ewmh, 0), &count,
                                              nullptr) == 0 ||
        desktop >= count)
        return false;
    xcb_ewmh_request_change_current_desktop(&a->ewmh, 0, desktop, XCB_CURRENT_TIME);
    return xcb_flush(a->connection->get()) > 0;
}

}  // namespace vantorel::platform
