#include "ui/window_drawing.h"

#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtGlobal>

namespace vantorel::ui {

void chooseWindowDrawing() {
    // A small popover and two windows: the software renderer starts fast and loads no GL driver.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // What the windows repaint at rest is a few countdowns a second. Through shared memory every
    // repaint is answered by a completion event that wakes Qt's X event thread and then the
    // interface thread a second time, which cost more than the repaint; the few kilobytes of a
    // changed countdown go down the socket for less. Measured both ways in turn: the main window
    // at rest 42 ms of processor time a minute against 46 through shared memory, and a whole
    // window drawn down the socket (the hooks page's first frame) no slower, 52 ms against 56.
    // Left as set when the environment says.
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) qputenv("QT_XCB_NO_MITSHM", "1");
}

}  // namespace vantorel::ui
