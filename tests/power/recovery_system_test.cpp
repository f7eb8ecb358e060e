// The live probes of recovery: the assertion listing with its limits, other copies of the agent in
// a fake /proc tree, the boot identifier, and the record the factory binds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/clock.h"
#include "core/user_defaults.h"
#include "power/recovery/native_power_recovery_system.h"
#include "support/fake_proc_tree.h"
#include "support/temp_home.h"

namespace recovery_system_tests {

namespace fs = std::filesystem;
using namespace vantorel::power;
namespace probes = vantorel::power::NativePowerRecoverySystem;
using vantorel::platform::PowerAssertionProperties;

PowerAssertionProperties assertion(const std::string& name, std::optional<std::string> type = "PreventSystemSleep",
                                   std::optional<vantorel::platform::PowerAssertionValue> level = std::int64_t{255}) {
    PowerAssertionProperties properties;
    properties.emplace("AssertName", name);
    if (type) properties.emplace("AssertType", *type);
    if (level) properties.emplace("AssertLevel", *level);
    return properties;
}

bool probeFails(const NativePowerAssertionListing& listing) {
    try {
        probes::assertions(listing);
    } catch (const NativePowerRecoveryFailure& failure) {
        return failure.error() == NativePowerRecoveryError::unavailable;
    }
    return false;
}

TEST(RecoveryAssertionProbe, KeepsPrefixedAssertionsInForceSortedAndFailsWhole) {
    const NativePowerAssertionListing listing = std::vector<NativePowerAssertionProcess>{
        {900, {assertion("VANTOREL zz", "B"), assertion("vantorel aa", "A"), assertion("other", std::nullopt),
               assertion("vantorel off", "A", std::int64_t{0})}},
        {12, {assertion("Vantorel keep", "PreventUserIdleSystemSleep", 1.0)}},
    };
    const auto kept = probes::assertions(listing);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0], (NativePowerRecoveryAssertion{12, "Vantorel keep", "PreventUserIdleSystemSleep"}));
    EXPECT_EQ(kept[1], (NativePowerRecoveryAssertion{900, "VANTOREL zz", "B"}));
    EXPECT_EQ(kept[2], (NativePowerRecoveryAssertion{900, "vantorel aa", "A"}));

    const struct {
        const char* name;
        NativePowerAssertionListing listing;
    } failing[] = {
        {"no listing", std::nullopt},
        {"prefixed without type", std::vector<NativePowerAssertionProcess>{{5, {assertion("vantorel", std::nullopt)}}}},
        {"prefixed without level", std::vector<NativePowerAssertionProcess>{{5, {assertion("vantorel", "A", std::nullopt)}}}},
        {"without name", std::vector<NativePowerAssertionProcess>{{5, {PowerAssertionProperties{}}}}},
        {"prefixed of pid 0", std::vector<NativePowerAssertionProcess>{{0, {assertion("vantorel")}}}},
        {"name of 1,025 bytes", std::vector<NativePowerAssertionProcess>{{5, {assertion("vantorel" + std::string(1017, 'x'))}}}},
    };
    for (const auto& c : failing) EXPECT_TRUE(probeFails(c.listing)) << c.name;
    // An unprefixed assertion of pid 0 without a type is simply not looked at.
    EXPECT_TRUE(probes::assertions(std::vector<NativePowerAssertionProcess>{{0, {assertion("x", std::nullopt)}}}).empty());
}

TEST(RecoveryAssertionProbe, LimitsOf256KeptAnd4096PerProcess) {
    std::vector<PowerAssertionProperties> many;
    for (int i = 0; i < 256; ++i) many.push_back(assertion("vantorel-" + std::to_string(i)));
    NativePowerAssertionListing listing = std::vector<NativePowerAssertionProcess>{{7, many}};
    EXPECT_EQ(probes::assertions(listing).size(), 256u);
    (*listing)[0].assertions.push_back(assertion("vantorel-256"));
    EXPECT_TRUE(probeFails(listing));

    std::vector<PowerAssertionProperties> crowd(4096, assertion("other"));
    EXPECT_TRUE(probes::assertions(std::vector<NativePowerAssertionProcess>{{7, crowd}}).empty());
    crowd.push_back(assertion("other"));
    EXPECT_TRUE(probeFails(std::vector<NativePowerAssertionProcess>{{7, crowd}}));
}

using FakeProc = vantorel::testing::FakeProcTree;

TEST(RecoveryInstanceProbe, ListsOurOwnCopiesOnly) {
    FakeProc proc;
    const unsigned me = ::getuid();
    proc.add(40, "/opt/vantorel/bin/vantorel", me);
    proc.add(41, "/opt/vantorel/bin/vantorel", me + 1);  // another user's copy
    proc.add(42, "/opt/vantorel/bin/vantorel", me);      // ourselves
    proc.add(43, "/opt/vantorel/bin/vantorel", me, 'Z');
    proc.add(44, "/opt/vantorel/bin/vantorel", me, 'S', std::string("vantorel\0--vantorel-power-guardian\0", 35));
    proc.add(45, "/usr/bin/Vantorel (deleted)", me);
    proc.add(46, "/usr/bin/vantorel-helper", me);
    proc.add(7, "/usr/bin/VANTOREL", me);
    vantorel::testing::writeText(proc.root / "self" / "status", "");
    EXPECT_EQ(probes::otherInstances(proc.root, 42, me, proc.temp.path()), (std::vector<int32_t>{7, 40, 45}));
}

TEST(RecoveryInstanceProbe, SixtyFiveCopiesFailTheProbe) {
    FakeProc proc;
    for (int pid = 100; pid < 164; ++pid) proc.add(pid, "/usr/bin/vantorel", ::getuid());
    EXPECT_EQ(probes::otherInstances(proc.root, 1, ::getuid(), proc.temp.path()).size(), 64u);
    proc.add(164, "/usr/bin/vantorel", ::getuid());
    EXPECT_THROW(probes::otherInstances(proc.root, 1, ::getuid(), proc.temp.path()), NativePowerRecoveryFailure);
    EXPECT_THROW(probes::otherInstances(proc.root / "missing", 1, ::getuid(), proc.temp.path()), NativePowerRecoveryFailure);
}

TEST(RecoveryBootProbe, ReadsTheBootIdentifierInUpperCase) {
    vantorel::testing::TempDir temp;
    const fs::path file = temp.path() / "sys/kernel/random/boot_id";
    const struct {
        std::string text;
        std::optional<std::string> boot;
    } cases[] = {
        {"0e5b3c1a-2b4d-4e5f-8a9b-0c1d2e3f4a5b\n", "0E5B3C1A-2B4D-4E5F-8A9B-0C1D2E3F4A5B"},
        {std::string("0e5b3c1a-2b4d-4e5f-8a9b-0c1d2e3f4a5b\0junk", 41), "0E5B3C1A-2B4D-4E5F-8A9B-0C1D2E3F4A5B"},
        {"", std::nullopt},
        {"not-a-uuid\n", std::nullopt},
        {"0e5b3c1a-2b4d-4e5f-8a9b-0c1d2e3f4a5b" + std::string(100, ' '), std::nullopt},
    };
    for (const auto& c : cases) {
        vantorel::testing::writeText(file, c.text);
        EXPECT_EQ(probes::boot(temp.path()), c.boot) << c.text;
    }
    EXPECT_EQ(probes::boot(temp.path() / "nowhere"), std::nullopt);
}

TEST(RecoverySystemRecord, BindsTheBootTheLegacyFlagTheClocksAndTheContext) {
    vantorel::testing::TempDir temp;
    vantorel::testing::writeText(temp.path() / "proc/sys/kernel/random/boot_id", "0e5b3c1a-2b4d-4e5f-8a9b-0c1d2e3f4a5b\n");
    vantorel::core::ManualClock clock(1'780'000'000'123, 4'500);
    auto defaults = std::make_shared<vantorel::core::UserDefaults>(temp.path() / "defaults.json");
    defaults->set(kLegacySleepSwitchFlag, true);
    NativePowerRecoverySystemParts parts;
    parts.contextIsCurrent = [](const std::string& device) { return device == "d1"; };
    parts.clock = &clock;
    parts.defaults = defaults;
    parts.procRoot = temp.path() / "proc";
    parts.authorityDirectory = temp.path() / "authority";
    parts.assertionListing = [] {
        return NativePowerAssertionListing(std::vector<NativePowerAssertionProcess>{{3, {assertion("vantorel x")}}});
    };
    const NativePowerRecoveryIO io = nativePowerRecoverySystemIO(parts);

    NativeBrightnessTarget target;
    target.boot = "0e5b3c1a-2b4d-4e5f-8a9b-0c1d2e3f4a5b";
    EXPECT_FALSE(io.obsoleteTarget(target));
    target.boot = "11111111-2222-4333-8444-555555555555";
    EXPECT_TRUE(io.obsoleteTarget(target));
    EXPECT_TRUE(io.legacyDirty());
    io.clearLegacyDirty();
    EXPECT_FALSE(io.legacyDirty());
    EXPECT_EQ(defaults->boolValue(kLegacySleepSwitchFlag), false);
    EXPECT_EQ(io.wall(), 1'780'000'000'123);
    EXPECT_DOUBLE_EQ(io.uptime(), 4.5);
    EXPECT_TRUE(io.contextIsCurrent("d1"));
    EXPECT_FALSE(io.contextIsCurrent("d2"));
    EXPECT_EQ(io.assertions().size(), 1u);
    auto lock = io.reserve("d1");
    EXPECT_EQ(lock->directory(), fs::canonical(temp.path() / "authority"));

    // Without a boot identifier read at construction, the obsolete test refuses to guess.
    parts.procRoot = temp.path() / "nowhere";
    const NativePowerRecoveryIO blind = nativePowerRecoverySystemIO(parts);
    EXPECT_THROW(blind.obsoleteTarget(target), NativePowerRecoveryFailure);
}

TEST(RecoverySystemRecord, CombinedListingPutsOurOwnFirstAndDropsOurInhibitors) {
    const NativePowerAssertionListing own = std::vector<NativePowerAssertionProcess>{{0, {assertion("vantorel a")}}};
    const NativePowerAssertionListing logind = std::vector<NativePowerAssertionProcess>{
        {50, {assertion("vantorel a")}}, {60, {assertion("vantorel b")}}};
    const auto combined = combinedListing(own, 50, logind);
    ASSERT_TRUE(combined);
    ASSERT_EQ(combined->size(), 2u);
    EXPECT_EQ((*combined)[0].processId, 50);
    EXPECT_EQ((*combined)[1].processId, 60);
    EXPECT_FALSE(combinedListing(std::nullopt, 50, logind));
    // logind's listing failed or timed out: the probe fails instead of finding no other assertion.
    EXPECT_FALSE(combinedListing(own, 50, std::nullopt));
    EXPECT_THROW(NativePowerRecoverySystem::assertions(combinedListing(own, 50, std::nullopt)),
                 NativePowerRecoveryFailure);
    // An empty listing from logind is an answer: our own assertions stand alone.
    const auto alone = combinedListing(own, 50, std::vector<NativePowerAssertionProcess>{});
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->size(), 1u);
}

}  // namespace recovery_system_tests
