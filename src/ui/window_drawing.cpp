#include "ui/window_drawing.h"

#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QMetaObject>
#include <QPoint>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QWindow>
#include <QtGlobal>
#include <cstdlib>
#include <utility>
#include <xcb/xcb.h>

namespace vantorel::ui {

void chooseWindowDrawing() {
    // A small popover and two windows: the software renderer starts fast and loads no GL driver.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // What the windows repaint at rest is a few countdowns a second. Through shared memory every
    // repaint is answered by a completion event that wakes Qt's X event thread and then the
    // interface thread a second time, which cost more than the repaint; the few kilobytes of a
    // changed countdown go down the socket for less. Left as set when the environment says.
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) qputenv("QT_XCB_NO_MITSHM", "1");
}

namespace {

xcb_connection_t* xConnection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// Whether the window's pixels are those of a 32-bit RGB32 image (depth 24 or 32, 32 bits a
// pixel, least significant byte first, red-green-blue masks as QImage has them); its depth, or 0.
int copyableDepth(xcb_connection_t* connection, xcb_window_t window) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return 0;
    auto* geometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
    auto* attributes =
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr);
    const int depth = geometry ? geometry->depth : 0;
    const xcb_window_t root = geometry ? geometry->root : 0;
    const xcb_visualid_t visual = attributes ? attributes->visual : 0;
    std::free(geometry);
    std::free(attributes);
    if (depth != 24 && depth != 32) return 0;
    bool thirtyTwoBits = false;
    for (auto format = xcb_setup_pixmap_formats_iterator(setup); format.rem; xcb_format_next(&format))
        if (format.data->depth == depth) thirtyTwoBits = format.data->bits_per_pixel == 32 && format.data->scanline_pad == 32;
    if (!thirtyTwoBits) return 0;
    for (auto screen = xcb_setup_roots_iterator(setup); screen.rem; xcb_screen_next(&screen)) {
        if (screen.data->root != root) continue;
        for (auto depths = xcb_screen_allowed_depths_iterator(screen.data); depths.rem; xcb_depth_next(&depths))
            for (auto type = xcb_depth_visuals_iterator(depths.data); type.rem; xcb_visualtype_next(&type))
                if (type.data->visual_id == visual)
                    return type.data->red_mask == 0xff0000 && type.data->green_mask == 0xff00 &&
                                   type.data->blue_mask == 0xff
                               ? depth
                               : 0;
    }
    return 0;
}

}  // namespace

bool copyOntoWindow(QWindow& window, const QImage& image, QPoint at) {
    xcb_connection_t* connection = xConnection();
    if (!connection || image.isNull() || image.depth() != 32 || !window.handle()) return false;
    const auto id = xcb_window_t(window.winId());
    // What the server says of a window is asked once and kept with it.
    static const char* const kDepth = "vantorelCopyDepth";
    QVariant known = window.property(kDepth);
    if (!known.isValid()) {
        known = copyableDepth(connection, id);
        window.setProperty(kDepth, known);
    }
    const int depth = known.toInt();
    if (depth == 0) return false;
    const auto bytes = quint64(image.width()) * quint64(image.height()) * 4;
    // The request's own 24 bytes, in units of four bytes.
    if ((bytes + 24) / 4 > xcb_get_maximum_request_length(connection)) return false;
    // One context per connection and depth serves every window of that depth.
    static QHash<std::pair<xcb_connection_t*, int>, xcb_gcontext_t> contexts;
    xcb_gcontext_t& context = contexts[{connection, depth}];
    if (!context) {
        context = xcb_generate_id(connection);
        const uint32_t noExposures = 0;
        xcb_create_gc(connection, context, id, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
    }
    const QImage rows = image.bytesPerLine() == image.width() * 4 ? image : image.copy();
    xcb_put_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, id, context, uint16_t(image.width()),
                  uint16_t(image.height()), int16_t(at.x()), int16_t(at.y()), 0, uint8_t(depth), uint32_t(bytes),
                  rows.constBits());
    // The copies of one turn of the event loop go out together, before it waits again.
    static bool flushPosted = false;
    if (!flushPosted) {
        flushPosted = true;
        QMetaObject::invokeMethod(
            qGuiApp,
            [] {
                flushPosted = false;
                if (xcb_connection_t* now = xConnection()) xcb_flush(now);
            },
            Qt::QueuedConnection);
    }
    return true;
}

}  // namespace vantorel::ui
