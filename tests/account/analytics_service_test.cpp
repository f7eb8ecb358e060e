// Analytics events: the collection address, the client identifier and first-launch flag kept in
// user defaults, and the fire-and-forget request with its log line.
#include <gtest/gtest.h>

#include <QUrl>
#include <QUrlQuery>

#include "account/analytics_service.h"
#include "account/sign_in_test_support.h"
#include "config/config.h"
#include "core/log.h"
#include "core/user_defaults.h"
#include "core/uuid.h"
#include "support/temp_home.h"

namespace vantorel::account {
namespace {

using testing::FakeHttpClient;

class AnalyticsTest : public ::testing::Test {
protected:
    AnalyticsService service(const std::string& origin = "http://127.0.0.1:3002") {
        return AnalyticsService(defaults, transport, AnalyticsSettings::from(config::Config::fromMap({{"ANALYTICS_URL", origin}})));
    }

    static std::vector<std::pair<std::string, std::string>> items(const std::string& url) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [k, v] : QUrlQuery(QUrl(QString::fromStdString(url))).queryItems(QUrl::FullyDecoded)) {
            out.emplace_back(k.toStdString(), v.toStdString());
        }
        return out;
    }
    static std::map<std::string, std::string> itemMap(const std::string& url) {
        auto list = items(url);
        return {list.begin(), list.end()};
    }

    testing::TempDir folder;
    core::UserDefaults defaults{folder.path() / "defaults.json"};
    std::shared_ptr<FakeHttpClient> transport = std::make_shared<FakeHttpClient>();
};

TEST_F(AnalyticsTest, ClientIdFeedsCidAndDeviceIdHashAndIsKept) {
    auto analytics = service();
    analytics.logEvent("auth_started", {{"auth_provider", "google"}});
    const auto stored = defaults.string("AnalyticsClientId");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(core::isUpperUuid(*stored));
    ASSERT_EQ(transport->exchanges.size(), 1u);
    const auto& request = transport->exchanges[0]->request;
    EXPECT_EQ(request.url.substr(0, 32), "http://127.0.0.1:3002/g/collect?");
    const auto list = items(request.url);
    ASSERT_GE(list.size(), 4u);
    EXPECT_EQ(list[0], std::make_pair(std::string("v"), std::string("2")));
    EXPECT_EQ(list[1], std::make_pair(std::string("tid"), std::string(AnalyticsService::kMeasurementId)));
    EXPECT_EQ(list[2], std::make_pair(std::string("cid"), *stored));
    EXPECT_EQ(list[3], std::make_pair(std::string("en"), std::string("auth_started")));
    const auto map = itemMap(request.url);
    EXPECT_EQ(map.at("ep.device_id_hash"), *stored);
    EXPECT_EQ(map.at("ep.auth_provider"), "google");
    EXPECT_EQ(map.at("ep.source"), "mac");
    EXPECT_EQ(map.at("ep.app_version"), "1.0 (0)");
    EXPECT_EQ(map.count("ep.session_id"), 0u);
    EXPECT_EQ(request.method, "POST");
    EXPECT_FALSE(request.body);
    EXPECT_EQ(request.profile.timeLimit, std::chrono::seconds(60));
    EXPECT_EQ(request.header("User-Agent"), AnalyticsService::kUserAgent);

    // A later run reuses the identifier.
    auto later = service();
    later.logEvent("vad_orozi_opened");
    EXPECT_EQ(itemMap(transport->exchanges[1]->request.url).at("cid"), *stored);
}

TEST_F(AnalyticsTest, DefaultParametersWinAndSessionIdOnlyWhenSet) {
    auto analytics = service();
    analytics.currentSessionId = "s 1&2";
    analytics.logEvent("x y", {{"platform", "linux"}, {"device_id_hash", "mine"}});
    const auto map = itemMap(transport->exchanges[0]->request.url);
    EXPECT_EQ(map.at("ep.platform"), "macos");
    EXPECT_EQ(map.at("ep.device_id_hash"), map.at("cid"));
    EXPECT_EQ(map.at("ep.session_id"), "s 1&2");
    EXPECT_EQ(map.at("en"), "x y");
    EXPECT_NE(transport->exchanges[0]->request.url.find("ep.session_id=s%201%262"), std::string::npos);
}

TEST_F(AnalyticsTest, FirstLaunchIsTrueForTheWholeFirstRunOnly) {
    auto first = service();
    first.logEvent("a");
    first.logEvent("b");
    EXPECT_EQ(itemMap(transport->exchanges[0]->request.url).at("ep.is_first_launch"), "true");
    EXPECT_EQ(itemMap(transport->exchanges[1]->request.url).at("ep.is_first_launch"), "true");
    EXPECT_EQ(defaults.boolValue("AnalyticsHasLaunchedEver"), true);
    auto second = service();
    second.logEvent("c");
    EXPECT_EQ(itemMap(transport->exchanges[2]->request.url).at("ep.is_first_launch"), "false");
}

TEST_F(AnalyticsTest, EventsAreFireAndForgetAndLogTheirOutcome) {
    auto analytics = service();
    core::LogCapture logs;
    analytics.logEvent("x");
    analytics.logEvent("y");
    analytics.logEvent("z");
    // logEvent returned with every request still in flight.
    EXPECT_EQ(transport->waitingCount(), 3u);
    EXPECT_TRUE(logs.lines().empty());
    transport->respond(0, FakeHttpClient::json(204, ""));
    transport->respond(1, FakeHttpClient::json(400, ""));
    transport->respond(2, FakeHttpClient::lost("The Internet connection appears to be offline."));
    EXPECT_TRUE(logs.contains("[AnalyticsService] Logged event 'x' successfully"));
    EXPECT_TRUE(logs.contains("[AnalyticsService] Failed to log event 'y' with status code: 400"));
    EXPECT_TRUE(
        logs.contains("[AnalyticsService] Failed to log event 'z': The Internet connection appears to be offline."));
}

TEST(AnalyticsSettings, VersionComesFromTheInformationFile) {
    EXPECT_EQ(AnalyticsSettings::from(config::Config()).appVersion, "1.0 (0)");
    EXPECT_EQ(AnalyticsSettings::from(config::Config()).collectionOrigin, config::Config::kAnalyticsURLDefault);
    const auto info = config::Config::fromSources({}, R"({"CFBundleShortVersionString":"2.3","CFBundleVersion":"41"})");
    EXPECT_EQ(AnalyticsSettings::from(info).appVersion, "2.3 (41)");
}

TEST_F(AnalyticsTest, TheSharedInstanceIsTheOneInstalled) {
    auto installed = std::make_shared<AnalyticsService>(service());
    AnalyticsService::installShared(installed);
    EXPECT_EQ(AnalyticsService::shared(), installed.get());
    AnalyticsService::shared()->logEvent("x");
    EXPECT_EQ(transport->exchanges.size(), 1u);
    AnalyticsService::installShared(nullptr);
    EXPECT_EQ(AnalyticsService::shared(), nullptr);
}

TEST_F(AnalyticsTest, NoValidAddressSendsAndLogsNothing) {
    auto analytics = service("not a url");
    core::LogCapture logs;
    analytics.logEvent("x");
    EXPECT_TRUE(transport->exchanges.empty());
    EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace vantorel::account
