// The guardian mode in a world of its own: the authority folder and the tools sit beside the
// link this program was started through (the guardian's environment is scrubbed, so nothing can
// come from there).
#include <filesystem>
#include <string>
#include <vector>

#include "power/intents/native_power_guardian.h"

int main(int argc, char** argv) {
    namespace guardian = vantorel::power::NativePowerGuardian;
    const std::filesystem::path folder = std::filesystem::path(argv[0]).parent_path();
    guardian::Setup setup;
    setup.directory = folder / "authority";
    setup.paths.sudo = folder / "sudo";
    setup.paths.systemctl = folder / "systemctl";
    setup.paths.runtimeUnits = folder / "run-units";
    const auto status = guardian::runIfRequested(std::vector<std::string>(argv, argv + argc), setup);
    return status ? *status : 99;
}
