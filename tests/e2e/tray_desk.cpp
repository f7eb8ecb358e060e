#include "tray_desk.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>

namespace vantorel::e2e {

Desk::Desk(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
}

Desk::~Desk() { xcb_disconnect(connection_); }

std::optional<QRect> Desk::trayPanel() { return trayPanelUnder(root_->root, 2); }

// trayer's panel among the children of `window`, `depth` levels down (a window manager puts it in
// a frame of its own), in root coordinates.
std::optional<QRect> Desk::trayPanelUnder(uint32_t window, int depth) {
    auto tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr);
    if (!tree) return std::nullopt;
    std::optional<QRect> found;
    const auto* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        auto cls = xcb_get_property_reply(
            connection_,
            xcb_get_property(connection_, 0, children[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr);
        if (!cls) continue;
        const std::string value(static_cast<const char*>(xcb_get_property_value(cls)),
                                xcb_get_property_value_length(cls));
        std::free(cls);
        if (value != std::string("panel\0trayer\0", 13)) {
            if (depth > 1) found = trayPanelUnder(children[i], depth - 1);
            continue;
        }
        auto geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, children[i]), nullptr);
        if (!geometry) continue;
        auto at = xcb_translate_coordinates_reply(
            connection_, xcb_translate_coordinates(connection_, children[i], root_->root, 0, 0), nullptr);
        if (at && geometry->width > 4) found = QRect(at->dst_x, at->dst_y, geometry->width, geometry->height);
        std::free(at);
        std::free(geometry);
    }
    std::free(tree);
    return found;
}

void Desk::click(QPoint at, int button) {
    xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_->root, int16_t(at.x()),
                        int16_t(at.y()), 0);
    xcb_test_fake_input(connection_, XCB_BUTTON_PRESS, uint8_t(button), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(connection_, XCB_BUTTON_RELEASE, uint8_t(button), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(connection_);
}

std::optional<QRect> Desk::agentMenu() {
    auto tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_->root), nullptr);
    if (!tree) return std::nullopt;
    std::optional<QRect> found;
    const auto* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        auto attributes = xcb_get_window_attributes_reply(
            connection_, xcb_get_window_attributes(connection_, children[i]), nullptr);
        const bool popup = attributes && attributes->override_redirect && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        if (!popup) continue;
        auto cls = xcb_get_property_reply(
            connection_,
            xcb_get_property(connection_, 0, children[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr);
        if (!cls) continue;
        const std::string value(static_cast<const char*>(xcb_get_property_value(cls)),
                                xcb_get_property_value_length(cls));
        std::free(cls);
        if (value != std::string("vantorel\0Vantorel\0", 18)) continue;
        auto geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, children[i]), nullptr);
        if (geometry && geometry->width > 4)
            found = QRect(geometry->x, geometry->y, geometry->width, geometry->height);
        std::free(geometry);
    }
    std::free(tree);
    return found;
}

bool Desk::type(uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto mapping = xcb_get_keyboard_mapping_reply(
        connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, uint8_t(count)), nullptr);
    if (!mapping) return false;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
    int keycode = 0;
    for (int i = 0; i < count && keycode == 0; ++i)
        if (syms[i * mapping->keysyms_per_keycode] == keysym) keycode = setup->min_keycode + i;
    std::free(mapping);
    if (keycode == 0) return false;
    xcb_test_fake_input(connection_, XCB_KEY_PRESS, uint8_t(keycode), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(connection_, XCB_KEY_RELEASE, uint8_t(keycode), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    return true;
}

QImage Desk::screenshot() {
    auto reply = xcb_get_image_reply(connection_,
                                     xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_->root, 0, 0,
                                                   root_->width_in_pixels, root_->height_in_pixels, ~0u),
                                     nullptr);
    if (!reply) return {};
    QImage image(xcb_get_image_data(reply), root_->width_in_pixels, root_->height_in_pixels,
                 QImage::Format_RGB32);
    QImage copy = image.copy();
    std::free(reply);
    return copy;
}

void startTrayer(QProcess& trayer, const QProcessEnvironment& environment) {
    trayer.setProcessEnvironment(environment);
    trayer.start(QStringLiteral("/usr/bin/trayer"), {QStringLiteral("--edge"), QStringLiteral("top"),
                                                    QStringLiteral("--align"), QStringLiteral("right"),
                                                    QStringLiteral("--widthtype"), QStringLiteral("request"),
                                                    QStringLiteral("--height"), QStringLiteral("22")});
    trayer.waitForStarted(5000);
}

}  // namespace vantorel::e2e
