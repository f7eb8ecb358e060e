// The coordinator's 5-second tick drives the Antigravity hook relay: only while signed in with a
// registered device, one send at a time, and quitting cancels a send in flight.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "account/sign_in_test_support.h"
#include "coordinator_fixture.h"
#include "core/uuid.h"
#include "integrations/antigravity_hook_relay.h"
#include "support/temp_home.h"

namespace vantorel::coordinator {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpClient;

class CoordinatorHookRelay : public testing::CoordinatorFixture {
protected:
    CoordinatorHookRelay() {
        const char* source = std::getenv("VT_SOURCE_DIR");
        plugin.home = home.path();
        plugin.package = fs::path(source ? source : ".") / "resources" / integrations::AntigravityPlugin::kPackageResourceName;
        EXPECT_TRUE(plugin.install("owner-1", "device-1"));
        relay = std::make_shared<integrations::AntigravityHookRelay>(integrations::AntigravityHookRelay::Dependencies{
            plugin, config::Config::fromMap({{"CONTROL_PLANE_URL", "https://control.test"}}), http, scheduler});
    }

    fs::path dropEvent() {
        const fs::path file = plugin.inbox() / (core::uuidLower() + ".json");
        testing::writeText(file, R"({"conversationId":"c","event":"stop"})");
        const std::int64_t at = clock.wallMillis();
        const timespec times[2] = {{at / 1000, (at % 1000) * 1'000'000}, {at / 1000, (at % 1000) * 1'000'000}};
        EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        return file;
    }

    std::shared_ptr<AgentCoordinator> signedInAndRegistered() {
        google->storeCredentials(account::AuthProvider::google, "owner-1", "o@example.com");
        auto c = build();
        state->setIsSignedIn(true);
        state->setIsDeviceRegistered(true);
        c->account().setAntigravityHookRelay(relay);
        return c;
    }

    testing::TempDir home;
    integrations::AntigravityPlugin plugin;
    std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>(false);
    std::shared_ptr<integrations::AntigravityHookRelay> relay;
};

TEST_F(CoordinatorHookRelay, EachTickSendsAtMostOneEventAndQuittingCancelsIt) {
    auto coordinator = signedInAndRegistered();
    const fs::path first = dropEvent();
    coordinator->start();
    scheduler.runPending();
    EXPECT_TRUE(http->exchanges.empty());  // nothing before the first tick

    scheduler.advance(CoordinatorSupervision::kSupervisedJobTick);
    ASSERT_EQ(http->requestsTo("/antigravity-hook").size(), 1u);
    EXPECT_EQ(http->exchanges[0]->request.url, "https://control.test/owner/devices/device-1/antigravity-hook");
    EXPECT_TRUE(coordinator->account().antigravityHooks()->isSending());
    // Two more ticks while the answer is awaited start nothing.
    scheduler.advance(CoordinatorSupervision::kSupervisedJobTick * 2);
    EXPECT_EQ(http->exchanges.size(), 1u);

    http->respond(0, FakeHttpClient::json(204, ""));
    scheduler.runPending();
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(coordinator->account().antigravityHooks()->isSending());

    const fs::path second = dropEvent();
    scheduler.advance(CoordinatorSupervision::kSupervisedJobTick);
    ASSERT_EQ(http->exchanges.size(), 2u);
    coordinator->shutdown();
    EXPECT_TRUE(http->exchanges[1]->cancellation->isCancelled());
    http->respond(1, FakeHttpClient::failure(account::HttpFailure::Kind::cancelled));
    scheduler.runPending();
    EXPECT_TRUE(fs::exists(second));
    EXPECT_FALSE(coordinator->account().antigravityHooks()->isSending());
}

TEST_F(CoordinatorHookRelay, NothingIsRelayedWhileSignedOutOrUnregistered) {
    auto coordinator = signedInAndRegistered();
    state->setIsDeviceRegistered(false);
    const fs::path file = dropEvent();
    coordinator->start();
    scheduler.advance(CoordinatorSupervision::kSupervisedJobTick * 2);
    EXPECT_TRUE(http->exchanges.empty());

    // Registered again, but the account signs out between the tick and the send.
    state->setIsDeviceRegistered(true);
    http->responder = [&](FakeHttpClient::Exchange&) -> std::optional<account::HttpResult> {
        return FakeHttpClient::json(204, "");
    };
    coordinator->account().signOut();
    scheduler.advance(CoordinatorSupervision::kSupervisedJobTick * 2);
    EXPECT_TRUE(http->exchanges.empty());
    EXPECT_TRUE(fs::exists(file));

    // Once the coordinator is gone its tick stops too.
    coordinator.reset();
    scheduler.advance(CoordinatorSupervision::kSupervisedJobTick * 2);
    EXPECT_TRUE(http->exchanges.empty());
}

}  // namespace
}  // namespace vantorel::coordinator
