// The coordinator as the typed operations' host and asynchronous preparer: renames check the
// connection and the account before anything is built; every other action goes to the handlers.
#include <gtest/gtest.h>

#include "coordinator_fixture.h"
#include "operation_handlers/handler_fixtures.h"
#include "platform/fake/fake_pasteboard.h"
#include "account/sign_in_test_support.h"

#include <nlohmann/json.hpp>

namespace vantorel::coordinator {
namespace {

using protocol::NativeTypedOperation;
using Op = NativeTypedOperation;

class CoordinatorOperations : public testing::CoordinatorFixture {
protected:
    // The preparation's outcome: "ok" or the name of what it threw.
    std::string prepared(AgentCoordinator& c, NativeTypedOperation operation) {
        std::optional<std::string> outcome;
        auto task = [](AgentCoordinator& c, NativeTypedOperation operation) -> QCoro::Task<std::string> {
            try {
                co_await c.operations().prepare(std::move(operation));
                co_return "ok";
            } catch (...) {
                const auto error = std::current_exception();
                co_return operations::fixtures::thrownBy([&] { std::rethrow_exception(error); });
            }
        }(c, std::move(operation));
        auto done = task.then([&](std::string value) { outcome = std::move(value); });
        scheduler.runPending();
        return outcome.value_or("pending");
    }
};

TEST_F(CoordinatorOperations, RenamesCheckTheConnectionAndAccountBeforeAnythingIsBuilt) {
    auto c = build();
    google->storeCredentials(account::AuthProvider::google, "owner-1", "owner@example.com");

    // Signed in but not connected.
    EXPECT_EQ(prepared(*c, Op{Op::Rename{"Desk"}}), "rename:invalidIdentity");

    auto& socket = connectSocket(*c);
    sessionCreated(socket);
    // Every check passes; without a document client the rename cannot be served.
    EXPECT_EQ(prepared(*c, Op{Op::Rename{"Desk"}}), "unsupported");

    // The connection's account is not the signed-in one.
    google->storeCredentials(account::AuthProvider::google, "someone-else", "x@example.com");
    EXPECT_EQ(prepared(*c, Op{Op::Rename{"Desk"}}), "rename:invalidIdentity");
    EXPECT_EQ(state->deviceAlias(), "");
}

// Renames over a document service in memory: reads are answered at once, each write waits until
// the test answers it with the alias echoed back.
class CoordinatorRenames : public CoordinatorOperations {
protected:
    std::shared_ptr<AgentCoordinator> connected() {
        // A project id the document service accepts.
        config = config::Config::fromMap({{"SIGNALING_URL", "ws://127.0.0.1:3001/ws"},
                                          {"APP_ENV", "local"},
                                          {"SESSION_BASE_URL", "http://127.0.0.1:3000"},
                                          {"FIREBASE_PROJECT_ID", "proj-renames"}});
        auto c = build();
        google->storeCredentials(account::AuthProvider::google, "owner-1", "owner@example.com");
        google->credentials_->firebaseIdToken = "header.payload.signature";
        google->credentials_->expiresAt = double(clock.wallMillis() / 1000 - 978'307'200 + 3600);
        sessionCreated(connectSocket(*c));
        http->responder = [this](testing::FakeHttpClient::Exchange& exchange) -> std::optional<account::HttpResult> {
            if (exchange.request.method != "GET") return std::nullopt;
            const nlohmann::json document{
                {"name", "projects/proj-renames/databases/(default)/documents/devices/" + state->deviceId()},
                {"fields", {{"ownerUid", {{"stringValue", "owner-1"}}}, {"deviceId", {{"stringValue", state->deviceId()}}}}},
                {"updateTime", "2026-12-16T10:11:12.123456Z"}};
            return testing::FakeHttpClient::json(200, document.dump());
        };
        c->operations().setRenameHttpClient(http);
        return c;
    }

    // Prepares the rename and starts it; its write is then waiting.
    operations::fixtures::Dispatch started(AgentCoordinator& c, const std::string& name) {
        operations::fixtures::Dispatch dispatch(scheduler, "device:rename", nlohmann::json{{"name", name}}.dump());
        std::optional<operations::NativePreparedOperation> prepared;
        std::string failure = "pending";
        auto task = [](AgentCoordinator& c, NativeTypedOperation operation,
                       std::optional<operations::NativePreparedOperation>& out,
                       std::string& failure) -> QCoro::Task<void> {
            try {
                out = co_await c.operations().prepare(std::move(operation));
            } catch (...) {
                const auto error = std::current_exception();
                failure = operations::fixtures::thrownBy([&] { std::rethrow_exception(error); });
            }
        }(c, dispatch.operation, prepared, failure);
        scheduler.runPending();
        EXPECT_TRUE(prepared) << name << ": " << failure;
        if (prepared) dispatch.run(prepared->start);
        return dispatch;
    }

    // Answers the waiting write that carries `name` with its echo.
    void commit(const std::string& name) {
        for (const auto& exchange : http->exchanges) {
            if (exchange->request.method == "GET" || exchange->answered()) continue;
            if (exchange->request.body.value_or("").find('"' + name + '"') == std::string::npos) continue;
            const nlohmann::json echo{
                {"name", "projects/proj-renames/databases/(default)/documents/devices/" + state->deviceId()},
                {"fields", {{"alias", {{"stringValue", name}}}}},
                {"updateTime", "2026-12-16T10:20:00.000001Z"}};
            const auto index = size_t(&exchange - http->exchanges.data());
            http->respond(index, testing::FakeHttpClient::json(200, echo.dump()));
            scheduler.runPending();
            return;
        }
        ADD_FAILURE() << "no write waiting for " << name;
    }

    std::shared_ptr<testing::FakeHttpClient> http = std::make_shared<testing::FakeHttpClient>();
};

TEST_F(CoordinatorRenames, TheLaterStartedRenameSetsTheAliasWhateverOrderTheyCommitIn) {
    auto c = connected();
    for (const bool reversed : {true, false}) {
        const std::string earlier = reversed ? "Earlier A" : "Earlier B";
        const std::string later = reversed ? "Later A" : "Later B";
        auto first = started(*c, earlier);
        auto second = started(*c, later);
        EXPECT_NE(state->deviceAlias(), later) << "set before any commit";
        commit(reversed ? later : earlier);
        commit(reversed ? earlier : later);
        EXPECT_EQ(state->deviceAlias(), later) << (reversed ? "later committed first" : "earlier committed first");
    }
}

TEST_F(CoordinatorRenames, ARegistrationBetweenStartAndCommitWins) {
    auto c = connected();
    auto rename = started(*c, "Renamed");
    c->account().registerDeviceForUid("owner-1", std::string("Registered"));
    commit("Renamed");
    EXPECT_EQ(state->deviceAlias(), "Registered");
}

TEST_F(CoordinatorOperations, OtherActionsAreTheHandlersOwn) {
    auto c = build();
    EXPECT_EQ(prepared(*c, Op{Op::SetClipboard{"text"}}), "unsupported");
    auto pasteboard = std::make_shared<platform::FakePasteboard>();
    operations::NativeOperationPlatform platform;
    platform.pasteboard = pasteboard;
    c->operations().setOperationPlatform(platform);
    EXPECT_EQ(prepared(*c, Op{Op::SetClipboard{"text"}}), "ok");
    // No job store before the connection opened its authority journal.
    EXPECT_EQ(prepared(*c, Op{Op::SubmitJob{5, "x", std::nullopt}}), "operation:storageUnavailable");
    EXPECT_TRUE(pasteboard->writes.empty());
}

}  // namespace
}  // namespace vantorel::coordinator
