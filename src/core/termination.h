#pragma once
// SIGINT and SIGTERM end the event loop cleanly instead of killing the process mid-write.

#include <functional>

namespace vantorel::core {

// Must be called on the main thread after the Qt application object exists. onSignal runs on
// the main thread (the default quits the application); the number of the signal is passed.
void handleTerminationSignals(std::function<void(int)> onSignal = {});

}  // namespace vantorel::core
