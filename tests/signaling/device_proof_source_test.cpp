// The real device proof source up to the network: which key it opens, where it sends the exchange,
// and that every failure on the way is a plain "no proof".
#include "signaling/device_proof_source.h"

#include <gtest/gtest.h>

#include <QCoroTask>

#include "account/http_client.h"
#include "account/native_device_signing_key.h"
#include "core/async.h"
#include "core/clock.h"
#include "platform/fake/fake_secret_store.h"
#include "support/task_runner.h"

namespace vantorel::signaling {
namespace {

// Refuses every request at once and remembers where each was going.
class RefusingHttpClient final : public account::HttpClient {
public:
    explicit RefusingHttpClient(bool allowLoopbackHttp) : HttpClient(allowLoopbackHttp) {}
    std::vector<std::string> urls;
    std::vector<std::shared_ptr<core::Cancellation>> cancellations;

protected:
    QCoro::Task<account::HttpResult> perform(account::HttpRequest request,
                                             std::shared_ptr<core::Cancellation> cancellation) override {
        urls.push_back(request.url);
        cancellations.push_back(std::move(cancellation));
        co_return core::unexpected(account::HttpFailure{account::HttpFailure::Kind::transport, 99, "down"});
    }
};

TEST(NativeDeviceProofSource, OpensTheDeviceKeyAndAsksTheConfiguredControlPlane) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> config;
        std::string deviceId;
        std::optional<std::string> firstRequestPrefix;  // none: nothing is sent
        bool keyStored;
    };
    const Case cases[] = {
        {"secure control plane",
         {{"APP_ENV", "production"}, {"CONTROL_PLANE_URL", "https://cp.example"}, {"FIREBASE_PROJECT_ID", "p-1"}},
         "device-1",
         "https://cp.example/",
         true},
        {"loopback in the local environment",
         {{"APP_ENV", "local"}, {"CONTROL_PLANE_URL", "http://127.0.0.1:3002"}, {"FIREBASE_PROJECT_ID", "p-1"}},
         "device-1",
         "http://127.0.0.1:3002/",
         true},
        {"plain http outside the local environment",
         {{"APP_ENV", "production"}, {"CONTROL_PLANE_URL", "http://127.0.0.1:3002"}, {"FIREBASE_PROJECT_ID", "p-1"}},
         "device-1",
         std::nullopt,
         true},
        {"unusable device id",
         {{"CONTROL_PLANE_URL", "https://cp.example"}, {"FIREBASE_PROJECT_ID", "p-1"}},
         "device 1",
         std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = config::Config::fromMap(c.config);
        core::ManualClock clock;
        auto secrets = std::make_shared<platform::FakeSecretStore>();
        auto http = std::make_shared<RefusingHttpClient>(config.isLocal());
        NativeDeviceProofSource source(config, http, secrets, clock);
        auto cancellation = std::make_shared<core::Cancellation>();

        std::optional<std::optional<std::string>> result;
        vantorel::testing::keepResult(source.proof("owner-1", c.deviceId, "id-token", cancellation), &result);
        ASSERT_TRUE(result.has_value()) << "a refused request ends the exchange at once";
        EXPECT_FALSE(result->has_value());

        EXPECT_EQ(secrets->contains({account::NativeDeviceKeychainStore::kSigningService,
                                     account::NativeDeviceSigningKey::keyAccount("p-1", c.deviceId)}),
                  c.keyStored);
        EXPECT_EQ(std::string(account::NativeDeviceKeychainStore::kSigningService),
                  "com.glenmarsh.vantorel.device-signing.v1");
        if (!c.firstRequestPrefix) {
            EXPECT_TRUE(http->urls.empty());
            continue;
        }
        ASSERT_EQ(http->urls.size(), 1u);
        EXPECT_TRUE(http->urls[0].starts_with(*c.firstRequestPrefix)) << http->urls[0];
        EXPECT_EQ(http->cancellations[0], cancellation) << "the caller's cancellation reaches the exchange";
    }
}

}  // namespace
}  // namespace vantorel::signaling
