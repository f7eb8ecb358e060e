// The lease-backed permission of a typed human keep-awake change, on a real store: the lease, the
// accepted receipt and the durable fence around every power step.
#include <gtest/gtest.h>

#include <thread>

#include "authority/native_human_power_command_authority.h"
#include "authority/receipt_journal.h"
#include "authority_store_fixture.h"

namespace vantorel::authority {
namespace {

using namespace fixtures;
using LE = CapabilityLeaseError;
using OE = NativeOperationError;

constexpr const char* kPowerToken = "bearer-token-7";
const std::string kStopParameters = R"({"command":"stop","expectedVersion":")" + std::string(64, 'a') + R"("})";

// Records every fence made and whether it was closed.
struct RecordingFence : NativeCommandEffectFence {
    NativeCommandEffectFenceSpec spec;
    bool closed = false;
    explicit RecordingFence(NativeCommandEffectFenceSpec s) : spec(std::move(s)) {}
    void close() override { closed = true; }
    void require() override {}
    void step(const std::function<void()>& body) override { body(); }
};

class HumanPowerFenceTest : public AuthorityStoreTest {
public:
    std::shared_ptr<ReceiptJournal> journal = std::make_shared<ReceiptJournal>(store, epoch, kAccount, kDevice, clock);
    std::shared_ptr<CapabilityLeaseAuthority> authority = connectedAuthority();
    NativeOperationBinding binding = makeBinding("keep-awake:change", kStopParameters, "human");
    std::vector<std::shared_ptr<RecordingFence>> fences;

    std::shared_ptr<CapabilityLeaseAuthority> connectedAuthority() {
        auto made = store->makeAuthority(epoch, journal, clock);
        made->connect(kAccount, kDevice, epoch.id);
        return made;
    }

    CapabilityLeaseInstall claim(const std::string& action = "keep-awake:change") const {
        CapabilityLeaseInstall in;
        in.claimId = "claim-7";
        in.accountId = kAccount;
        in.deviceId = kDevice;
        in.deviceEpoch = epoch.id;
        in.authorizationRevision = "auth-1";
        in.holder = "holder-1";
        in.actor = "human";
        in.revision = 1;
        in.tokenHash = CapabilityLeaseAuthority::digest(kPowerToken);
        in.actions = {action};
        in.operationId = binding.operationId;
        in.parametersHash = binding.parametersHash;
        in.leases = {{res("power"), "claim-7", 1, clock.wallMillis() + 30'000}};
        return in;
    }

    CapabilityLeaseCommand command(const std::string& action = "keep-awake:change") const {
        return CapabilityLeaseCommand{"claim-7", 1, kPowerToken, "holder-1", action, binding.operationId,
                                      kStopParameters};
    }

    std::shared_ptr<NativeHumanPowerCommandAuthority> permission(const CapabilityLeaseCommand& c) {
        return std::make_shared<NativeHumanPowerCommandAuthority>(
            authority, c, binding, epoch.id, kExecution, [this](NativeCommandEffectFenceSpec spec) {
                auto fence = std::make_shared<RecordingFence>(std::move(spec));
                fences.push_back(fence);
                return fence;
            });
    }

    void SetUp() override {
        authority->install(claim());
        seed(makeReceipt(binding, NativeOperationState::accepted, NativeOperationEvidence::synchronousReturn,
                         std::string("5F0C3B1E-2D4A-4E6B-8C9D-0A1B2C3D4E5F")));
    }
};

TEST_F(HumanPowerFenceTest, EachStepRunsInAFreshFenceThatCarriesTheOperation) {
    auto p = permission(command());
    int steps = 0;
    const int value = p->withFenceResult([&](NativeCommandEffectFence&) {
        ++steps;
        // The fence's check holds while the step runs.
        fences.back()->spec.check();
        return 42;
    });
    EXPECT_EQ(value, 42);
    p->withFence([&](NativeCommandEffectFence&) { ++steps; });
    EXPECT_EQ(steps, 2);
    ASSERT_EQ(fences.size(), 2u);
    EXPECT_TRUE(fences[0]->closed);
    EXPECT_EQ(fences[0]->spec.binding, binding);
    EXPECT_EQ(fences[0]->spec.parametersJson, kStopParameters);
}

TEST_F(HumanPowerFenceTest, RefusedAtOnceWithoutRunningTheStep) {
    struct Case {
        const char* name;
        std::function<void(HumanPowerFenceTest&, std::shared_ptr<NativeHumanPowerCommandAuthority>&)> arrange;
    } cases[] = {
        {"after invalidate", [](auto&, auto& p) { p->invalidate(); }},
        // Last: the connection's authority does not come back.
        {"the authority is gone", [](HumanPowerFenceTest& t, auto&) { t.authority.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = permission(command());
        c.arrange(*this, p);
        bool ran = false;
        EXPECT_EQ(leaseError([&] { p->withFence([&](auto&) { ran = true; }); }), LE::forbidden);
        EXPECT_FALSE(ran);
    }
}

TEST_F(HumanPowerFenceTest, ABusyAuthorityIsNotWaitedFor) {
    auto p = permission(command());
    auto held = authority->tryLock();
    ASSERT_TRUE(held);
    bool ran = false;
    EXPECT_EQ(leaseError([&] { p->withFence([&](auto&) { ran = true; }); }), LE::forbidden);
    EXPECT_FALSE(ran);
}

TEST_F(HumanPowerFenceTest, OnlyTheMainThreadMayStep) {
    auto p = permission(command());
    std::optional<LE> elsewhere;
    std::thread([&] { elsewhere = leaseError([&] { p->withFence([](auto&) {}); }); }).join();
    EXPECT_EQ(elsewhere, LE::forbidden);
}

TEST_F(HumanPowerFenceTest, IdentityMustMatchTheClaim) {
    struct Case {
        const char* name;
        std::function<void(HumanPowerFenceTest&, CapabilityLeaseCommand&)> arrange;
        std::optional<OE> identity;
        std::optional<LE> lease;
    } cases[] = {
        {"binding for keep-awake:set",
         [](HumanPowerFenceTest& t, auto&) { t.binding.action = "keep-awake:set"; }, OE::identityConflict, {}},
        {"binding of another holder", [](HumanPowerFenceTest& t, auto&) { t.binding.holder = "holder-2"; },
         OE::identityConflict, {}},
        {"binding of another operation",
         [](HumanPowerFenceTest& t, auto&) { t.binding.operationId = core::uuidLower(); }, OE::identityConflict, {}},
        {"command of another holder", [](auto&, CapabilityLeaseCommand& c) { c.holder = "holder-2"; }, {},
         LE::forbidden},
        {"command with another token", [](auto&, CapabilityLeaseCommand& c) { c.token = "guess"; }, {},
         LE::forbidden},
        {"parameters that are not the claim's", [](auto&, CapabilityLeaseCommand& c) { c.parametersJson = "{}"; }, {},
         LE::operationMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto saved = binding;
        auto cmd = command();
        c.arrange(*this, cmd);
        auto p = permission(cmd);
        bool ran = false;
        std::optional<OE> identity;
        const auto lease = leaseError([&] { identity = errorOf<OE>([&] { p->withFence([&](auto&) { ran = true; }); }); });
        EXPECT_EQ(identity, c.identity);
        EXPECT_EQ(lease, c.lease);
        EXPECT_FALSE(ran);
        binding = saved;
    }
}

TEST_F(HumanPowerFenceTest, AClaimWithoutItsOperationConflicts) {
    auto setClaim = claim("keep-awake:set");
    setClaim.claimId = "claim-8";
    setClaim.operationId.reset();
    setClaim.parametersHash.reset();
    for (auto& lease : setClaim.leases) {
        lease.owner = "claim-8";
        lease.generation = 2;
    }
    authority->install(setClaim);
    auto cmd = command("keep-awake:set");
    cmd.claimId = "claim-8";
    cmd.operationId.reset();
    cmd.parametersJson.reset();
    auto p = permission(cmd);
    EXPECT_EQ(errorOf<OE>([&] { p->withFence([](auto&) {}); }), OE::identityConflict);
}

TEST_F(HumanPowerFenceTest, AReceiptNoLongerAcceptedStopsTheNextStepBeforeItActs) {
    auto p = permission(command());
    p->withFence([](auto&) {});
    journal->finish(binding, kExecution, NativeOperationState::succeeded, NativeOperationEvidence::nativeCallback,
                    std::string("5F0C3B1E-2D4A-4E6B-8C9D-0A1B2C3D4E5F"));
    bool ran = false;
    EXPECT_EQ(leaseError([&] { p->withFence([&](auto&) { ran = true; }); }), LE::effectOutcomeUncertain);
    EXPECT_FALSE(ran);
}

TEST_F(HumanPowerFenceTest, AFailingStepIsUncertainAndAMovedEpochRefusesBeforeIt) {
    auto p = permission(command());
    EXPECT_EQ(leaseError([&] { p->withFence([](auto&) { throw std::runtime_error("half done"); }); }),
              LE::effectOutcomeUncertain);
    EXPECT_TRUE(fences.back()->closed);
    store->reserveConnectionEpoch();
    bool ran = false;
    EXPECT_EQ(leaseError([&] { p->withFence([&](auto&) { ran = true; }); }), LE::staleGeneration);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vantorel::authority
