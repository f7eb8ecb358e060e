#pragma once
// SIGINT and SIGTERM end the event loop cleanly instead of killing the process mid-write.

#include <functional>

namespace vantorel::core {

// Must be called on the main thread after the Qt application object exists, and before anything
// that can block: a signal that comes before the event loop runs is handled once it starts.
// onSignal runs on the main thread (the default quits the application); the number of the signal
// is passed.
void handleTerminationSignals(std::function<void(int)> onSignal = {});

// Whether SIGINT or SIGTERM has come since handleTerminationSignals; it stays true.
bool terminationRequested();
// A descriptor that turns readable when the first such signal comes and stays readable (never
// read it), so that a wait which cannot run the event loop ends when the process is asked to
// quit; -1 before handleTerminationSignals.
int terminationRequestedFd();

}  // namespace vantorel::core
