#include "input/vm_human_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vantorel::input {
namespace {

using protocol::NativeHumanRelayConfiguration;
using protocol::VmHumanSession;

constexpr std::string_view kRelayHost = "relay.test";
constexpr std::int64_t kNow = 1'780'000'000'000;
const std::string kAttempt = "6f1c2a44-1b9e-4c3d-8e2f-0a1b2c3d4e5f";
const std::string kOtherAttempt = "7A2D3B55-2CAF-4D4E-9F30-1B2C3D4E5F60";
const std::string kController = "0b6e4c1d-7f2a-4e39-b1c8-5d6e7f809a1b";
const std::string kToken32 = "abcdefghijklmnopqrstuvwxyz012_-9";
const std::string kCredential = "AAECAwQFBgcICQoLDA0ODxAREhM=";  // bytes 0..19

NativeHumanRelayConfiguration relayExpiring(std::int64_t expiresAt) {
    NativeHumanRelayConfiguration relay;
    relay.attemptId = kAttempt;
    relay.issuedAt = kNow - 1'000;
    relay.expiresAt = expiresAt;
    relay.iceServers = {{relayAddresses(kRelayHost), std::to_string(expiresAt / 1000) + ":" + kToken32, kCredential}};
    return relay;
}

VmHumanSession sessionFor(std::int64_t validUntil) {
    VmHumanSession session;
    session.controllerId = kController;
    session.validUntil = validUntil;
    session.relay = relayExpiring(kNow + 120'000);
    return session;
}

TEST(RelayConfigurationCheck, AcceptsOnlyTheExactForm) {
    struct Case {
        const char* name;
        std::function<void(NativeHumanRelayConfiguration&)> change;
        bool valid;
    };
    const Case cases[] = {
        {"unchanged", [](auto&) {}, true},
        {"upper-case attempt id", [](auto& r) { r.attemptId = kOtherAttempt; }, true},
        {"attempt id not a UUID", [](auto& r) { r.attemptId = "not-a-uuid"; }, false},
        {"lifetime exactly five minutes", [](auto& r) { r.issuedAt = r.expiresAt - 300'000; }, true},
        {"lifetime five minutes and 1 ms", [](auto& r) { r.issuedAt = r.expiresAt - 300'001; }, false},
        {"issued at zero", [](auto& r) { r.issuedAt = 0; }, false},
        {"issued at expiry", [](auto& r) { r.issuedAt = r.expiresAt; }, false},
        {"expiry not whole seconds", [](auto& r) { *&r = relayExpiring(kNow + 60'500); }, false},
        {"issued 1.5 s ahead", [](auto& r) { r.issuedAt = kNow + 1'500; }, false},
        {"issued 0.5 s ahead", [](auto& r) { r.issuedAt = kNow + 500; }, true},
        {"expires 1 s from now", [](auto& r) { r = relayExpiring(kNow + 1'000); r.issuedAt = kNow - 1'000; }, false},
        {"expires 2 s from now", [](auto& r) { r = relayExpiring(kNow + 2'000); }, true},
        {"expiry above 2^53-1", [](auto& r) { r.expiresAt = 9'007'199'254'741'000; }, false},
        {"no server", [](auto& r) { r.iceServers.clear(); }, false},
        {"two servers", [](auto& r) { r.iceServers.push_back(r.iceServers.front()); }, false},
        {"addresses reordered", [](auto& r) { std::swap(r.iceServers[0].urls[0], r.iceServers[0].urls[1]); }, false},
        {"fourth address", [](auto& r) { r.iceServers[0].urls.push_back("stun:relay.test:3478"); }, false},
        {"another host", [](auto& r) { r.iceServers[0].urls = relayAddresses("other.test"); }, false},
        {"user seconds one more",
         [](auto& r) { r.iceServers[0].username = std::to_string(r.expiresAt / 1000 + 1) + ":" + kToken32; }, false},
        {"user seconds one less",
         [](auto& r) { r.iceServers[0].username = std::to_string(r.expiresAt / 1000 - 1) + ":" + kToken32; }, false},
        {"user token 31 characters", [](auto& r) { r.iceServers[0].username.pop_back(); }, false},
        {"user token 33 characters", [](auto& r) { r.iceServers[0].username += "x"; }, false},
        {"user token with '+'", [](auto& r) { r.iceServers[0].username.back() = '+'; }, false},
        {"credential with unused bits set", [](auto& r) { r.iceServers[0].credential = "AAECAwQFBgcICQoLDA0ODxAREhN="; }, false},
        {"credential 28 characters unpadded", [](auto& r) { r.iceServers[0].credential = "AAECAwQFBgcICQoLDA0ODxAREhMU"; }, false},
        {"credential 32 characters", [](auto& r) { r.iceServers[0].credential = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX"; }, false},
        {"credential outside the alphabet", [](auto& r) { r.iceServers[0].credential[3] = '_'; }, false},
    };
    for (const auto& c : cases) {
        auto relay = relayExpiring(kNow + 120'000);
        c.change(relay);
        EXPECT_EQ(static_cast<bool>(validate(relay, static_cast<double>(kNow), kRelayHost)), c.valid) << c.name;
    }
    auto relay = relayExpiring(kNow + 120'000);
    EXPECT_FALSE(validate(relay, std::nan(""), kRelayHost)) << "not-finite time";
    EXPECT_FALSE(validate(relay, static_cast<double>(kNow), "")) << "no relay host set";
    EXPECT_EQ(validate(relay, static_cast<double>(kNow), "other.test").error(), NativeHumanInputError::invalid);
}

TEST(VmHumanSessionCheck, BoundsTheSessionByNowAndTheRelay) {
    struct Case {
        const char* name;
        std::function<void(VmHumanSession&)> change;
        bool valid;
    };
    const Case cases[] = {
        {"60 s ahead within the relay", [](auto&) {}, true},
        {"61 s ahead", [](auto& s) { s.validUntil = kNow + 61'000; }, true},
        {"62 s ahead", [](auto& s) { s.validUntil = kNow + 62'000; }, false},
        {"already over", [](auto& s) { s.validUntil = kNow; }, false},
        {"1 ms past the relay expiry", [](auto& s) { s.relay = relayExpiring(kNow + 30'000); s.validUntil = kNow + 30'001; }, false},
        {"at the relay expiry", [](auto& s) { s.relay = relayExpiring(kNow + 30'000); s.validUntil = kNow + 30'000; }, true},
        {"controller not a UUID", [](auto& s) { s.controllerId = "viewer"; }, false},
        {"restart from a UUID", [](auto& s) { s.restartFrom = kOtherAttempt; }, true},
        {"restart from not a UUID", [](auto& s) { s.restartFrom = ""; }, false},
        {"relay invalid", [](auto& s) { s.relay.iceServers.clear(); }, false},
    };
    for (const auto& c : cases) {
        auto session = sessionFor(kNow + 60'000);
        c.change(session);
        EXPECT_EQ(static_cast<bool>(validate(session, static_cast<double>(kNow), kRelayHost)), c.valid) << c.name;
    }
}

TEST(VmHumanSessionCheck, ContinuesOnlyTheSameControllerOnTheRightAttempt) {
    const auto current = sessionFor(kNow + 30'000);
    auto renewal = sessionFor(kNow + 60'000);
    auto restart = renewal;
    restart.relay.attemptId = kOtherAttempt;
    restart.restartFrom = kAttempt;
    const auto now = static_cast<double>(kNow);

    struct Case {
        const char* name;
        VmHumanSession offered;
        bool restart;
        double now;
        bool expected;
    };
    auto withRestartFrom = renewal;
    withRestartFrom.restartFrom = kAttempt;
    auto sameAttemptRestart = restart;
    sameAttemptRestart.relay.attemptId = kAttempt;
    auto otherController = renewal;
    otherController.controllerId = "0B6E4C1D-7F2A-4E39-B1C8-5D6E7F809A1B";  // same UUID, other case
    auto renewalOtherAttempt = renewal;
    renewalOtherAttempt.relay.attemptId = kOtherAttempt;
    auto invalidOffer = renewal;
    invalidOffer.validUntil = kNow + 62'000;
    auto restartFromElsewhere = restart;
    restartFromElsewhere.restartFrom = "11111111-2222-4333-8444-555555555555";

    const Case cases[] = {
        {"renewal", renewal, false, now, true},
        {"restart", restart, true, now, true},
        {"renewal naming restartFrom", withRestartFrom, false, now, false},
        {"renewal on another attempt", renewalOtherAttempt, false, now, false},
        {"restart keeping the attempt", sameAttemptRestart, true, now, false},
        {"restart from another attempt", restartFromElsewhere, true, now, false},
        {"restart without restartFrom", renewalOtherAttempt, true, now, false},
        {"controller differs by case", otherController, false, now, false},
        {"offered session invalid", invalidOffer, false, now, false},
        {"current session expired", renewal, false, static_cast<double>(kNow + 30'000), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(continues(c.offered, current, c.restart, c.now, kRelayHost), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace vantorel::input
