#pragma once
// Waiting on the Qt event loop in tests that talk to real sockets or processes.

#include <functional>

namespace vantorel::testing {

// Runs the event loop until done() holds or ms pass; done() once more at the end.
bool waitUntil(const std::function<bool()>& done, int ms = 5000);

}  // namespace vantorel::testing
