// logind's PrepareForSleep(false) from python3-dbusmock on a private bus reaches the power
// controller's wake binding.

#include <gtest/gtest.h>

#include <memory>

#include "core/clock.h"
#include "core/scheduler.h"
#include "platform/linux/logind_presence.h"
#include "platform/power_assertion_registry.h"
#include "power/intents/native_power_controller_io.h"
#include "support/event_loop.h"
#include "support/logind_mock.h"

namespace {

TEST(PowerWakeBinding, PrepareForSleepFalseReachesObserveWake) {
    vantorel::testing::LogindMockBus bus;
    if (!bus.ok()) GTEST_SKIP() << bus.failure().toStdString();
    vantorel::core::SystemClock clock;
    vantorel::core::QtScheduler scheduler(clock);
    vantorel::power::NativePowerControllerIO::SystemParts parts;
    parts.scheduler = &scheduler;
    parts.registry = std::make_shared<vantorel::platform::PowerAssertionRegistry>(scheduler, nullptr);
    auto monitor = std::make_shared<vantorel::platform::LogindSleepWakeMonitor>(bus.address());
    ASSERT_TRUE(monitor->isListening());
    parts.wake = monitor;
    auto io = vantorel::power::NativePowerControllerIO::system([] { return true; }, parts);
    int woke = 0;
    ASSERT_TRUE(io.observeWake([&] { ++woke; }).has_value());
    ASSERT_TRUE(bus.emitPrepareForSleep(true));
    ASSERT_TRUE(bus.emitPrepareForSleep(false));
    EXPECT_TRUE(vantorel::testing::waitUntil([&] { return woke == 1; }));
}

}  // namespace
