// logind inhibitors behind the assertion registry, against python3-dbusmock's logind on a
// private bus: held while the assertion lives, gone after its release or its timeout.

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <memory>

#include "core/clock.h"
#include "core/scheduler.h"
#include "platform/linux/logind_inhibitor.h"
#include "platform/power_assertion_registry.h"
#include "support/event_loop.h"
#include "support/logind_mock.h"

namespace {

using namespace vantorel::platform;
using vantorel::testing::LogindMockBus;
using vantorel::testing::waitUntil;

PowerAssertionProperties assertionFor(const char* type, const char* name, double timeout) {
    return {{"AssertType", std::string(type)},
            {"AssertName", std::string(name)},
            {"AssertLevel", std::int64_t{255}},
            {"TimeoutSeconds", timeout},
            {"TimeoutAction", std::string("TimeoutActionRelease")}};
}

TEST(LogindInhibitor, HeldWhileTheAssertionLives) {
    LogindMockBus bus;
    if (!bus.ok()) GTEST_SKIP() << bus.failure().toStdString();
    auto inhibitor = std::make_shared<LogindSleepInhibitor>(bus.address());
    ASSERT_TRUE(inhibitor->isAvailable());
    vantorel::core::ManualScheduler scheduler;
    PowerAssertionRegistry registry(scheduler, inhibitor);

    std::uint32_t system = 0;
    std::uint32_t display = 0;
    ASSERT_EQ(registry.create(assertionFor("PreventSystemSleep", "Vantorel:sys", 60), system), 0);
    ASSERT_EQ(registry.create(assertionFor("PreventUserIdleDisplaySleep", "Vantorel:disp", 2), display), 0);
    auto held = bus.inhibitors();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0], (QStringList{"idle:sleep", "Vantorel", "Vantorel:sys", "block"}));
    EXPECT_EQ(held[1], (QStringList{"idle", "Vantorel", "Vantorel:disp", "block"}));

    // The display one ends by its timeout, the other by its release.
    scheduler.advance(std::chrono::milliseconds(2000));
    EXPECT_TRUE(waitUntil([&] { return bus.inhibitors().size() == 1; }));
    EXPECT_EQ(registry.release(system), 0);
    EXPECT_TRUE(waitUntil([&] { return bus.inhibitors().empty(); }));
}

TEST(LogindInhibitor, NoBusGivesNoHold) {
    LogindSleepInhibitor inhibitor(QStringLiteral("unix:path=/nonexistent/vantorel-bus"));
    EXPECT_FALSE(inhibitor.isAvailable());
    EXPECT_EQ(inhibitor.hold("idle", "Vantorel:x"), nullptr);
}

}  // namespace
