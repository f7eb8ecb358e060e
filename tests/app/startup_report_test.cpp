#include "app/startup_report.h"

#include <gtest/gtest.h>

#include "config/agent_capabilities.h"
#include "config/config.h"
#include "core/log.h"

namespace {

TEST(StartupReport, NamesEveryKeyAndNeverTheApiKey) {
    const auto config = vantorel::config::Config::fromMap({{"FIREBASE_API_KEY", "AIza-secret-value"}});
    vantorel::core::LogCapture capture;
    vantorel::app::logStartupReport(config, vantorel::config::AgentCapabilities{});
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const char* key : {"APP_ENV=", "SESSION_BASE_URL=", "SIGNALING_URL=", "CONTROL_PLANE_URL=", "TURN_ENABLED=",
                            "FIREBASE_PROJECT_ID=", "FIREBASE_API_KEY=(set)"})
        EXPECT_NE(lines[0].find(key), std::string::npos) << key;
    EXPECT_EQ(lines[0].find("secret"), std::string::npos);
    EXPECT_EQ(lines[1], "[App] Capabilities: screenCapture=❌ accessibility=❌ fullDiskAccess=❌ multiDisplay=— builtIn=— silicon=—");
}

}  // namespace
