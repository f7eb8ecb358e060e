// A process that dims the display of a sysfs tree and is killed before it marks the entry: it
// claims (the journal saves the value to restore), writes the dimmed value, says "written" on
// standard output and waits for its end.
//   brightness_crash_probe <sys root> <proc root> <authority folder> <device id>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "authority/native_power_reservation.h"
#include "core/main_thread.h"
#include "core/uuid.h"
#include "platform/backlight.h"
#include "power/intents/native_brightness_hardware.h"

namespace {

using namespace vantorel;

// The real hardware, stopped for good right after its first write.
class StopAfterWrite final : public power::NativeBrightnessBackend {
public:
    explicit StopAfterWrite(std::shared_ptr<power::NativeBrightnessHardware> inner) : inner_(std::move(inner)) {}
    std::vector<power::NativeBrightnessTarget> targets() override { return inner_->targets(); }
    std::optional<float> read(const power::NativeBrightnessTarget& target) override { return inner_->read(target); }
    void write(const power::NativeBrightnessTarget& target, float value) override {
        inner_->write(target, value);
        std::fputs("written\n", stdout);
        std::fflush(stdout);
        for (;;) ::pause();
    }

private:
    std::shared_ptr<power::NativeBrightnessHardware> inner_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    core::markMainThread();
    const std::string folder = argv[3];
    const std::string device = argv[4];
    auto backlight = std::make_shared<platform::SysfsBacklight>(
        platform::SysfsBacklightPaths{.sysRoot = argv[1], .procRoot = argv[2], .useLogind = false});
    auto hardware = std::make_shared<power::NativeBrightnessHardware>(backlight);

    std::shared_ptr<power::NativeBrightnessJournal> journal;
    {
        auto reservation = authority::NativePowerReservation::make(folder, device);
        journal = power::NativeBrightnessJournal::open(reservation->directory(), *reservation, device);
    }
    power::NativeBrightnessSession session(power::NativeBrightnessSession::Parts{
        .runtime = core::uuidUpper(),
        .deviceId = device,
        .backend = std::make_shared<StopAfterWrite>(hardware),
        .journal = journal,
        .reserve = [&] { return authority::NativePowerReservation::make(folder, device); },
        .authorize = {},
        .nativeIntentId = std::nullopt,
    });
    session.dim(1'780'000'000'000);
    return 1;  // never reached: the write stops the process
}
