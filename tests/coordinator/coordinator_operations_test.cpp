// The coordinator as the typed operations' host and asynchronous preparer: renames check the
// connection and the account before anything is built; every other action goes to the handlers.
#include <gtest/gtest.h>

#include "coordinator_fixture.h"
#include "operations/handler_fixtures.h"
#include "platform/fake/fake_pasteboard.h"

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
                co_await c.prepareNativeOperationAsync(std::move(operation));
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
    EXPECT_EQ(c->nativeOperationHost().lock().get(), static_cast<operations::NativeOperationHost*>(c.get()));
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

TEST_F(CoordinatorOperations, OtherActionsAreTheHandlersOwn) {
    auto c = build();
    EXPECT_EQ(prepared(*c, Op{Op::SetClipboard{"text"}}), "unsupported");
    auto pasteboard = std::make_shared<platform::FakePasteboard>();
    operations::NativeOperationPlatform platform;
    platform.pasteboard = pasteboard;
    c->setOperationPlatform(platform);
    EXPECT_EQ(prepared(*c, Op{Op::SetClipboard{"text"}}), "ok");
    // No job store before the connection opened its authority journal.
    EXPECT_EQ(prepared(*c, Op{Op::SubmitJob{5, "x", std::nullopt}}), "operation:storageUnavailable");
    EXPECT_TRUE(pasteboard->writes.empty());
}

}  // namespace
}  // namespace vantorel::coordinator
