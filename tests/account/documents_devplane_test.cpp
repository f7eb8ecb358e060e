// The cloud documents and the device rename against the local control plane as its own process:
// a real sign-in token, real HTTP, the stand-in document service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/auth_service.h"
#include "account/firestore_service.h"
#include "account/http_client.h"
#include "account/native_device_rename_client.h"
#include "await_task.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/scheduler.h"
#include "support/devplane_suite.h"

namespace vantorel::account {
namespace {

using nlohmann::json;

constexpr char kDocumentsProject[] = "demo-documents";

// The signed-in owner's token, handed out at once.
class SignedInOwner final : public AuthService {
public:
    explicit SignedInOwner(std::string token) : token_(std::move(token)) {}
    const std::optional<AuthCredentials>& credentials() const override { return none_; }
    void signIn(SignInCompletion) override {}
    void signOut() override {}
    void finishSignInRedirect(const std::optional<std::string>&) override {}
    void getValidFirebaseToken(TokenCompletion completion) override { completion(token_); }

private:
    std::string token_;
    std::optional<AuthCredentials> none_;
};

class OpenFence final : public DeviceRenameFence {
public:
    void step(const std::function<void()>& checking, const std::function<void()>& body) override {
        if (checking) checking();
        body();
    }
};

class RecordedOutcome final : public DeviceRenameCompletion {
public:
    void completed() override { outcome = "completed"; }
    void failed() override { outcome = "failed"; }
    std::string outcome;
};

class DocumentsDevplane : public vantorel::testing::DevplaneSuite<kDocumentsProject> {
protected:
    void SetUp() override {
        ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
        ASSERT_TRUE(devplane->setFault("documents.echoAlias", ""));
        owner = devplane->signIn();
        ASSERT_FALSE(owner.idToken.isEmpty()) << devplane->output().toStdString();
        configuration = config::Config::fromMap({{"APP_ENV", "local"},
                                                 {"FIREBASE_PROJECT_ID", kDocumentsProject},
                                                 {"DOCUMENT_SERVICE_URL", devplane->controlURL().toStdString()}});
        auth = std::make_unique<SignedInOwner>(owner.idToken.toStdString());
    }

    // The stored document, or null when there is none.
    json stored(const std::string& path) {
        const auto answer = vantorel::testing::httpRequest(
            "GET", devplane->controlURL() + "/__devplane/documents?path=" + QString::fromStdString(path));
        return answer.status == 200 ? json::parse(answer.body.toStdString()) : json();
    }

    core::SystemClock clock;
    core::QtScheduler scheduler{clock};
    std::shared_ptr<HttpClient> http = std::make_shared<QtHttpClient>(scheduler, true);
    config::Config configuration = config::Config::fromMap({});
    vantorel::testing::DevplaneSignIn owner;
    std::unique_ptr<SignedInOwner> auth;
};

TEST_F(DocumentsDevplane, RegistersTheDeviceThenRenamesItOnTheDocumentItRead) {
    const std::string device = "DOC-DEVICE-1";
    FirestoreService documents(*auth, http, scheduler, FirestoreSettings::from(configuration), {});
    documents.registerDevice(device, "Studio", std::string(), owner.uid.toStdString());
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return !stored("devices/" + device).is_null(); }))
        << devplane->output().toStdString();
    const json registered = stored("devices/" + device);
    EXPECT_EQ(registered["fields"]["ownerUid"]["stringValue"], owner.uid.toStdString());
    EXPECT_EQ(registered["fields"]["machineName"]["stringValue"], "Studio");
    EXPECT_FALSE(registered["fields"].contains("alias"));

    auto client = NativeDeviceRenameClient::fromConfiguration(configuration, http, scheduler);
    ASSERT_TRUE(client);
    const NativeRenameCredential credential{owner.idToken.toStdString(), clock.wallMillis() + 3'600'000};
    for (const auto& [echo, name, outcome] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"", "Kitchen Mac", "completed"}, {"Someone Else", "Attic Mac", "failed"}}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(devplane->setFault("documents.echoAlias", QString::fromStdString(echo)));
        bool committed = false;
        auto prepared = tasks::awaitTask(client->prepare(owner.uid.toStdString(), device, name, credential,
                                                         [] { return true; }, [] {}, [&] { committed = true; }));
        ASSERT_TRUE(prepared && prepared->has_value()) << devplane->output().toStdString();
        const std::string readAt = (*prepared)->updateTime();
        EXPECT_EQ(readAt, stored("devices/" + device)["updateTime"]);

        OpenFence fence;
        auto completion = std::make_shared<RecordedOutcome>();
        (*prepared)->start(fence, completion);
        ASSERT_TRUE(vantorel::testing::waitUntil([&] { return !completion->outcome.empty(); }));
        EXPECT_EQ(completion->outcome, outcome);
        EXPECT_EQ(committed, outcome == "completed");
    }
    // The stored alias is the one written last; the echo switch changes only the answer.
    EXPECT_EQ(stored("devices/" + device)["fields"]["alias"]["stringValue"], "Attic Mac");
}

TEST_F(DocumentsDevplane, AMissingUserDocumentGetsTheDerivedLanguage) {
    FirestoreLanguageHooks hooks;
    std::string applied;
    hooks.setCurrentLanguage = [&](const std::string& language) { applied = language; };
    hooks.localeLanguageCode = [] { return std::string("es-MX"); };
    FirestoreService documents(*auth, http, scheduler, FirestoreSettings::from(configuration), hooks);
    documents.syncLanguage(owner.uid.toStdString());
    const std::string path = "users/" + owner.uid.toStdString();
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return !stored(path).is_null(); }))
        << devplane->output().toStdString();
    EXPECT_EQ(stored(path)["fields"]["language"]["stringValue"], "es");
    EXPECT_EQ(applied, "es");
}

}  // namespace
}  // namespace vantorel::account
