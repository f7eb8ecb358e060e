// Seconds since the last input from the XScreenSaver extension of an Xvfb of our own.

#include <gtest/gtest.h>

#include <memory>

#include "platform/activity_readings.h"
#include "platform/linux/xcb_connection.h"
#include "support/own_x_server.h"

namespace {

TEST(X11IdleTime, ReadsTheIdleTimeOfTheDisplay) {
    vantorel::testing::OwnXServer server("640x480x24", {"+extension", "MIT-SCREEN-SAVER"});
    if (server.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    vantorel::platform::X11InputIdleTime idle(std::make_shared<vantorel::platform::XDisplay>(server.display()));
    const auto seconds = idle.idleSeconds();
    ASSERT_TRUE(seconds.has_value());
    EXPECT_GE(*seconds, 0.0);
}

TEST(X11IdleTime, NoDisplayGivesNothing) {
    vantorel::platform::X11InputIdleTime none(std::make_shared<vantorel::platform::XDisplay>(std::nullopt));
    EXPECT_EQ(none.idleSeconds(), std::nullopt);
    vantorel::platform::X11InputIdleTime unbound(nullptr);
    EXPECT_EQ(unbound.idleSeconds(), std::nullopt);
}

}  // namespace
