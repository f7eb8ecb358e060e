// Input recovery through the application state under Xvfb: a journal left by a killed run that held
// a key and the left button is reviewed at start, and confirming releases both on the X server,
// clears the owner and lets signalling settle the input paths.
#include <xcb/xtest.h>

#include <cstdlib>
#include <fstream>

#include "coordinator_fixture.h"
#include "input/native_input_ownership_journal.h"
#include "input/x_event_recorder.h"
#include "input/x_killed_run.h"
#include "platform/linux/xcb_connection.h"
#include "platform/linux/xtest_event_poster.h"
#include "support/temp_home.h"

namespace vantorel::testing {
namespace {

using Phase = input::NativeInputRecoveryController::Phase;

constexpr const char* kOwner = "9B2B3A60-3A8F-4C4B-9E4C-8A1F2B3C4D5E";

input::NativeInputOwner recordedOwner() {
    return {kOwner, "11111111-2222-4333-8444-555555555555", "66666666-7777-4888-9999-aaaaaaaaaaaa", "claim-1",
            "1:epoch", "holder-1", "device-1"};
}

struct CoordinatorInputRecoveryGui : CoordinatorFixture {
    void SetUp() override {
        const char* name = std::getenv("DISPLAY");
        if (!name || !*name) GTEST_SKIP() << "needs an X display (run through with-xvfb)";
        display = std::make_shared<platform::XDisplay>(std::string(name));
        recorder = std::make_unique<XEventRecorder>(name);
        ASSERT_TRUE(recorder->ready());
        x = std::make_shared<platform::XTestEventPoster>(display);
        std::filesystem::create_directories(temp.path() / "proc");
        inputRecovery = input::NativeInputRecoveryIO::SystemParts{x, &clock, dir, temp.path() / "proc"};
    }
    std::vector<std::string> received() {
        if (auto c = display->connection()) XEventRecorder::roundTrip(c->get());  // the server has handled every posted event
        return recorder->takeDetailed();
    }

    TempDir temp;
    std::filesystem::path dir = temp.path() / "authority";
    std::shared_ptr<platform::XDisplay> display;
    std::unique_ptr<XEventRecorder> recorder;
    std::shared_ptr<platform::XTestEventPoster> x;
    xcb_connection_t* killedRun = nullptr;
    void TearDown() override {
        if (killedRun) endKilledRun(killedRun);
    }
};

TEST_F(CoordinatorInputRecoveryGui, AKilledRunsKeyAndButtonAreReleasedAfterConsent) {
    // The killed run: "c" and the left button held through XTest on its own connection, then the
    // pointer moved on; the connection stays as the run left it.
    killedRun = xcb_connect(display->name()->c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(killedRun), 0);
    const std::uint8_t keycodeOfC = keycodeOf(*recorder, 'c');
    ASSERT_NE(keycodeOfC, 0);
    holdKeyAndLeftButton(killedRun, keycodeOfC);
    {
        // Its journal as it stood.
        auto journal = input::NativeInputOwnershipJournal::open(dir);
        journal->admit(recordedOwner());
        input::NativeInputSnapshot held = journal->snapshot();
        held.pending = {input::NativeInputRelease::ofKey(8), input::NativeInputRelease::ofButton("left", {200, 150})};
        std::ofstream(dir / "input-ownership.json", std::ios::trunc) << *input::encodeSnapshot(held);
    }
    received();

    auto coordinator = build();
    std::vector<std::string> settled;
    signaling::ConnectionAuthority::HumanInputRecoveryHooks hooks;
    hooks.reconcileHumanDesktop = [&] { settled.push_back("humanDesktop"); };
    hooks.reconcileDesktopOperations = [&] { settled.push_back("desktopOperations"); };
    coordinator->connectionAuthority().setHumanInputRecoveryHooks(hooks);

    const auto& controller = state->inputRecoveryController();
    ASSERT_TRUE(controller);
    ASSERT_EQ(controller->phase(), Phase::review);
    EXPECT_EQ(controller->review()->keyCount(), 1);
    EXPECT_EQ(controller->review()->buttonCount(), 1);
    EXPECT_EQ(controller->review()->physicalHeld, 0);
    EXPECT_TRUE(controller->requiresReview());

    controller->confirm(controller->review()->id, true, false);
    EXPECT_EQ(controller->phase(), Phase::complete);
    EXPECT_EQ(received(), (std::vector<std::string>{"button1↑ at 640,480", "c↑ []"}));
    EXPECT_FALSE(input::NativeInputOwnershipJournal::open(dir)->snapshot().hasOwner());
    EXPECT_EQ(settled, (std::vector<std::string>{"humanDesktop", "desktopOperations"}));
    EXPECT_FALSE(controller->requiresReview());
}

}  // namespace
}  // namespace vantorel::testing
