#include "core/termination.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <atomic>
#include <csignal>

namespace vantorel::core {

namespace {
int signalPipe[2] = {-1, -1};
// Written once, at the first signal, and never read.
int requestedPipe[2] = {-1, -1};
std::atomic<bool> requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used from a signal handler");

void onUnixSignal(int number) {
    const char byte = char(number);
    // Only async-signal-safe work here: hand the number to the event loop.
    (void)!::write(signalPipe[0], &byte, 1);
    if (!requested.exchange(true)) (void)!::write(requestedPipe[1], &byte, 1);
}
}  // namespace

void handleTerminationSignals(std::function<void(int)> onSignal) {
    if (signalPipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    if (requestedPipe[0] < 0 && ::pipe2(requestedPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [onSignal = std::move(onSignal)] {
        char byte = 0;
        if (::read(signalPipe[1], &byte, 1) != 1) return;
        if (onSignal) onSignal(int(byte));
        else QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onUnixSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool terminationRequested() { return requested.load(); }

int terminationRequestedFd() { return requestedPipe[0]; }

}  // namespace vantorel::core
