#pragma once
// Pieces the coordinator's desktop tests share: the window they show and the picture a capture
// answers with at once.
#include <QByteArray>
#include <QImage>
#include <cstdint>

#include "media/screenshot_service.h"
#include "platform/window_system.h"

namespace vantorel::testing {

// Window 7, "notes", of the process `pid`: 800 x 600 on the second display, viewable, desktop 0.
inline platform::ClientWindow notesWindow(std::int32_t pid) {
    platform::ClientWindow w;
    w.number = 7;
    w.pid = pid;
    w.title = "notes";
    w.kind = platform::WindowKind::normal;
    w.bounds = {2000, 100, 800, 600};
    w.viewable = true;
    w.desktop = 0;
    return w;
}

// A 64 x 48 screenshot of the display, with 16 bytes of stand-in JPEG.
inline media::DisplayCaptureResult smallDisplayCapture() {
    media::DisplayCaptureResult r;
    r.data = QByteArray(16, 'j');
    r.mimeType = "image/jpeg";
    r.cgImage.image = QImage(64, 48, QImage::Format_RGB32);
    r.cgImage.image.fill(Qt::darkCyan);
    return r;
}

}  // namespace vantorel::testing
