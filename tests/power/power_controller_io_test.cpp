// The power controller's live bindings on fakes and virtual time: the one-shot timer, the laptop
// and lid-closed checks (sudo through a recording runner), the idle reading's bounds, wake
// callbacks, and the assertion backend.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "authority/native_power_reservation.h"
#include "core/scheduler.h"
#include "platform/child_process.h"
#include "platform/activity_readings.h"
#include "platform/power_assertion_registry.h"
#include "platform/power_sources.h"
#include "platform/system_presence.h"
#include "power/intents/native_power_controller_io.h"
#include "support/temp_home.h"

namespace {

using vantorel::power::NativePowerAssertionKind;
using vantorel::power::NativePowerControllerIO;
using vantorel::power::NativePowerSystemTimer;

class ManualWake final : public vantorel::platform::SleepWakeMonitor {
public:
    void setHandler(Handler h) override { handler = std::move(h); }
    Handler handler;
};

class ControllerIOTest : public ::testing::Test {
public:
    NativePowerControllerIO make() {
        NativePowerControllerIO::SystemParts parts;
        parts.scheduler = &scheduler_;
        parts.registry = std::make_shared<vantorel::platform::PowerAssertionRegistry>(scheduler_, inhibitor_);
        parts.powerSources = sources_;
        parts.idle = idle_;
        parts.audio = audio_;
        parts.wake = wake_;
        parts.sleepSwitchRule = temp_.path() / "vadorozi-pmset";
        parts.sudoRunner = [this](const vantorel::platform::SpawnSpec& spec, std::chrono::milliseconds) {
            sudoCalls_.push_back(spec);
            return sudoAnswer_;
        };
        parts.directory = temp_.path() / "authority";
        return NativePowerControllerIO::system([] { return true; }, parts);
    }

protected:
    vantorel::testing::TempDir temp_;
    vantorel::core::ManualScheduler scheduler_;
    std::shared_ptr<vantorel::platform::FakeSleepInhibitor> inhibitor_ =
        std::make_shared<vantorel::platform::FakeSleepInhibitor>();
    std::shared_ptr<vantorel::platform::FakePowerSources> sources_ =
        std::make_shared<vantorel::platform::FakePowerSources>();
    std::shared_ptr<vantorel::platform::FakeInputIdleTime> idle_ =
        std::make_shared<vantorel::platform::FakeInputIdleTime>();
    std::shared_ptr<vantorel::platform::FakeAudioOutputState> audio_ =
        std::make_shared<vantorel::platform::FakeAudioOutputState>();
    std::shared_ptr<ManualWake> wake_ = std::make_shared<ManualWake>();
    std::vector<vantorel::platform::SpawnSpec> sudoCalls_;
    std::optional<vantorel::platform::CommandResult> sudoAnswer_ = vantorel::platform::CommandResult{0, ""};
};

TEST_F(ControllerIOTest, TimerFiresOnceAndNeverAfterInvalidateOrDrop) {
    auto io = make();
    int fired = 0;
    auto timer = io.timer(1.0, [&] { ++fired; });
    scheduler_.advance(std::chrono::milliseconds(999));
    EXPECT_EQ(fired, 0);
    scheduler_.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(fired, 1);
    scheduler_.advance(std::chrono::milliseconds(5000));
    EXPECT_EQ(fired, 1);

    auto invalidated = io.timer(0.2, [&] { ++fired; });
    invalidated->invalidate();
    io.timer(0.2, [&] { ++fired; });  // dropped at once
    scheduler_.advance(std::chrono::milliseconds(1000));
    EXPECT_EQ(fired, 1);
}

TEST_F(ControllerIOTest, MachineChecksAnswerFalseOrNothingWhenTheyCannotTell) {
    auto io = make();
    EXPECT_FALSE(io.laptop());
    sources_->battery = true;
    EXPECT_TRUE(io.laptop());
    EXPECT_FALSE(io.pmsetSupported());
    EXPECT_TRUE(sudoCalls_.empty()) << "without the rule file sudo is not asked";
    vantorel::testing::writeText(temp_.path() / "vadorozi-pmset", "rule\n");
    EXPECT_TRUE(io.pmsetSupported());
    ASSERT_EQ(sudoCalls_.size(), 2u) << "both switch directions";
    for (const auto& call : sudoCalls_) {
        EXPECT_EQ(call.executable, "/usr/bin/sudo");
        ASSERT_GE(call.arguments.size(), 3u);
        EXPECT_EQ((std::vector<std::string>(call.arguments.begin(), call.arguments.begin() + 3)),
                  (std::vector<std::string>{"-n", "-l", "--"}));
    }
    // A sudo that cannot start, or refuses (a password needed, a broken sudo.conf), cannot tell: false.
    for (const auto& answer : {std::optional<vantorel::platform::CommandResult>(),
                               std::optional<vantorel::platform::CommandResult>({1, ""})}) {
        sudoAnswer_ = answer;
        EXPECT_FALSE(make().pmsetSupported());
    }
    EXPECT_EQ(io.observePmset(), std::nullopt);
    EXPECT_TRUE(io.legacyIdle());

    const std::vector<std::pair<std::optional<double>, std::optional<double>>> idle = {
        {std::nullopt, std::nullopt},
        {-1.0, std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {0.0, 0.0},
        {42.5, 42.5},
    };
    for (const auto& [reading, expected] : idle) {
        idle_->value = reading;
        EXPECT_EQ(io.idleSeconds(), expected);
    }
    EXPECT_EQ(io.audioRunning(), std::nullopt);
    audio_->value = false;
    EXPECT_EQ(io.audioRunning(), false);
}

TEST_F(ControllerIOTest, WakeCallbacksRunQueuedUntilRemoved) {
    auto io = make();
    int woke = 0;
    const auto token = io.observeWake([&] { ++woke; });
    ASSERT_TRUE(token.has_value());
    wake_->handler(true);  // going to sleep: nothing
    wake_->handler(false);
    EXPECT_EQ(woke, 0);  // queued, never inline
    scheduler_.runPending();
    EXPECT_EQ(woke, 1);
    io.removeWake(*token);
    wake_->handler(false);
    scheduler_.runPending();
    EXPECT_EQ(woke, 1);
}

TEST_F(ControllerIOTest, AssertionsAndClocksComeFromTheLiveParts) {
    auto io = make();
    const auto handle = io.assertions->create(NativePowerAssertionKind::system, "Vantorel:io", 30.0);
    EXPECT_EQ(inhibitor_->live().size(), 1u);
    io.assertions->releaseOwned(handle);
    EXPECT_TRUE(inhibitor_->live().empty());
    const double before = io.uptime();
    scheduler_.advance(std::chrono::milliseconds(1500));
    EXPECT_DOUBLE_EQ(io.uptime() - before, 1.5);
    auto reservation = io.reserve("device-1");
    ASSERT_NE(reservation, nullptr);
    EXPECT_TRUE(std::filesystem::equivalent(reservation->directory(), temp_.path() / "authority"));
}

}  // namespace
