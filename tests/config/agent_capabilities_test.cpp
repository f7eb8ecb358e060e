#include "config/agent_capabilities.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/fake/fake_facilities.h"

using vantorel::config::AgentCapabilities;
using vantorel::platform::Facilities;
using vantorel::platform::FakeFacilities;

namespace {

AgentCapabilities make(bool capture, bool ax, bool fda, bool multi, bool builtIn, bool arm) {
    AgentCapabilities c;
    c.hasScreenCapture = capture;
    c.hasAccessibility = ax;
    c.hasFullDiskAccess = fda;
    c.hasMultiDisplay = multi;
    c.hasBuiltInDisplay = builtIn;
    c.isAppleSilicon = arm;
    return c;
}

void expectSame(const AgentCapabilities& actual, const AgentCapabilities& expected) {
    EXPECT_EQ(actual.hasScreenCapture, expected.hasScreenCapture);
    EXPECT_EQ(actual.hasAccessibility, expected.hasAccessibility);
    EXPECT_EQ(actual.hasFullDiskAccess, expected.hasFullDiskAccess);
    EXPECT_EQ(actual.hasMultiDisplay, expected.hasMultiDisplay);
    EXPECT_EQ(actual.hasBuiltInDisplay, expected.hasBuiltInDisplay);
    EXPECT_EQ(actual.isAppleSilicon, expected.isAppleSilicon);
}

TEST(AgentCapabilitiesSummary, MarksEachWordByItsKind) {
    struct Case {
        AgentCapabilities caps;
        const char* summary;
    };
    const Case cases[] = {
        {make(false, false, false, false, false, false),
         "screenCapture=❌ accessibility=❌ fullDiskAccess=❌ multiDisplay=— builtIn=— silicon=—"},
        {make(true, true, true, true, true, true),
         "screenCapture=✅ accessibility=✅ fullDiskAccess=✅ multiDisplay=✅ builtIn=✅ silicon=✅"},
        {make(true, false, false, false, false, false),
         "screenCapture=✅ accessibility=❌ fullDiskAccess=❌ multiDisplay=— builtIn=— silicon=—"},
        {make(false, true, false, true, false, false),
         "screenCapture=❌ accessibility=✅ fullDiskAccess=❌ multiDisplay=✅ builtIn=— silicon=—"},
        {make(true, true, false, false, true, true),
         "screenCapture=✅ accessibility=✅ fullDiskAccess=❌ multiDisplay=— builtIn=✅ silicon=✅"},
        {make(false, false, true, false, false, true),
         "screenCapture=❌ accessibility=❌ fullDiskAccess=✅ multiDisplay=— builtIn=— silicon=✅"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.caps.summary(), c.summary);
}

TEST(AgentCapabilitiesResolve, ReadsEachProbeIntoItsField) {
    struct Case {
        const char* name;
        std::function<void(FakeFacilities&)> setup;
        AgentCapabilities expected;
    };
    const Case cases[] = {
        {"nothing granted, no display, Intel", [](FakeFacilities&) {}, make(false, false, false, false, false, false)},
        {"screen capture granted", [](FakeFacilities& f) { f.screenCapture->granted = true; },
         make(true, false, false, false, false, false)},
        {"trusted accessibility client", [](FakeFacilities& f) { f.accessibility->trusted = true; },
         make(false, true, false, false, false, false)},
        {"untrusted, system-wide query still answers", [](FakeFacilities& f) { f.accessibility->queryAnswers = true; },
         make(false, true, false, false, false, false)},
        {"full disk access granted", [](FakeFacilities& f) { f.fullDiskAccess->granted = true; },
         make(false, false, true, false, false, false)},
        {"single external display", [](FakeFacilities& f) { f.displays->attach("DELL U2720Q"); },
         make(false, false, false, false, false, false)},
        {"single built-in display", [](FakeFacilities& f) { f.displays->attach("eDP-1", true); },
         make(false, false, false, false, true, false)},
        {"external then built-in", [](FakeFacilities& f) {
             f.displays->attach("HDMI-1");
             f.displays->attach("eDP-1", true);
         },
         make(false, false, false, true, true, false)},
        {"two externals", [](FakeFacilities& f) {
             f.displays->attach("DP-1");
             f.displays->attach("DP-2");
         },
         make(false, false, false, true, false, false)},
        {"aarch64", [](FakeFacilities& f) { f.machineArchitecture->machineField = "aarch64"; },
         make(false, false, false, false, false, true)},
        {"arm64", [](FakeFacilities& f) { f.machineArchitecture->machineField = "arm64"; },
         make(false, false, false, false, false, true)},
        {"machine unknown", [](FakeFacilities& f) { f.machineArchitecture->machineField = ""; },
         make(false, false, false, false, false, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFacilities fakes;
        c.setup(fakes);
        expectSame(AgentCapabilities::resolve(fakes.facilities()), c.expected);
    }
}

TEST(AgentCapabilitiesResolve, AsksTheSystemWideQueryOnlyWhenUntrusted) {
    FakeFacilities trusted;
    trusted.accessibility->trusted = true;
    AgentCapabilities::resolve(trusted.facilities());
    EXPECT_EQ(trusted.accessibility->queryCalls, 0);

    FakeFacilities untrusted;
    AgentCapabilities::resolve(untrusted.facilities());
    EXPECT_EQ(untrusted.accessibility->trustCalls, 1);
    EXPECT_EQ(untrusted.accessibility->queryCalls, 1);
}

// The summaries the edge cases name: an Intel machine, a lone external display, a missing permission.
TEST(AgentCapabilitiesResolve, SummaryOfAnIntelMachineWithOneExternalDisplay) {
    FakeFacilities fakes;
    fakes.screenCapture->granted = true;
    fakes.accessibility->trusted = true;
    fakes.displays->attach("Studio Display");
    fakes.machineArchitecture->machineField = "x86_64";
    EXPECT_EQ(AgentCapabilities::resolve(fakes.facilities()).summary(),
              "screenCapture=✅ accessibility=✅ fullDiskAccess=❌ multiDisplay=— builtIn=— silicon=—");
}

TEST(AgentCapabilitiesResolve, MissingFacilitiesAnswerFalse) {
    expectSame(AgentCapabilities::resolve(Facilities{}), make(false, false, false, false, false, false));
}

}  // namespace
