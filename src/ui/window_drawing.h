#pragma once

namespace vantorel::ui {

// How this process draws its windows: Qt Quick's software renderer, and on X11 the changed
// rectangles sent to the server as plain images rather than through shared memory. Call it
// before the application object exists.
void chooseWindowDrawing();

}  // namespace vantorel::ui
