#pragma once

class QImage;
class QPoint;
class QWindow;

namespace vantorel::ui {

// How this process draws its windows: Qt Quick's software renderer, and on X11 the changed
// rectangles sent to the server as plain images rather than through shared memory. Call it
// before the application object exists.
void chooseWindowDrawing();

// Puts `image` (32-bit pixels, opaque) straight onto the shown `window` at `at`, in the window's
// pixels, without drawing a frame of it: for a small part that changes while the rest stands
// still. The copy reaches the server before the event loop next waits. False, doing nothing,
// where it cannot be done: not X11, a window whose pixels are not 32-bit little-endian RGB, a
// request too big.
bool copyOntoWindow(QWindow& window, const QImage& image, QPoint at);

}  // namespace vantorel::ui
