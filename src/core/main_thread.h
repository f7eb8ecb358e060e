#pragma once

namespace vantorel::core {

// Records the calling thread as the main thread (the process entry and test mains call it).
void markMainThread();
// True on the main thread; before markMainThread, the thread of the Qt application object.
bool isMainThread();

}  // namespace vantorel::core
