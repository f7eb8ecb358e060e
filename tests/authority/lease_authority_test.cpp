// The lease authority against an in-memory durable side and virtual clocks.
#include <gtest/gtest.h>

#include "authority/authority_errors.h"
#include "lease_test_support.h"
#include "authority/capability_lease_authority.h"
#include "authority/native_operation_journal.h"
#include "core/clock.h"

namespace vantorel::authority {
namespace {

using Map = CapabilityLeaseAuthority::WatermarkMap;

using fixtures::kAccount;
using fixtures::kDevice;
using fixtures::res;
constexpr const char* kEpoch = "1:0F6A1D55-4B6E-4C3B-9A8D-2F1E0C9B8A7D";
constexpr const char* kToken = "bearer-token-1";

// Records the durable calls; each can be told to fail.
struct FakeDurable {
    std::vector<Map> persisted;
    std::vector<std::string> invalidated;
    std::vector<Map> fenced;
    std::function<void(const Map&)> persistHook;
    std::function<void(const std::string&)> invalidateHook;
    std::function<void(const Map&, const std::function<void()>&)> fence = [](const Map&, const auto& body) { body(); };

    CapabilityLeaseAuthority::Callbacks callbacks() {
        return {[this](const Map& m) {
                    if (persistHook) persistHook(m);
                    persisted.push_back(m);
                },
                [this](const std::string& c) {
                    invalidated.push_back(c);
                    if (invalidateHook) invalidateHook(c);
                },
                [this](const Map& m, const std::function<void()>& body) {
                    fenced.push_back(m);
                    fence(m, body);
                }};
    }
};

class LeaseAuthorityTest : public ::testing::Test {
protected:
    core::ManualClock clock;
    FakeDurable durable;
    std::unique_ptr<CapabilityLeaseAuthority> authority;

    void SetUp() override { build({}); }

    void build(Map watermarks, std::optional<std::string> required = std::string(kEpoch)) {
        authority = std::make_unique<CapabilityLeaseAuthority>(clock, std::move(required), durable.callbacks(),
                                                               std::move(watermarks));
        authority->connect(kAccount, kDevice, kEpoch);
    }

    CapabilityLeaseInstall install(std::vector<std::string> actions = {"keep-awake:set"},
                                   std::vector<std::string> resources = {"power"}, int64_t ahead = 30'000) {
        CapabilityLeaseInstall in;
        in.claimId = "claim-1";
        in.accountId = kAccount;
        in.deviceId = kDevice;
        in.deviceEpoch = kEpoch;
        in.authorizationRevision = "auth-1";
        in.holder = "holder-1";
        in.actor = "human";
        in.revision = 1;
        in.tokenHash = CapabilityLeaseAuthority::digest(kToken);
        in.actions = std::move(actions);
        for (const auto& r : resources) in.leases.push_back({res(r), "claim-1", 1, clock.wallMillis() + ahead});
        return in;
    }

    CapabilityLeaseCommand command(const std::string& action = "keep-awake:set") {
        return CapabilityLeaseCommand{"claim-1", 1, kToken, "holder-1", action, std::nullopt, std::nullopt};
    }

    std::optional<CapabilityLeaseError> check(const CapabilityLeaseCommand& c) {
        auto locked = authority->tryLock();
        EXPECT_TRUE(locked);
        return leaseError([&] { locked->checked(c); });
    }
};

// ---- Install ----

struct InstallCase {
    const char* name;
    std::function<void(CapabilityLeaseInstall&, int64_t wall)> change;
    std::optional<CapabilityLeaseError> error;
};

TEST_F(LeaseAuthorityTest, InstallTable) {
    const std::string stopVersion(64, 'a');
    const std::string stopHash =
        CapabilityLeaseAuthority::digest("{\"command\":\"stop\",\"expectedVersion\":\"" + stopVersion + "\"}");
    auto reviewedStop = [=](CapabilityLeaseInstall& in, int64_t wall) {
        in.actions = {"keep-awake:change"};
        in.operationId = "0b5e4c2a-8f1d-4c3e-9a7b-123456789abc";
        in.parametersHash = stopHash;
        in.reviewedPowerStop = stopVersion;
        in.leases = {{res("power-stop"), "claim-1", 1, wall + 30'000}};
    };
    auto agent = [](CapabilityLeaseInstall& in) {
        in.actor = "agent";
        in.operationId = "0b5e4c2a-8f1d-4c3e-9a7b-123456789abc";
        in.parametersHash = CapabilityLeaseAuthority::digest("{}");
    };
    const auto invalid = CapabilityLeaseError::invalidAuthority;
    const InstallCase cases[] = {
        {"as built", [](auto&, int64_t) {}, std::nullopt},
        {"exactly 60,000 ms ahead", [](auto& in, int64_t w) { in.leases[0].expires = w + 60'000; }, std::nullopt},
        {"60,001 ms ahead", [](auto& in, int64_t w) { in.leases[0].expires = w + 60'001; },
         CapabilityLeaseError::expired},
        {"expiry equal to the wall clock", [](auto& in, int64_t w) { in.leases[0].expires = w; },
         CapabilityLeaseError::expired},
        {"expiry far in the past", [](auto& in, int64_t) { in.leases[0].expires = INT64_MIN; },
         CapabilityLeaseError::expired},
        {"expiry at the end of time", [](auto& in, int64_t) { in.leases[0].expires = INT64_MAX; },
         CapabilityLeaseError::expired},
        {"spaces in the resource text", [](auto& in, int64_t) { in.leases[0].resource = " [ \"dev-1\" , \"power\" ] "; },
         std::nullopt},
        {"other account", [](auto& in, int64_t) { in.accountId = "acct-2"; }, CapabilityLeaseError::wrongDevice},
        {"other device", [](auto& in, int64_t) { in.deviceId = "dev-2"; }, CapabilityLeaseError::wrongDevice},
        {"other epoch", [](auto& in, int64_t) { in.deviceEpoch = "2:X"; }, CapabilityLeaseError::wrongDevice},
        {"empty claim", [](auto& in, int64_t) { in.claimId.clear(); }, invalid},
        {"empty holder", [](auto& in, int64_t) { in.holder.clear(); }, invalid},
        {"empty authorization revision", [](auto& in, int64_t) { in.authorizationRevision.clear(); }, invalid},
        {"unknown actor", [](auto& in, int64_t) { in.actor = "robot"; }, invalid},
        {"revision 0", [](auto& in, int64_t) { in.revision = 0; }, invalid},
        {"token hash of 42", [](auto& in, int64_t) { in.tokenHash.pop_back(); }, invalid},
        {"no actions", [](auto& in, int64_t) { in.actions.clear(); }, invalid},
        {"unknown action", [](auto& in, int64_t) { in.actions = {"power-stop"}; }, invalid},
        {"repeated action", [](auto& in, int64_t) { in.actions = {"keep-awake:set", "keep-awake:set"}; }, invalid},
        {"17 actions",
         [](auto& in, int64_t) {
             in.actions.clear();
             for (const auto& [action, r] : CapabilityLeaseAuthority::resources()) {
                 if (in.actions.size() < 17) in.actions.push_back(action);
             }
         },
         invalid},
        {"stream:start by an agent",
         [&](auto& in, int64_t) {
             agent(in);
             in.actions = {"stream:start"};
             in.leases[0].resource = res("desktop");
         },
         invalid},
        {"agent without operation", [&](auto& in, int64_t) {
             agent(in);
             in.operationId.reset();
         },
         invalid},
        {"agent with a 42-character parameters hash",
         [&](auto& in, int64_t) {
             agent(in);
             in.parametersHash->pop_back();
         },
         invalid},
        {"agent with operation and hash", [&](auto& in, int64_t) { agent(in); }, std::nullopt},
        {"human mutation next to another action",
         [](auto& in, int64_t) {
             in.actions = {"keep-awake:change", "keep-awake:set"};
             in.operationId = "op";
             in.parametersHash = CapabilityLeaseAuthority::digest("{}");
         },
         invalid},
        {"human mutation without operation", [](auto& in, int64_t) { in.actions = {"keep-awake:change"}; }, invalid},
        {"no leases", [](auto& in, int64_t) { in.leases.clear(); }, invalid},
        {"seven leases",
         [](auto& in, int64_t) {
             const auto lease = in.leases[0];
             in.leases.assign(7, lease);
             for (int i = 0; i < 7; ++i) in.leases[i].resource = "[\"dev-1\",\"power\"" + std::string(i, ' ') + "]";
         },
         invalid},
        {"the same resource text twice", [](auto& in, int64_t) { in.leases.push_back(in.leases[0]); }, invalid},
        {"same resource spelled twice",
         [](auto& in, int64_t) {
             in.leases.push_back(in.leases[0]);
             in.leases[1].resource = "[\"dev-1\", \"power\"]";
         },
         invalid},
        {"lease for another device", [](auto& in, int64_t) { in.leases[0].resource = "[\"dev-2\",\"power\"]"; }, invalid},
        {"lease owned by another claim", [](auto& in, int64_t) { in.leases[0].owner = "claim-2"; }, invalid},
        {"generation 0", [](auto& in, int64_t) { in.leases[0].generation = 0; }, invalid},
        {"resource not JSON", [](auto& in, int64_t) { in.leases[0].resource = "dev-1/power"; }, invalid},
        {"lease outside the action's resources", [](auto& in, int64_t) { in.leases[0].resource = res("desktop"); },
         invalid},
        {"extra desktop lease beside power",
         [](auto& in, int64_t w) { in.leases.push_back({res("desktop"), "claim-1", 1, w + 30'000}); }, invalid},
        {"screen:lock with desktop alone",
         [](auto& in, int64_t) {
             in.actions = {"screen:lock"};
             in.leases[0].resource = res("desktop");
         },
         invalid},
        {"screen:lock with an expired desktop lease alone",
         [](auto& in, int64_t w) {
             in.actions = {"screen:lock"};
             in.leases[0] = {res("desktop"), "claim-1", 1, w};
         },
         CapabilityLeaseError::expired},
        {"screen:lock with both",
         [](auto& in, int64_t w) {
             in.actions = {"screen:lock"};
             in.leases = {{res("desktop"), "claim-1", 1, w + 1000}, {res("power"), "claim-1", 1, w + 2000}};
         },
         std::nullopt},
        {"reviewed stop", reviewedStop, std::nullopt},
        {"reviewed stop hashed as the earlier canonical writer did",
         [&](auto& in, int64_t w) {
             reviewedStop(in, w);
             in.reviewedPowerStop = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
             in.parametersHash = "FRphwtvhBYQISeMphIaKqv0fwIhkMzOzgmQPu0hkvcw";
         },
         std::nullopt},
        {"reviewed stop hashed with a space",
         [&](auto& in, int64_t w) {
             reviewedStop(in, w);
             in.parametersHash =
                 CapabilityLeaseAuthority::digest("{\"command\": \"stop\",\"expectedVersion\":\"" + stopVersion + "\"}");
         },
         invalid},
        {"reviewed stop in upper-case hex",
         [&](auto& in, int64_t w) {
             reviewedStop(in, w);
             in.reviewedPowerStop = std::string(64, 'A');
             in.parametersHash = CapabilityLeaseAuthority::digest("{\"command\":\"stop\",\"expectedVersion\":\"" +
                                                                  std::string(64, 'A') + "\"}");
         },
         invalid},
        {"reviewed stop with an upper-case operation",
         [&](auto& in, int64_t w) {
             reviewedStop(in, w);
             in.operationId = "0B5E4C2A-8F1D-4C3E-9A7B-123456789ABC";
         },
         invalid},
        {"reviewed stop leasing power instead",
         [&](auto& in, int64_t w) {
             reviewedStop(in, w);
             in.leases[0].resource = res("power");
         },
         invalid},
    };
    for (const auto& c : cases) {
        build({});
        durable.persisted.clear();
        auto in = install();
        c.change(in, clock.wallMillis());
        const auto error = leaseError([&] { EXPECT_EQ(authority->install(in), in); });
        EXPECT_EQ(error, c.error) << c.name;
        // A refusal changes nothing, neither in the store nor in memory.
        EXPECT_EQ(durable.persisted.size(), c.error ? 0u : 1u) << c.name;
        if (c.error) {
            EXPECT_TRUE(authority->watermarks().empty()) << c.name;
        }
    }
}

TEST_F(LeaseAuthorityTest, InstallNeedsAConnection) {
    authority->disconnect();
    EXPECT_EQ(leaseError([&] { authority->install(install()); }), CapabilityLeaseError::disconnected);
}

TEST_F(LeaseAuthorityTest, PersistsOnlyTheInstallsKeysAndCommitsAfterwards) {
    build({{res("audio"), Watermark{4, "other", 1}}});
    authority->install(install());
    ASSERT_EQ(durable.persisted.size(), 1u);
    EXPECT_EQ(durable.persisted[0], (Map{{res("power"), Watermark{1, "claim-1", 1}}}));
    EXPECT_EQ(authority->watermarks().size(), 2u);
}

TEST_F(LeaseAuthorityTest, StoreRefusalsMapToStaleOrPersistenceFailed) {
    struct {
        std::function<void()> thrown;
        CapabilityLeaseError expected;
    } cases[] = {
        {[] { throw CapabilityLeaseFailure(CapabilityLeaseError::staleGeneration); },
         CapabilityLeaseError::staleGeneration},
        {[] { throw CapabilityLeaseFailure(CapabilityLeaseError::invalidAuthority); },
         CapabilityLeaseError::persistenceFailed},
        {[] { throw std::runtime_error("disk gone"); }, CapabilityLeaseError::persistenceFailed},
    };
    for (const auto& c : cases) {
        build({});
        durable.persistHook = [&](const Map&) { c.thrown(); };
        EXPECT_EQ(leaseError([&] { authority->install(install()); }), c.expected);
        EXPECT_TRUE(authority->watermarks().empty());
        EXPECT_EQ(check(command()), CapabilityLeaseError::forbidden);
    }
}

TEST_F(LeaseAuthorityTest, EarliestLeaseSetsTheUptimeDeadline) {
    auto in = install({"screen:lock"}, {"desktop", "power"});
    in.leases[0].expires = clock.wallMillis() + 10'000;
    in.leases[1].expires = clock.wallMillis() + 50'000;
    authority->install(in);
    const int64_t start = clock.uptimeMillis();

    // Only the uptime clock moves (the wall clock was set back meanwhile): the deadline holds.
    clock.setUptime(start + 9'999);
    EXPECT_EQ(check(command("screen:lock")), std::nullopt);
    clock.setUptime(start + 10'000);
    EXPECT_EQ(check(command("screen:lock")), CapabilityLeaseError::expired);

    // And the wall clock alone ends it too: the earlier end wins.
    build({});
    authority->install(in);
    clock.setWall(in.leases[0].expires);
    EXPECT_EQ(check(command("screen:lock")), CapabilityLeaseError::expired);
}

TEST_F(LeaseAuthorityTest, RepeatKeepsTheFirstDeadlineAndRenewalGetsANewOne) {
    const auto in = install({"keep-awake:set"}, {"power"}, 10'000);
    authority->install(in);
    const int64_t start = clock.uptimeMillis();
    clock.setUptime(start + 5'000);
    EXPECT_EQ(leaseError([&] { authority->install(in); }), std::nullopt);
    clock.setUptime(start + 10'000);
    EXPECT_EQ(check(command()), CapabilityLeaseError::expired) << "the repeat must not extend the deadline";

    // A renewal with a higher revision gets a deadline of its own.
    build({});
    authority->install(in);
    const int64_t second = clock.uptimeMillis();
    clock.setUptime(second + 5'000);
    auto renewed = in;
    renewed.revision = 2;
    authority->install(renewed);
    clock.setUptime(second + 14'999);
    auto c = command();
    c.revision = 2;
    EXPECT_EQ(check(c), std::nullopt);
}

TEST_F(LeaseAuthorityTest, SameGenerationRules) {
    const auto in = install();
    authority->install(in);

    auto laterExpiry = in;
    laterExpiry.leases[0].expires += 1'000;
    EXPECT_EQ(leaseError([&] { authority->install(laterExpiry); }), CapabilityLeaseError::staleGeneration);

    auto otherHolder = in;
    otherHolder.revision = 2;
    otherHolder.holder = "holder-2";
    EXPECT_EQ(leaseError([&] { authority->install(otherHolder); }), CapabilityLeaseError::invalidAuthority);
    auto otherToken = in;
    otherToken.revision = 2;
    otherToken.tokenHash = CapabilityLeaseAuthority::digest("another token");
    EXPECT_EQ(leaseError([&] { authority->install(otherToken); }), CapabilityLeaseError::invalidAuthority);

    auto otherClaim = in;
    otherClaim.claimId = "claim-2";
    otherClaim.leases[0].owner = "claim-2";
    EXPECT_EQ(leaseError([&] { authority->install(otherClaim); }), CapabilityLeaseError::staleGeneration);

    auto lowerRevision = in;
    lowerRevision.revision = 2;
    authority->install(lowerRevision);
    EXPECT_EQ(leaseError([&] { authority->install(in); }), CapabilityLeaseError::staleGeneration);

    // Once the installed entry's time is over, the same generation cannot renew it.
    clock.advance(30'000);
    auto late = lowerRevision;
    late.revision = 3;
    late.leases[0].expires = clock.wallMillis() + 30'000;
    EXPECT_EQ(leaseError([&] { authority->install(late); }), CapabilityLeaseError::staleGeneration);
    auto nextGeneration = late;
    nextGeneration.leases[0].generation = 2;
    EXPECT_EQ(leaseError([&] { authority->install(nextGeneration); }), std::nullopt);
}

TEST_F(LeaseAuthorityTest, WatermarkGenerationsFenceInstalls) {
    build({{res("power"), Watermark{6, "old-claim", 9}}});
    auto in = install();
    in.leases[0].generation = 5;
    EXPECT_EQ(leaseError([&] { authority->install(in); }), CapabilityLeaseError::staleGeneration);
    in.leases[0].generation = 6;
    EXPECT_EQ(leaseError([&] { authority->install(in); }), CapabilityLeaseError::staleGeneration);
    in.leases[0].generation = 7;
    EXPECT_EQ(leaseError([&] { authority->install(in); }), std::nullopt);
    EXPECT_EQ(authority->watermarks().at(res("power")), (Watermark{7, "claim-1", 1}));
}

TEST_F(LeaseAuthorityTest, ANewAuthorityCannotReuseTheOldGeneration) {
    // What the store hands a new connection: the old marks, nothing installed.
    build({{res("power"), Watermark{1, "claim-1", 1}}});
    auto in = install();
    for (int64_t revision : {1, 2, 50}) {
        in.revision = revision;
        EXPECT_EQ(leaseError([&] { authority->install(in); }), CapabilityLeaseError::staleGeneration) << revision;
    }
    in.leases[0].generation = 2;
    EXPECT_EQ(leaseError([&] { authority->install(in); }), std::nullopt);
}

// ---- Connect, disconnect, revoke ----

TEST_F(LeaseAuthorityTest, ConnectRules) {
    authority->install(install());
    authority->disconnect();
    EXPECT_EQ(durable.invalidated, std::vector<std::string>{"claim-1"});
    EXPECT_EQ(leaseError([&] { authority->connect(kAccount, kDevice, kEpoch); }),
              CapabilityLeaseError::invalidAuthority)
        << "an epoch is used once";

    build({}, std::nullopt);
    EXPECT_EQ(leaseError([&] { authority->connect("acct-2", kDevice, "9:Z"); }), CapabilityLeaseError::invalidAuthority)
        << "bound to the first account";
    EXPECT_EQ(leaseError([&] { authority->connect(kAccount, kDevice, ""); }), CapabilityLeaseError::invalidAuthority);
    EXPECT_EQ(leaseError([&] { authority->connect(kAccount, kDevice, "9:Z"); }), std::nullopt);

    build({});
    authority->disconnect();
    EXPECT_EQ(leaseError([&] { authority->connect(kAccount, kDevice, "2:OTHER"); }),
              CapabilityLeaseError::invalidAuthority)
        << "only the required epoch";
}

TEST_F(LeaseAuthorityTest, ConnectInvalidationFailureLeavesTheEpochUnused) {
    build({}, std::nullopt);
    authority->install(install());
    durable.invalidateHook = [](const std::string&) { throw CapabilityLeaseFailure(CapabilityLeaseError::staleGeneration); };
    EXPECT_EQ(leaseError([&] { authority->connect(kAccount, kDevice, "2:B"); }), CapabilityLeaseError::staleGeneration);
    EXPECT_FALSE(authority->isConnected());
    durable.invalidateHook = nullptr;
    EXPECT_EQ(leaseError([&] { authority->connect(kAccount, kDevice, "2:B"); }), std::nullopt);
}

TEST_F(LeaseAuthorityTest, DisconnectEndsDisconnectedEvenWhenInvalidationFails) {
    authority->install(install());
    durable.invalidateHook = [](const std::string&) { throw std::runtime_error("store gone"); };
    EXPECT_THROW(authority->disconnect(), std::runtime_error);
    EXPECT_FALSE(authority->isConnected());
    EXPECT_EQ(check(command()), CapabilityLeaseError::disconnected);
}

TEST_F(LeaseAuthorityTest, RevokeRemovesTheClaimAndBlocksItsReinstall) {
    authority->install(install());
    EXPECT_EQ(leaseError([&] { authority->revoke(std::string(129, 'c')); }), CapabilityLeaseError::invalidAuthority);
    EXPECT_EQ(leaseError([&] { authority->revoke(std::string(128, 'c')); }), std::nullopt);

    durable.invalidateHook = [](const std::string&) { throw CapabilityLeaseFailure(CapabilityLeaseError::staleGeneration); };
    EXPECT_EQ(leaseError([&] { authority->revoke("claim-1"); }), CapabilityLeaseError::staleGeneration);
    EXPECT_EQ(check(command()), CapabilityLeaseError::forbidden) << "removed even though the store failed";
    durable.invalidateHook = nullptr;
    auto again = install();
    again.leases[0].generation = 9;
    EXPECT_EQ(leaseError([&] { authority->install(again); }), CapabilityLeaseError::staleGeneration);
}

TEST_F(LeaseAuthorityTest, FullRevocationListDisconnects) {
    for (size_t i = 0; i < CapabilityLeaseAuthority::kMaxRevokedClaims; ++i) authority->revoke(std::to_string(i));
    EXPECT_EQ(leaseError([&] { authority->revoke("17"); }), std::nullopt);
    EXPECT_TRUE(authority->isConnected());
    EXPECT_EQ(leaseError([&] { authority->revoke("brand-new"); }), CapabilityLeaseError::persistenceFailed);
    EXPECT_FALSE(authority->isConnected());
}

// ---- Protected commands ----

TEST_F(LeaseAuthorityTest, CommandChecks) {
    auto in = install({"keep-awake:set"});
    in.operationId = "0b5e4c2a-8f1d-4c3e-9a7b-123456789abc";
    const std::string params = R"({"duration":60})";
    in.parametersHash = CapabilityLeaseAuthority::digest(params);
    authority->install(in);
    auto ok = command();
    ok.operationId = in.operationId;
    ok.parametersJson = params;

    const std::string notJson = "{not json";
    const std::string bigParams = "\"" + std::string(65'535, 'x') + "\"";  // 65,537 bytes
    struct {
        const char* name;
        std::function<void(CapabilityLeaseCommand&)> change;
        std::optional<CapabilityLeaseError> error;
    } cases[] = {
        {"as built", [](auto&) {}, std::nullopt},
        {"unknown claim", [](auto& c) { c.claimId = "claim-9"; }, CapabilityLeaseError::forbidden},
        {"other revision", [](auto& c) { c.revision = 2; }, CapabilityLeaseError::forbidden},
        {"other holder", [](auto& c) { c.holder = "holder-2"; }, CapabilityLeaseError::forbidden},
        {"wrong token", [](auto& c) { c.token = "guess"; }, CapabilityLeaseError::forbidden},
        {"token of 257 bytes", [](auto& c) { c.token = std::string(257, 't'); }, CapabilityLeaseError::forbidden},
        {"action not allowed", [](auto& c) { c.action = "screen:lock"; }, CapabilityLeaseError::forbidden},
        {"no operation", [](auto& c) { c.operationId.reset(); }, CapabilityLeaseError::operationMismatch},
        {"other operation", [](auto& c) { c.operationId = "other"; }, CapabilityLeaseError::operationMismatch},
        {"no parameters", [](auto& c) { c.parametersJson.reset(); }, CapabilityLeaseError::operationMismatch},
        {"other parameters", [](auto& c) { c.parametersJson = "{}"; }, CapabilityLeaseError::operationMismatch},
    };
    for (const auto& c : cases) {
        auto cmd = ok;
        c.change(cmd);
        EXPECT_EQ(check(cmd), c.error) << c.name;
    }

    // Parameter text that matches its hash but is too long or not JSON.
    for (const std::string& text : {notJson, bigParams}) {
        build({});
        auto claim = in;
        claim.parametersHash = CapabilityLeaseAuthority::digest(text);
        authority->install(claim);
        auto cmd = ok;
        cmd.parametersJson = text;
        EXPECT_EQ(check(cmd), CapabilityLeaseError::operationMismatch) << text.substr(0, 10);
    }
    // A bare top-level value is well-formed JSON.
    build({});
    auto bare = in;
    bare.parametersHash = CapabilityLeaseAuthority::digest("42");
    authority->install(bare);
    auto cmd = ok;
    cmd.parametersJson = "42";
    EXPECT_EQ(check(cmd), std::nullopt);
}

TEST_F(LeaseAuthorityTest, ParametersMustBeOneJsonValue) {
    // The text is judged alone: text that would only make JSON inside the reader's wrapper
    // object is refused, and so is a member name given twice.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct {
        const char* name;
        std::string text;
        std::optional<CapabilityLeaseError> error;
    } cases[] = {
        {"object", R"({"duration":60,"list":[1,2.5,"x",null,true]})", std::nullopt},
        {"string with a brace", R"("}")", std::nullopt},
        {"nested as deep as remote input may be", nested(256), std::nullopt},
        {"one level deeper", nested(257), CapabilityLeaseError::operationMismatch},
        {"two members without braces", R"(1,"w":2)", CapabilityLeaseError::operationMismatch},
        {"closing the wrapper early", R"(1},{"v":2)", CapabilityLeaseError::operationMismatch},
        {"two values", R"({} {})", CapabilityLeaseError::operationMismatch},
        {"a name given twice", R"({"duration":60,"duration":61})", CapabilityLeaseError::operationMismatch},
        {"empty", "", CapabilityLeaseError::operationMismatch},
        {"not UTF-8", "\"\xff\"", CapabilityLeaseError::operationMismatch},
    };
    for (const auto& c : cases) {
        build({});
        auto claim = install();
        claim.operationId = "0b5e4c2a-8f1d-4c3e-9a7b-123456789abc";
        claim.parametersHash = CapabilityLeaseAuthority::digest(c.text);
        authority->install(claim);
        auto cmd = command();
        cmd.operationId = claim.operationId;
        cmd.parametersJson = c.text;
        EXPECT_EQ(check(cmd), c.error) << c.name;
    }
}

TEST_F(LeaseAuthorityTest, PerformRunsTheEffectInsideTheFence) {
    authority->install(install());
    bool insideFence = false;
    durable.fence = [&](const Map&, const std::function<void()>& body) {
        insideFence = true;
        body();
        insideFence = false;
    };
    auto locked = authority->tryLock();
    ASSERT_TRUE(locked);
    EXPECT_FALSE(authority->tryLock()) << "a second taker is refused without waiting";
    const int value = locked->performLocked(command(), [&] {
        EXPECT_TRUE(insideFence);
        return 42;
    });
    EXPECT_EQ(value, 42);
    ASSERT_EQ(durable.fenced.size(), 1u);
    EXPECT_EQ(durable.fenced[0], (Map{{res("power"), Watermark{1, "claim-1", 1}}}));
}

TEST_F(LeaseAuthorityTest, PerformFailures) {
    authority->install(install());
    struct {
        const char* name;
        std::function<void(const Map&, const std::function<void()>&)> fence;
        std::function<void()> effect;
        CapabilityLeaseError expected;
    } cases[] = {
        {"effect throws after it began", [](const Map&, const auto& body) { body(); },
         [] { throw std::runtime_error("effect failed"); }, CapabilityLeaseError::effectOutcomeUncertain},
        {"effect throws a lease error of its own", [](const Map&, const auto& body) { body(); },
         [] { throw CapabilityLeaseFailure(CapabilityLeaseError::forbidden); },
         CapabilityLeaseError::effectOutcomeUncertain},
        {"fence fails after the effect",
         [](const Map&, const auto& body) {
             body();
             throw std::runtime_error("commit failed");
         },
         [] {}, CapabilityLeaseError::effectOutcomeUncertain},
        {"fence refuses before the body",
         [](const Map&, const auto&) { throw CapabilityLeaseFailure(CapabilityLeaseError::staleGeneration); }, [] {},
         CapabilityLeaseError::staleGeneration},
        {"fence never runs the body", [](const Map&, const auto&) {}, [] {}, CapabilityLeaseError::invalidAuthority},
        {"fence runs the body twice",
         [](const Map&, const auto& body) {
             body();
             body();
         },
         [] {}, CapabilityLeaseError::effectOutcomeUncertain},
    };
    for (const auto& c : cases) {
        durable.fence = c.fence;
        auto locked = authority->tryLock();
        ASSERT_TRUE(locked);
        EXPECT_EQ(leaseError([&] { locked->performLocked(command(), c.effect); }), c.expected) << c.name;
    }
    // A command that fails its check never reaches the fence.
    durable.fenced.clear();
    auto locked = authority->tryLock();
    auto bad = command();
    bad.token = "wrong";
    bool ran = false;
    EXPECT_EQ(leaseError([&] { locked->performLocked(bad, [&] { ran = true; }); }), CapabilityLeaseError::forbidden);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(durable.fenced.empty());
}

TEST_F(LeaseAuthorityTest, CallsBackIntoTheAuthorityAreRefusedNotDeadlocked) {
    authority->install(install());
    std::optional<CapabilityLeaseError> inner;
    auto locked = authority->tryLock();
    EXPECT_EQ(leaseError([&] {
                  locked->performLocked(command(), [&] {
                      inner = leaseError([&] { authority->revoke("claim-1"); });
                      EXPECT_FALSE(authority->tryLock());
                      throw std::runtime_error("stop");
                  });
              }),
              CapabilityLeaseError::effectOutcomeUncertain);
    EXPECT_EQ(inner, CapabilityLeaseError::forbidden);
    locked.reset();
    EXPECT_EQ(leaseError([&] { authority->revoke("claim-1"); }), std::nullopt) << "the lock was given back";
}

TEST_F(LeaseAuthorityTest, LeaseRunningOutBeforeTheEffectStartsIsRefused) {
    authority->install(install({"keep-awake:set"}, {"power"}, 1'000));
    bool ran = false;
    // The re-check inside the fence sees the lease gone: the effect never starts and the
    // fence's own refusal comes back.
    durable.fence = [&](const Map&, const std::function<void()>& body) {
        clock.advance(1'000);
        body();
    };
    auto locked = authority->tryLock();
    EXPECT_EQ(leaseError([&] { locked->performLocked(command(), [&] { ran = true; }); }), CapabilityLeaseError::expired);
    EXPECT_FALSE(ran);
}

// ---- Receipt queries ----

// Answers lookups from a script and records what was asked.
struct FakeJournal : LookupOnlyJournal {
    std::function<std::optional<NativeOperationReceipt>(const std::string&)> answer;
    std::vector<std::string> asked;
    std::optional<NativeOperationReceipt> lookup(const std::string& operationId) override {
        asked.push_back(operationId);
        return answer(operationId);
    }
};

class ReceiptQueryTest : public LeaseAuthorityTest {
public:
    // Public: the case table's arrangements work on the fixture through a reference.
    using LeaseAuthorityTest::authority;
    std::shared_ptr<FakeJournal> journal = std::make_shared<FakeJournal>();
    NativeOperationBinding binding{"0b5e4c2a-8f1d-4c3e-9a7b-123456789abc",
                                   kAccount,
                                   kDevice,
                                   "agent",
                                   "holder-1",
                                   "jobs:submit",
                                   CapabilityLeaseAuthority::digest(R"({"delayMinutes":5,"hint":"tea"})")};

    void SetUp() override { rebuild(journal); }

    void rebuild(std::shared_ptr<NativeOperationJournal> j) {
        authority = std::make_unique<CapabilityLeaseAuthority>(clock, std::string(kEpoch), durable.callbacks(), Map{},
                                                               std::move(j));
        authority->connect(kAccount, kDevice, kEpoch);
    }

    NativeOperationReceipt stored() const {
        NativeOperationReceipt r;
        r.binding = binding;
        r.executionId = "7D9F1C2B-3A4E-4F5D-9B6C-8E7F6A5B4C3D";
        r.deviceEpoch = kEpoch;
        r.attempt = 1;
        r.version = 2;
        r.state = NativeOperationState::succeeded;
        r.evidence = NativeOperationEvidence::synchronousReturn;
        r.reference = "5F0C3B1E-2D4A-4E6B-8C9D-0A1B2C3D4E5F";
        r.createdAt = 1'000;
        r.updatedAt = 2'000;
        return r;
    }
};

// The outcome of one query: a receipt, none, or the error case it threw.
struct QueryOutcome {
    std::optional<NativeOperationReceipt> receipt;
    std::optional<CapabilityLeaseError> leaseError;
    std::optional<NativeOperationError> operationError;
};

TEST_F(ReceiptQueryTest, StepsAndFailuresInOrder) {
    using LE = CapabilityLeaseError;
    using OE = NativeOperationError;
    struct Case {
        const char* name;
        // Changes the query's binding and epoch, the journal's answer, or the authority.
        std::function<void(ReceiptQueryTest&, NativeOperationBinding&, std::string& epoch)> arrange;
        std::optional<LE> leaseError;
        std::optional<OE> operationError;
        bool found;
        bool journalAsked;
    } cases[] = {
        {"matching receipt", [](auto&, auto&, auto&) {}, {}, {}, true, true},
        {"no receipt",
         [](ReceiptQueryTest& t, auto&, auto&) { t.journal->answer = [](const std::string&) { return std::nullopt; }; },
         {}, {}, false, true},
        {"invalid binding", [](auto&, NativeOperationBinding& b, auto&) { b.operationId = "not-a-uuid"; }, {},
         OE::invalidBinding, false, false},
        {"another epoch", [](auto&, auto&, std::string& e) { e = "2:0F6A1D55-4B6E-4C3B-9A8D-2F1E0C9B8A7D"; },
         LE::forbidden, {}, false, false},
        {"another account", [](auto&, NativeOperationBinding& b, auto&) { b.accountId = "acct-2"; }, LE::forbidden,
         {}, false, false},
        {"another device", [](auto&, NativeOperationBinding& b, auto&) { b.deviceId = "dev-2"; }, LE::forbidden, {},
         false, false},
        {"disconnected", [](ReceiptQueryTest& t, auto&, auto&) { t.authority->disconnect(); }, LE::forbidden, {},
         false, false},
        {"no journal", [](ReceiptQueryTest& t, auto&, auto&) { t.rebuild(nullptr); }, LE::forbidden, {}, false,
         false},
        {"lookup fails with a store error",
         [](ReceiptQueryTest& t, auto&, auto&) {
             t.journal->answer = [](const std::string&) -> std::optional<NativeOperationReceipt> {
                 throw NativeOperationFailure(NativeOperationError::invalidRecord);
             };
         },
         LE::persistenceFailed, {}, false, true},
        {"lookup fails with anything else",
         [](ReceiptQueryTest& t, auto&, auto&) {
             t.journal->answer = [](const std::string&) -> std::optional<NativeOperationReceipt> {
                 throw std::runtime_error("disk gone");
             };
         },
         LE::persistenceFailed, {}, false, true},
        {"stored receipt fails validation",
         [](ReceiptQueryTest& t, auto&, auto&) {
             auto bad = t.stored();
             bad.evidence = NativeOperationEvidence::reserved;
             t.journal->answer = [bad](const std::string&) { return bad; };
         },
         {}, OE::invalidRecord, false, true},
        {"stored receipt with an invalid binding",
         [](ReceiptQueryTest& t, auto&, auto&) {
             auto bad = t.stored();
             bad.binding.parametersHash = "short";
             t.journal->answer = [bad](const std::string&) { return bad; };
         },
         {}, OE::invalidBinding, false, true},
        {"same operation id, another holder",
         [](ReceiptQueryTest& t, auto&, auto&) {
             auto other = t.stored();
             other.binding.holder = "holder-2";
             t.journal->answer = [other](const std::string&) { return other; };
         },
         {}, OE::identityConflict, false, true},
        {"same operation id, other parameters",
         [](auto&, NativeOperationBinding& b, auto&) {
             b.parametersHash = CapabilityLeaseAuthority::digest(R"({"delayMinutes":6,"hint":"tea"})");
         },
         {}, OE::identityConflict, false, true},
    };
    for (const auto& c : cases) {
        journal = std::make_shared<FakeJournal>();
        journal->answer = [this](const std::string&) { return stored(); };
        rebuild(journal);
        NativeOperationBinding query = binding;
        std::string epoch = kEpoch;
        c.arrange(*this, query, epoch);

        QueryOutcome outcome;
        try {
            outcome.receipt = authority->queryOperationReceipt(query, epoch);
        } catch (const CapabilityLeaseFailure& e) {
            outcome.leaseError = e.error();
        } catch (const NativeOperationFailure& e) {
            outcome.operationError = e.error();
        }
        EXPECT_EQ(outcome.leaseError, c.leaseError) << c.name;
        EXPECT_EQ(outcome.operationError, c.operationError) << c.name;
        EXPECT_EQ(outcome.receipt.has_value(), c.found) << c.name;
        if (outcome.receipt) {
            EXPECT_EQ(*outcome.receipt, stored()) << c.name;
        }
        EXPECT_EQ(journal->asked, c.journalAsked ? std::vector<std::string>{query.operationId}
                                                 : std::vector<std::string>{})
            << c.name;
    }
}

TEST_F(ReceiptQueryTest, HoldsTheLockAcrossTheLookupAndGivesItBack) {
    bool lockedDuringLookup = false;
    journal->answer = [&](const std::string&) {
        lockedDuringLookup = !authority->tryLock().has_value();
        return stored();
    };
    EXPECT_TRUE(authority->queryOperationReceipt(binding, kEpoch));
    EXPECT_TRUE(lockedDuringLookup);

    // A journal calling back into the authority is refused, and the query reports it as a
    // failed lookup instead of deadlocking.
    journal->answer = [&](const std::string&) -> std::optional<NativeOperationReceipt> {
        authority->revoke("claim-1");
        return stored();
    };
    EXPECT_EQ(leaseError([&] { authority->queryOperationReceipt(binding, kEpoch); }),
              CapabilityLeaseError::persistenceFailed);
    EXPECT_TRUE(authority->tryLock().has_value());
    EXPECT_TRUE(durable.invalidated.empty());
}

}  // namespace
}  // namespace vantorel::authority
