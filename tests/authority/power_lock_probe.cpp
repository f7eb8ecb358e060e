// The second process of the power lock tests.
//   try  <folder> <device>  makes a reservation, releases it and exits with the outcome
//   hold <folder> <device>  makes one, writes "held" and keeps it until standard input ends
//   keep                    standard input is an inherited lock descriptor: checks it still
//                           carries the lock, writes "kept" and waits until descriptor 3 ends
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <string>

#include "authority/native_power_reservation.h"
#include "power_lock_probe.h"

namespace {

using vantorel::authority::NativePowerIntentFailure;
using vantorel::authority::NativePowerReservation;
namespace probe = vantorel::authority::probe;

void say(const char* text) {
    const std::size_t size = std::strlen(text);
    if (::write(STDOUT_FILENO, text, size) != static_cast<ssize_t>(size)) ::_exit(probe::failed);
}

void waitForEnd(int fd) {
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

int keep() {
    struct stat st {};
    // Locking again through the same open file description succeeds only because it already holds it.
    if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(STDIN_FILENO, LOCK_EX | LOCK_NB) != 0)
        return probe::notLocked;
    say("kept\n");
    waitForEnd(3);
    return probe::held;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "keep") return keep();
    if (argc != 4) return probe::usage;
    const std::string mode = argv[1];
    if (mode != "try" && mode != "hold") return probe::usage;
    try {
        auto reservation = NativePowerReservation::make(argv[2], argv[3]);
        if (mode == "hold") {
            say("held\n");
            waitForEnd(STDIN_FILENO);
        }
        reservation->release();
        return probe::held;
    } catch (const NativePowerIntentFailure& e) {
        return probe::invalid + static_cast<int>(e.error());
    } catch (const std::exception&) {
        return probe::failed;
    }
}
