// The process's assertion registry on virtual time: what it keeps, what it refuses, when an
// assertion ends by itself, and the inhibitor each one holds.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "core/scheduler.h"
#include "platform/power_assertion_registry.h"

namespace {

using namespace vantorel::platform;
using std::chrono::milliseconds;

PowerAssertionProperties assertionOf(std::string type, std::string name, double timeout) {
    return {{"AssertType", std::move(type)},
            {"AssertName", std::move(name)},
            {"AssertLevel", std::int64_t{255}},
            {"TimeoutSeconds", timeout},
            {"TimeoutAction", std::string("TimeoutActionRelease")}};
}

class RegistryTest : public ::testing::Test {
protected:
    vantorel::core::ManualScheduler scheduler_;
    std::shared_ptr<FakeSleepInhibitor> inhibitor_ = std::make_shared<FakeSleepInhibitor>();
    PowerAssertionRegistry registry_{scheduler_, inhibitor_};
};

TEST_F(RegistryTest, KeepsThePropertiesAndEndsOnTheUptimeClock) {
    const auto properties = assertionOf("PreventSystemSleep", "Vantorel:a", 1.5);
    std::uint32_t id = 0;
    ASSERT_EQ(registry_.create(properties, id), kAssertionSuccess);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(registry_.properties(id), properties);
    EXPECT_EQ(inhibitor_->live(), (std::multiset<std::string>{"idle:sleep|Vantorel:a"}));
    scheduler_.advance(milliseconds(1499));
    EXPECT_TRUE(registry_.properties(id).has_value());
    scheduler_.advance(milliseconds(1));
    EXPECT_FALSE(registry_.properties(id).has_value());
    EXPECT_TRUE(inhibitor_->live().empty());
    EXPECT_EQ(registry_.release(id), kAssertionNotFound);
}

TEST_F(RegistryTest, RefusesMalformedAssertions) {
    const std::vector<std::function<void(PowerAssertionProperties&)>> breakages = {
        [](auto& p) { p.erase("AssertName"); },
        [](auto& p) { p["AssertType"] = std::string("NoSuchType"); },
        [](auto& p) { p["AssertLevel"] = std::int64_t{100}; },
        [](auto& p) { p["TimeoutAction"] = std::string("TimeoutActionLog"); },
        [](auto& p) { p["TimeoutSeconds"] = 0.0; },
        [](auto& p) { p["TimeoutSeconds"] = std::numeric_limits<double>::infinity(); },
        [](auto& p) { p["TimeoutSeconds"] = std::string("60"); },
    };
    for (std::size_t i = 0; i < breakages.size(); ++i) {
        auto p = assertionOf("PreventUserIdleSystemSleep", "Vantorel:b", 60);
        breakages[i](p);
        std::uint32_t id = 0;
        EXPECT_EQ(registry_.create(p, id), kAssertionBadArgument) << i;
    }
    EXPECT_EQ(registry_.liveCount(), 0u);
    EXPECT_TRUE(inhibitor_->live().empty());
}

TEST_F(RegistryTest, IdentifiersAreNotReusedAndReleaseEndsTheHold) {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    ASSERT_EQ(registry_.create(assertionOf("PreventUserIdleDisplaySleep", "Vantorel:d", 60), first), 0);
    ASSERT_EQ(registry_.release(first), kAssertionSuccess);
    ASSERT_EQ(registry_.create(assertionOf("PreventUserIdleDisplaySleep", "Vantorel:d", 60), second), 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(inhibitor_->live(), (std::multiset<std::string>{"idle|Vantorel:d"}));
    EXPECT_EQ(registry_.release(first), kAssertionNotFound);
    EXPECT_EQ(registry_.liveCount(), 1u);
    const auto live = registry_.live();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(std::get<std::string>(live[0].at("AssertName")), "Vantorel:d");
    inhibitor_->refuse = true;
    std::uint32_t third = 0;
    EXPECT_EQ(registry_.create(assertionOf("PreventSystemSleep", "Vantorel:r", 60), third), kAssertionRefused);
    EXPECT_EQ(registry_.liveCount(), 1u);
}

TEST(RegistryWithoutInhibitor, KeepsAssertionsInProcess) {
    vantorel::core::ManualScheduler scheduler;
    PowerAssertionRegistry registry(scheduler, nullptr);
    std::uint32_t id = 0;
    ASSERT_EQ(registry.create(assertionOf("PreventSystemSleep", "Vantorel:x", 5), id), 0);
    EXPECT_EQ(registry.liveCount(), 1u);
    scheduler.advance(milliseconds(5000));
    EXPECT_EQ(registry.liveCount(), 0u);
}

}  // namespace
