#include "operations/native_effect_fence.h"
#include "operations/native_effect_fence_adapters.h"
#include "protocol/native_typed_operation.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "core/digest.h"
#include "core/scheduler.h"
#include "operations/native_dispatch_error.h"
#include "operations/native_typed_operation_ref.h"

#include "operation_fixtures.h"

namespace vantorel::operations {
namespace {

// Decodes by comparing texts: the parameters equal the operation's own text, anything not
// starting with "{" breaks the schema.
class FenceFakeOperation final : public NativeTypedOperationView {
public:
    FenceFakeOperation(std::string parameters, bool humanPower = false)
        : parameters_(std::move(parameters)), humanPower_(humanPower) {}
    bool equalsDecoded(std::string_view, std::string_view json) const override {
        ++decodes;
        if (json.empty() || json.front() != '{') throw NativeDispatchFailure(NativeDispatchError::invalidArguments);
        return json == parameters_;
    }
    bool isHumanPower() const override { return humanPower_; }
    mutable int decodes = 0;

private:
    std::string parameters_;
    bool humanPower_;
};

// A stored intent as the fence sees it: the operation it serves and its own identifier.
authority::NativePowerIntentRecord FenceFakeIntent(authority::NativeOperationBinding binding, std::string id) {
    authority::NativePowerIntentRecord record;
    record.binding = std::move(binding);
    record.id = std::move(id);
    return record;
}

struct FenceCallerError : std::runtime_error {
    FenceCallerError() : std::runtime_error("caller") {}
};

constexpr const char* kIntentId = "9c5b94b1-35ad-49bb-b118-8e8fc24abf80";

authority::NativeOperationBinding fenceBinding(std::string action, const std::string& parameters,
                                               std::string actor = "agent") {
    return fixtures::operationBinding(std::move(action), parameters, std::move(actor));
}

NativeDispatchError fenceErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const NativeDispatchFailure& failure) {
        return failure.error();
    }
    ADD_FAILURE() << "no dispatch error";
    return NativeDispatchError::effectFailed;
}

class NativeEffectFenceTest : public ::testing::Test {
protected:
    std::shared_ptr<NativeEffectFence> fenceFor(std::string action, std::string parameters, std::string actor = "agent",
                                                bool withFactory = false) {
        NativeEffectFence::Identity identity;
        identity.binding = fenceBinding(std::move(action), parameters, std::move(actor));
        identity.parametersJson = std::move(parameters);
        identity.powerIntentId = kIntentId;
        if (withFactory) identity.humanPowerAuthorityFactory = [this] { return authorityMade; };
        return NativeEffectFence::create(scheduler, checkClosure(), beganClosure(), std::move(identity));
    }
    NativeEffectFence::Check checkClosure() {
        return [this] {
            ++checks;
            events.push_back("check");
            if (checks == failCheckAt) throw FenceCallerError();
        };
    }
    NativeEffectFence::Began beganClosure() {
        return [this] { events.push_back("began"); };
    }

    core::ManualScheduler scheduler;
    int checks = 0;
    int failCheckAt = 0;
    std::vector<std::string> events;
    std::shared_ptr<authority::NativeHumanPowerCommandAuthority> authorityMade =
        std::make_shared<authority::NativeHumanPowerCommandAuthority>(
            std::weak_ptr<authority::CapabilityLeaseAuthority>(), authority::CapabilityLeaseCommand{},
            authority::NativeOperationBinding{}, "", "", authority::NativeCommandEffectFenceMaker{});
    const std::string focus12 = R"({"windowId":"12"})";
};

TEST_F(NativeEffectFenceTest, stepRunsChecksTwiceAroundTheCallersCheckBeforeTheBody) {
    auto fence = fenceFor("focus", focus12);
    const int result = fence->step([this] { events.push_back("caller"); },
                                   [this] {
                                       events.push_back("body");
                                       return 7;
                                   });
    EXPECT_EQ(result, 7);
    EXPECT_TRUE(fence->hasBegun());
    EXPECT_EQ(events, (std::vector<std::string>{"check", "caller", "check", "began", "body"}));

    // The creator's code returning while the caller's check runs is caught before the body.
    auto closing = fenceFor("focus", focus12);
    bool ran = false;
    EXPECT_EQ(fenceErrorOf([&] { closing->step([&] { closing->close(); }, [&] { ran = true; }); }),
              NativeDispatchError::invalidCommand);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(closing->hasBegun());
}

TEST_F(NativeEffectFenceTest, failingStepChecksLeaveTheBodyUnrun) {
    struct Case {
        const char* name;
        int failCheckAt;
        bool callerFails;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"first check", 1, false, {"check"}},
        {"caller's check", 0, true, {"check", "caller"}},
        {"second check", 2, false, {"check", "caller", "check"}},
    };
    for (const auto& c : cases) {
        events.clear();
        checks = 0;
        failCheckAt = c.failCheckAt;
        auto fence = fenceFor("focus", focus12);
        bool ran = false;
        EXPECT_THROW(fence->step(
                         [&] {
                             events.push_back("caller");
                             if (c.callerFails) throw FenceCallerError();
                         },
                         [&] { ran = true; }),
                     FenceCallerError)
            << c.name;
        EXPECT_FALSE(ran) << c.name;
        EXPECT_FALSE(fence->hasBegun()) << c.name;
        EXPECT_EQ(events, c.events) << c.name;
    }
}

TEST_F(NativeEffectFenceTest, otherThreadAndClosedFenceAreRefusedWithoutRunningCheck) {
    auto fence = fenceFor("focus", focus12);
    const FenceFakeOperation operation(focus12);
    std::optional<NativeDispatchError> offThread;
    std::thread([&] { offThread = fenceErrorOf([&] { fence->desktopBinding(operation); }); }).join();
    EXPECT_EQ(offThread, NativeDispatchError::invalidCommand);
    EXPECT_EQ(checks, 0);

    fence->close();
    const auto intent = FenceFakeIntent(fenceBinding("focus", focus12), kIntentId);
    const std::vector<std::function<void()>> accessors = {
        [&] { fence->step({}, [] {}); },
        [&] { fence->desktopBinding(operation); },
        [&] { fence->jobBinding(operation); },
        [&] { fence->humanPowerAuthority(operation); },
        [&] { fence->requirePowerIntent(intent); },
        [&] { fence->verify(); },
    };
    for (const auto& accessor : accessors) EXPECT_EQ(fenceErrorOf(accessor), NativeDispatchError::invalidCommand);
    EXPECT_EQ(checks, 0);
    EXPECT_EQ(operation.decodes, 0);
}

TEST_F(NativeEffectFenceTest, desktopBindingProvesTheParameters) {
    auto fence = fenceFor("focus", focus12);
    const FenceFakeOperation same(focus12);
    EXPECT_EQ(fence->desktopBinding(same), fenceBinding("focus", focus12));
    EXPECT_EQ(checks, 1);

    const FenceFakeOperation otherWindow(R"({"windowId":"13"})");
    EXPECT_EQ(fenceErrorOf([&] { fence->desktopBinding(otherWindow); }), NativeDispatchError::invalidCommand);
    EXPECT_EQ(otherWindow.decodes, 1);  // refused after decoding
    EXPECT_EQ(checks, 1);

    // An action outside the desktop set is refused even with matching parameters.
    auto jobFence = fenceFor("jobs:submit", focus12);
    EXPECT_EQ(fenceErrorOf([&] { jobFence->desktopBinding(same); }), NativeDispatchError::invalidCommand);
    EXPECT_EQ(jobFence->jobBinding(same).parametersJson, focus12);
}

TEST_F(NativeEffectFenceTest, digestMismatchIsRefusedBeforeDecodingAndSchemaErrorsPassThrough) {
    NativeEffectFence::Identity identity;
    identity.binding = fenceBinding("focus", focus12);
    identity.parametersJson = R"({"windowId":"99"})";
    auto tampered = NativeEffectFence::create(scheduler, checkClosure(), {}, identity);
    const FenceFakeOperation operation(focus12);
    EXPECT_EQ(fenceErrorOf([&] { tampered->desktopBinding(operation); }), NativeDispatchError::invalidCommand);
    EXPECT_EQ(operation.decodes, 0);

    auto broken = fenceFor("jobs:cancel", "[]");
    EXPECT_EQ(fenceErrorOf([&] { broken->jobBinding(operation); }), NativeDispatchError::invalidArguments);
    EXPECT_EQ(checks, 0);
}

TEST_F(NativeEffectFenceTest, humanPowerAuthorityNeedsAHumanKeepAwakeChangeAndAFactory) {
    const std::string change = R"({"command":"stop","expectedVersion":"v1"})";
    const FenceFakeOperation human(change, /*humanPower=*/true);
    auto fence = fenceFor("keep-awake:change", change, "human", /*withFactory=*/true);
    EXPECT_EQ(fence->humanPowerAuthority(human), authorityMade);

    const FenceFakeOperation notHuman(change, /*humanPower=*/false);
    auto agent = fenceFor("keep-awake:change", change, "agent", true);
    auto noFactory = fenceFor("keep-awake:change", change, "human", false);
    auto otherAction = fenceFor("keep-awake:set", change, "human", true);
    EXPECT_EQ(fenceErrorOf([&] { fence->humanPowerAuthority(notHuman); }), NativeDispatchError::invalidCommand);
    EXPECT_EQ(fenceErrorOf([&] { agent->humanPowerAuthority(human); }), NativeDispatchError::invalidCommand);
    EXPECT_EQ(fenceErrorOf([&] { noFactory->humanPowerAuthority(human); }), NativeDispatchError::invalidCommand);
    EXPECT_EQ(fenceErrorOf([&] { otherAction->humanPowerAuthority(human); }), NativeDispatchError::invalidCommand);
    EXPECT_EQ(checks, 1);
}

TEST_F(NativeEffectFenceTest, bareFenceGrantsStepsOnly) {
    auto bare = NativeEffectFence::create(scheduler, checkClosure());
    const FenceFakeOperation operation(focus12, true);
    const auto intent = FenceFakeIntent(fenceBinding("keep-awake:set", "{}"), kIntentId);
    EXPECT_EQ(fenceErrorOf([&] { bare->desktopBinding(operation); }), NativeDispatchError::invalidCommand);
    EXPECT_EQ(fenceErrorOf([&] { bare->jobBinding(operation); }), NativeDispatchError::invalidCommand);
    EXPECT_EQ(fenceErrorOf([&] { bare->humanPowerAuthority(operation); }), NativeDispatchError::invalidCommand);
    EXPECT_EQ(fenceErrorOf([&] { bare->requirePowerIntent(intent); }), NativeDispatchError::invalidCommand);
    EXPECT_EQ(bare->step({}, [] { return 3; }), 3);
}

TEST_F(NativeEffectFenceTest, requirePowerIntentTiesTheRecordToTheFence) {
    const std::string set = R"({"enabled":false})";
    auto fence = fenceFor("keep-awake:set", set);
    EXPECT_NO_THROW(fence->requirePowerIntent(FenceFakeIntent(fenceBinding("keep-awake:set", set), kIntentId)));
    std::string upperId = kIntentId;
    for (char& c : upperId) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NO_THROW(fence->requirePowerIntent(FenceFakeIntent(fenceBinding("keep-awake:set", set), upperId)));
    EXPECT_EQ(checks, 2);

    auto otherHolder = fenceBinding("keep-awake:set", set);
    otherHolder.holder = "holder-2";
    EXPECT_EQ(fenceErrorOf([&] { fence->requirePowerIntent(FenceFakeIntent(otherHolder, kIntentId)); }),
              NativeDispatchError::invalidCommand);
    EXPECT_EQ(fenceErrorOf([&] {
                  fence->requirePowerIntent(
                      FenceFakeIntent(fenceBinding("keep-awake:set", set), "9c5b94b1-35ad-49bb-b118-8e8fc24abf81"));
              }),
              NativeDispatchError::invalidCommand);
    EXPECT_EQ(checks, 2);
}

TEST_F(NativeEffectFenceTest, creatorsCheckErrorPassesThroughAndLastReleaseFinishesOnTheMainThread) {
    failCheckAt = 1;
    auto fence = fenceFor("focus", focus12);
    EXPECT_THROW(fence->desktopBinding(FenceFakeOperation(focus12)), FenceCallerError);

    // The check closure owns a token, so the token lives exactly as long as the fence.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    auto held = NativeEffectFence::create(scheduler, [token] {});
    token.reset();
    std::thread([owned = std::move(held)]() mutable { owned.reset(); }).join();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(scheduler.runPending(), 1);
    EXPECT_TRUE(watch.expired());
}

TEST_F(NativeEffectFenceTest, typedOperationsAreProvedWithTheRealDecoder) {
    auto window12 = NativeTypedOperation::decode("focus", focus12);
    auto window13 = NativeTypedOperation::decode("focus", R"({"windowId":"13"})");
    ASSERT_TRUE(window12);
    ASSERT_TRUE(window13);
    auto fence = fenceFor("focus", focus12);
    EXPECT_EQ(fence->desktopBinding(NativeTypedOperationRef(*window12)).action, "focus");
    EXPECT_EQ(fenceErrorOf([&] { fence->desktopBinding(NativeTypedOperationRef(*window13)); }),
              NativeDispatchError::invalidCommand);
    // Bound parameters that break the schema (a leading zero).
    auto leadingZero = fenceFor("focus", R"({"windowId":"012"})");
    EXPECT_EQ(fenceErrorOf([&] { leadingZero->desktopBinding(NativeTypedOperationRef(*window12)); }),
              NativeDispatchError::invalidArguments);
    EXPECT_FALSE(NativeTypedOperationRef(*window12).isHumanPower());
}

// The authority layer's job and human power steps run through the same fence.
TEST_F(NativeEffectFenceTest, authorityStepsUseTheEffectFence) {
    const std::string submit = R"({"hint":"tidy the desktop","delayMinutes":10})";
    auto decoded = protocol::NativeTypedOperation::decode("jobs:submit", submit);
    ASSERT_TRUE(decoded.has_value());
    NativeJobFence job(fenceFor("jobs:submit", submit));
    const auto bound = job.jobBinding(*decoded);
    EXPECT_EQ(bound.parametersJson, submit);
    EXPECT_EQ(bound.binding.action, "jobs:submit");
    events.clear();
    job.begin();
    EXPECT_EQ(events, (std::vector<std::string>{"check", "check", "began"}));

    // A job fence of another operation refuses the job.
    NativeJobFence other(fenceFor("focus", focus12));
    EXPECT_EQ(fenceErrorOf([&] { other.jobBinding(*decoded); }), NativeDispatchError::invalidCommand);

    int stepChecks = 0;
    auto maker = nativeCommandEffectFenceMaker(scheduler);
    auto made = maker({[&] { ++stepChecks; }, fenceBinding("keep-awake:change", "{}", "human"), std::nullopt});
    auto& fence = dynamic_cast<NativeCommandFence&>(*made).effectFence();
    EXPECT_EQ(fence.step({}, [] { return 3; }), 3);
    EXPECT_EQ(stepChecks, 2);
    made->close();
    EXPECT_EQ(fenceErrorOf([&] { fence.step({}, [] {}); }), NativeDispatchError::invalidCommand);
}

}  // namespace
}  // namespace vantorel::operations
