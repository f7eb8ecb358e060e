// A process that makes an ownership transition and is killed before its effect: it writes the
// journal, says "ready" on standard output and waits for its end.
//   ownership_crash_probe <folder> revoke   a cloud owner is acquired, a human claim revokes it
//   ownership_crash_probe <folder> fenced   a cloud owner's fenced effect has begun
#include <unistd.h>

#include <cstdio>
#include <string>

#include "authority/native_power_reservation.h"
#include "core/main_thread.h"
#include "core/uuid.h"
#include "power/ownership/native_power_ownership_journal.h"

namespace {

[[noreturn]] void readyAndWait() {
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vantorel;
    if (argc != 3) return 2;
    core::markMainThread();
    const std::string folder = argv[1];
    const std::string scenario = argv[2];
    const std::string device = "device-A";
    auto journal = power::NativePowerOwnershipJournal::open(folder);
    auto reservation = authority::NativePowerReservation::make(folder, device);
    auto preparation =
        journal->prepareNative(core::uuidUpper(), core::uuidUpper(), device, 1'780'000'000'000, 3600.5);
    auto handle = journal->acquireNative(*preparation, *reservation);
    if (scenario == "revoke") {
        journal->requestHuman(core::uuidUpper(), device, 1'780'000'001'000, 3601.5, journal->snapshot());
        readyAndWait();  // the cloud owner's undo never runs
    }
    if (scenario == "fenced") {
        journal->withFence(*handle, *reservation,
                           [](power::NativePowerOwnershipFence& fence) { fence.step({}, [] { readyAndWait(); }); });
    }
    return 3;
}
