// The guardian runs for real: the agent's own executable for its command-line and lock checks,
// and a probe with the same entry whose sudo and systemctl are stand-ins beside it, started the
// way the application starts it (the held lock duplicated as its standard input).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoro/QCoroTask>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "authority/native_power_reservation.h"
#include "core/clock.h"
#include "core/scheduler.h"
#include "core/unique_fd.h"
#include "platform/child_process.h"
#include "platform/fake/fake_sleep_setting.h"
#include "platform/linux/systemd_sleep_setting.h"
#include "power/intents/sleep_switch_hardware.h"
#include "power/intents/sleep_switch_journal.h"
#include "power/intents/native_power_guardian.h"
#include "support/event_loop.h"
#include "support/temp_home.h"
#include "support/built_program.h"

namespace vantorel::power {
namespace {

namespace fs = std::filesystem;
using authority::NativePowerReservation;

constexpr const char* kDevice = "device-1";

using testing::readText;

// A folder holding the probe, the stand-in tools and the authority folder, as the probe expects.
class GuardianWorld : public ::testing::Test {
protected:
    void SetUp() override {
        root = temp.path() / "world";
        fs::create_directories(root);
        fs::create_symlink(vantorel::testing::builtProgram(VT_GUARDIAN_PROBE), root / "guardian");
        fs::create_symlink(vantorel::testing::builtProgram(VT_FAKE_SLEEP_TOOLS), root / "sudo");
        fs::create_symlink(vantorel::testing::builtProgram(VT_FAKE_SLEEP_TOOLS), root / "systemctl");
        authorityFolder = root / "authority";
        reservation = NativePowerReservation::make(authorityFolder, kDevice);
        platform::SleepSettingPaths paths{root / "sudo", root / "systemctl", root / "run-units"};
        setting = std::make_shared<platform::SystemdSleepSetting>(paths);
        hardware = std::make_shared<SleepSwitchHardware>(setting, root / "guardian");
    }

    // Runs the pending guardian to its end on the event loop.
    int exitOf(const std::shared_ptr<SleepSwitchPending>& pending) {
        std::optional<int> code;
        pending->waitForExit().then([&](int c) { code = c; });
        EXPECT_TRUE(testing::waitUntil([&] { return code.has_value(); }, 10000));
        return code.value_or(-1);
    }

    // The probe started by hand with the given standard input.
    int runProbe(const std::vector<std::string>& arguments, int input) {
        platform::SpawnSpec spec;
        spec.executable = (root / "guardian").string();
        spec.arguments = arguments;
        spec.environment = platform::sleepSwitchEnvironment();
        spec.standardInput = input;
        auto pid = platform::spawnProcess(spec);
        EXPECT_TRUE(pid.has_value());
        return pid ? platform::waitForExitCode(*pid) : -1;
    }

    int runProbeWithLock(const std::vector<std::string>& arguments) {
        return reservation->withHeld(kDevice, [&] {
            const core::UniqueFd input = reservation->duplicateForChild();
            return runProbe(arguments, input.get());
        });
    }

    bool lockFreeForOthers() {
        platform::SpawnSpec spec;
        spec.executable = "/usr/bin/flock";
        spec.arguments = {"-n", (authorityFolder / "power.lock").string(), "/bin/true"};
        auto result = platform::runCommand(spec, std::chrono::seconds(5));
        return result && result->exitCode == 0;
    }

    testing::TempDir temp;
    fs::path root;
    fs::path authorityFolder;
    std::shared_ptr<NativePowerReservation> reservation;
    std::shared_ptr<platform::SystemdSleepSetting> setting;
    std::shared_ptr<SleepSwitchHardware> hardware;
};

TEST_F(GuardianWorld, EnableAndDisableRunTheExactSwitchUnderTheLock) {
    EXPECT_EQ(hardware->observe(), false);

    EXPECT_EQ(exitOf(hardware->launch(true, *reservation, kDevice)), 0);
    EXPECT_EQ(hardware->observe(), true);
    EXPECT_EQ(exitOf(hardware->launch(false, *reservation, kDevice)), 0);
    EXPECT_EQ(hardware->observe(), false);

    // Each tool saw exactly its argument list and only the two fixed variables.
    const std::string log = readText(root / "calls.log");
    const std::string targets = "--runtime sleep.target suspend.target hibernate.target hybrid-sleep.target";
    EXPECT_NE(log.find((root / "sudo").string() + " -n -- " + (root / "systemctl").string() + " mask " + targets),
              std::string::npos);
    EXPECT_NE(log.find((root / "systemctl").string() + " unmask " + targets), std::string::npos);
    std::istringstream lines(log);
    std::string line;
    int variables = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("  env ", 0) != 0) continue;
        ++variables;
        const std::string variable = line.substr(6);
        EXPECT_TRUE(variable == "PATH=/usr/bin:/bin:/usr/sbin:/sbin" || variable == "LANG=C") << variable;
    }
    EXPECT_GT(variables, 0);
}

TEST_F(GuardianWorld, TheGuardianKeepsTheLockWhileTheSwitchRuns) {
    std::ofstream(root / "sudo-hold").put('\n');
    auto pending = hardware->launch(true, *reservation, kDevice);
    ASSERT_TRUE(testing::waitUntil([&] { return fs::exists(root / "sudo-holding"); }, 10000));

    // Our reservation is gone, the guardian's inherited copy still holds the lock.
    reservation->release();
    EXPECT_FALSE(lockFreeForOthers());
    EXPECT_THROW(NativePowerReservation::make(authorityFolder, kDevice), authority::NativePowerIntentFailure);

    fs::remove(root / "sudo-hold");
    EXPECT_EQ(exitOf(pending), 0);
    EXPECT_TRUE(lockFreeForOthers());
}

TEST_F(GuardianWorld, SignalsDoNotEndAGuardianRun) {
    std::ofstream(root / "sudo-hold").put('\n');
    platform::SpawnSpec spec;
    spec.executable = (root / "guardian").string();
    spec.arguments = {"--vantorel-power-guardian", "enable"};
    spec.environment = platform::sleepSwitchEnvironment();
    const pid_t pid = reservation->withHeld(kDevice, [&] {
        const core::UniqueFd input = reservation->duplicateForChild();
        spec.standardInput = input.get();
        auto started = platform::spawnProcess(spec);
        EXPECT_TRUE(started.has_value());
        return started ? *started : pid_t(-1);
    });
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(testing::waitUntil([&] { return fs::exists(root / "sudo-holding"); }, 10000));
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGHUP);
    ::kill(pid, SIGINT);
    fs::remove(root / "sudo-hold");
    EXPECT_EQ(platform::waitForExitCode(pid), 0);
    EXPECT_EQ(hardware->observe(), true);
}

TEST_F(GuardianWorld, ExitStatusesOfTheSwitch) {
    std::ofstream(root / "sudo-status") << 1;
    EXPECT_EQ(runProbeWithLock({"--vantorel-power-guardian", "enable"}), 1);
    fs::remove(root / "sudo-status");

    std::ofstream(root / "sudo-kill").put('\n');
    EXPECT_EQ(runProbeWithLock({"--vantorel-power-guardian", "disable"}), 128 + SIGKILL);
    fs::remove(root / "sudo-kill");

    // Whatever else the switch says on failing, its status is passed on.
    std::ofstream(root / "sudo-status") << 1;
    std::ofstream(root / "sudo-says") << "sudo: unable to resolve host\n";
    EXPECT_EQ(runProbeWithLock({"--vantorel-power-guardian", "enable"}), 1);
    fs::remove(root / "sudo-status");
    fs::remove(root / "sudo-says");

    // No switch at all: it cannot start.
    fs::remove(root / "sudo");
    EXPECT_EQ(runProbeWithLock({"--vantorel-power-guardian", "enable"}), 70);
}

// sudo refusing for want of a password is told apart, and the hardware reports it (the one
// sudoers answer turns off on it); the setting stays as it was.
TEST_F(GuardianWorld, ASudoThatWantsAPasswordIsReported) {
    std::ofstream(root / "sudo-password").put('\n');
    int reported = 0;
    hardware->setOnPasswordRequired([&] { ++reported; });
    EXPECT_EQ(exitOf(hardware->launch(true, *reservation, kDevice)), NativePowerGuardian::kPasswordRequired);
    EXPECT_EQ(reported, 1);
    EXPECT_EQ(hardware->observe(), false);

    fs::remove(root / "sudo-password");
    EXPECT_EQ(exitOf(hardware->launch(true, *reservation, kDevice)), 0);
    EXPECT_EQ(reported, 1);
    EXPECT_EQ(hardware->observe(), true);
}

TEST_F(GuardianWorld, TheInheritedLockMustBeTheHeldPowerLock) {
    // The null device, and another private file, are not the lock.
    EXPECT_EQ(runProbe({"--vantorel-power-guardian", "enable"}, -1), 70);
    {
        std::ofstream(authorityFolder / "other").put('x');
        ::chmod((authorityFolder / "other").c_str(), 0600);
        core::UniqueFd other(::open((authorityFolder / "other").c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(runProbe({"--vantorel-power-guardian", "enable"}, other.get()), 70);
    }
    // The lock file itself, but another open of it while the application holds the lock.
    {
        core::UniqueFd reopened(::open((authorityFolder / "power.lock").c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(runProbe({"--vantorel-power-guardian", "enable"}, reopened.get()), 70);
    }
    EXPECT_FALSE(fs::exists(root / "calls.log"));
}

TEST_F(GuardianWorld, TheAuthorityFolderMustBePrivateAndReachedWithoutLinks) {
    ::chmod(authorityFolder.c_str(), 0755);
    EXPECT_EQ(runProbeWithLock({"--vantorel-power-guardian", "enable"}), 70);
    ::chmod(authorityFolder.c_str(), 0700);

    // The probe's folder reached through a link: the same lock, but not by its own path.
    fs::rename(authorityFolder, root / "real-authority");
    fs::create_directory_symlink(root / "real-authority", authorityFolder);
    platform::SpawnSpec spec;
    const int status = [&] {
        core::UniqueFd lock(::open((root / "real-authority" / "power.lock").c_str(), O_RDONLY | O_CLOEXEC));
        return runProbe({"--vantorel-power-guardian", "enable"}, lock.get());
    }();
    EXPECT_EQ(status, 70);
    EXPECT_FALSE(fs::exists(root / "calls.log"));
}

TEST(PowerGuardianCommandLine, TheAgentExecutableRefusesBadGuardianCommandLines) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    const std::vector<Case> cases = {
        {{"--vantorel-power-guardian"}, 64},
        {{"--vantorel-power-guardian", "enable", "extra"}, 64},
        {{"--vantorel-power-guardian", "enabled"}, 64},
        {{"--vantorel-power-guardian", ""}, 64},
        // Well formed, but standard input is the null device, not the lock.
        {{"--vantorel-power-guardian", "disable"}, 70},
    };
    for (const auto& c : cases) {
        platform::SpawnSpec spec;
        spec.executable = vantorel::testing::builtProgram(VT_AGENT_EXECUTABLE);
        spec.arguments = c.arguments;
        spec.environment = platform::sleepSwitchEnvironment();
        auto result = platform::runCommand(spec, std::chrono::seconds(20));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->exitCode, c.status) << c.arguments.size();
        EXPECT_TRUE(result->output.empty());
    }
}

TEST(SleepSwitchProcessExit, EveryWaiterGetsTheFirstCode) {
    auto process = std::make_shared<SleepSwitchProcess>();
    std::vector<int> codes;
    process->waitForExit().then([&](int c) { codes.push_back(c); });
    process->waitForExit().then([&](int c) { codes.push_back(c); });
    EXPECT_TRUE(codes.empty());
    process->complete(137);
    process->complete(0);
    process->waitForExit().then([&](int c) { codes.push_back(c); });
    EXPECT_EQ(codes, (std::vector<int>{137, 137, 137}));
}

TEST(SleepSwitchProcessExit, ExitCodesOfWaitStatuses) {
    EXPECT_EQ(platform::exitCodeOf(3 << 8), 3);
    EXPECT_EQ(platform::exitCodeOf(SIGKILL), 137);
    EXPECT_EQ(platform::exitCodeOf(SIGTERM), 143);
    EXPECT_EQ(platform::exitCodeOf(64), 192);
}

TEST(SleepSwitchObservation, BothReadingsMustAgree) {
    struct Case {
        std::optional<bool> stored;
        std::optional<bool> effective;
        std::optional<bool> observed;
    };
    const std::vector<Case> cases = {
        {false, false, false},         {true, true, true},         {true, false, std::nullopt},
        {false, true, std::nullopt},   {std::nullopt, true, std::nullopt}, {true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto fake = std::make_shared<platform::FakeSleepSetting>();
        fake->stored = c.stored;
        fake->effective = c.effective;
        SleepSwitchHardware hardware(fake, "/nonexistent");
        EXPECT_EQ(hardware.observe(), c.observed);
    }
}

TEST_F(GuardianWorld, PartlyMaskedTargetsAreNoReading) {
    fs::create_directories(root / "run-units");
    fs::create_symlink("/dev/null", root / "run-units" / "sleep.target");
    EXPECT_EQ(setting->storedValue(), std::nullopt);
    EXPECT_EQ(hardware->observe(), std::nullopt);
    // A link elsewhere is not a mask.
    fs::remove(root / "run-units" / "sleep.target");
    fs::create_symlink("/etc/hostname", root / "run-units" / "sleep.target");
    EXPECT_EQ(setting->storedValue(), false);
    // The service manager disagreeing with the links.
    std::ofstream(root / "load-state") << "masked\nmasked\nmasked\nmasked\n";
    EXPECT_EQ(setting->effectiveValue(), true);
    EXPECT_EQ(hardware->observe(), std::nullopt);
}

TEST_F(GuardianWorld, ProviderSessionsAndPendingRecovery) {
    core::ManualClock clock;
    core::ManualScheduler scheduler(clock);
    SleepSwitchHardwareProvider provider(hardware, scheduler, authorityFolder);

    // Our reservation holds the lock: the provider's own is refused.
    EXPECT_THROW(provider.recoveryPending(kDevice), authority::NativePowerIntentFailure);
    reservation->release();
    EXPECT_FALSE(provider.recoveryPending(kDevice));

    auto session = provider.makeSession("0C4E27D8-3A1E-4F59-9B5E-1D2A7C9E4B10", kDevice);
    ASSERT_NE(session, nullptr);
    EXPECT_FALSE(session->hasPendingSnapshot());
    // The session's lock was given back after the journal opened.
    EXPECT_TRUE(lockFreeForOthers());

    auto lock = NativePowerReservation::make(authorityFolder, kDevice);
    auto journal = SleepSwitchJournal::open(authorityFolder, *lock, kDevice);
    const auto record = journal->reserve("0C4E27D8-3A1E-4F59-9B5E-1D2A7C9E4B10", provider.runtime(), std::nullopt,
                                         false, 1'700'000'000'000);
    journal->mark(record, SleepSwitchRecord::Phase::uncertain);
    lock->release();
    EXPECT_TRUE(provider.recoveryPending(kDevice));
    journal->mark(record, SleepSwitchRecord::Phase::abandoned);
    EXPECT_FALSE(provider.recoveryPending(kDevice));
}

}  // namespace
}  // namespace vantorel::power
