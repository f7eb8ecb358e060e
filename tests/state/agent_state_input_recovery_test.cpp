// The application state's input recovery: the controller made at start with the system hooks and
// refreshed with the device identifier, and the four state arguments, which reach the hooks the
// coordinator installs and do nothing once the state is gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/clock.h"
#include "input/native_input_ownership_journal.h"
#include "platform/fake/fake_event_poster.h"
#include "state/agent_state.h"
#include "support/temp_home.h"

namespace vantorel::state {
namespace {

using Phase = input::NativeInputRecoveryController::Phase;
using vantorel::testing::TempDir;

struct StateInputRecovery : ::testing::Test {
    AgentState::Dependencies deps(bool withRecovery = true) {
        AgentState::Dependencies d{config::Config::fromMap({}), "dev-1", "Host", {}, nullptr, {}, {}, false, {}};
        if (withRecovery)
            d.inputRecovery = input::NativeInputRecoveryIO::SystemParts{poster, &clock, dir, folder.path() / "proc"};
        return d;
    }
    // The journal of a killed run that held key 4.
    void seedKilledRun() {
        auto journal = input::NativeInputOwnershipJournal::open(dir);
        journal->admit({"9B2B3A60-3A8F-4C4B-9E4C-8A1F2B3C4D5E", "11111111-2222-4333-8444-555555555555",
                        "66666666-7777-4888-9999-aaaaaaaaaaaa", "claim", "1:e", "holder", "dev-1"});
        auto s = journal->snapshot();
        s.pending = {input::NativeInputRelease::ofKey(4)};
        std::ofstream(dir / "input-ownership.json", std::ios::trunc) << *input::encodeSnapshot(s);
    }

    TempDir folder;
    std::filesystem::path dir = folder.path() / "authority";
    core::ManualClock clock;
    std::shared_ptr<platform::FakeEventPoster> poster = std::make_shared<platform::FakeEventPoster>();
    StateInputRecovery() { std::filesystem::create_directories(folder.path() / "proc"); }
};

TEST_F(StateInputRecovery, NoPartsNoController) {
    AgentState state(deps(false));
    EXPECT_FALSE(state.inputRecoveryController());
}

TEST_F(StateInputRecovery, TheControllerIsRefreshedAtStartAndNothingLeftIsComplete) {
    AgentState state(deps());
    ASSERT_TRUE(state.inputRecoveryController());
    EXPECT_EQ(state.inputRecoveryController()->phase(), Phase::complete);
    EXPECT_FALSE(std::filesystem::exists(dir));  // looking created nothing
}

TEST_F(StateInputRecovery, TheHooksGoThroughTheStateWhileItLives) {
    seedKilledRun();
    auto state = std::make_unique<AgentState>(deps());
    const auto controller = state->inputRecoveryController();
    ASSERT_EQ(controller->phase(), Phase::review);

    // No readiness query installed yet: the capture counts as not at rest.
    controller->confirm(controller->review()->id, true, false);
    EXPECT_EQ(controller->phase(), Phase::waitingForCapture);

    int withdrawn = 0;
    int finished = 0;
    bool ready = true;
    state->withdrawInputForRecovery = [&] { ++withdrawn; };
    state->finishInputRecovery = [&] { ++finished; };
    state->inputRecoveryReady = [&] { return ready; };
    controller->resume();
    EXPECT_EQ(controller->phase(), Phase::complete);
    EXPECT_EQ(poster->lines(), (std::vector<std::string>{"key 4 up"}));
    EXPECT_EQ(withdrawn, 0);  // the confirmation withdrew before the hook existed
    EXPECT_EQ(finished, 1);

    // Another device identifier is not this device.
    controller->refresh("dev-2");
    EXPECT_EQ(controller->phase(), Phase::stale);

    // The state gone, nothing reaches its hooks and no device is current.
    seedKilledRun();
    state.reset();
    controller->refresh("dev-1");
    EXPECT_EQ(controller->phase(), Phase::stale);
    EXPECT_EQ(finished, 1);
}

TEST_F(StateInputRecovery, ConfirmingWithdrawsThroughTheInstalledHook) {
    seedKilledRun();
    AgentState state(deps());
    int withdrawn = 0;
    state.withdrawInputForRecovery = [&] { ++withdrawn; };
    state.inputRecoveryReady = [] { return true; };
    const auto& controller = state.inputRecoveryController();
    controller->confirm(controller->review()->id, true, false);
    EXPECT_EQ(controller->phase(), Phase::complete);
    EXPECT_EQ(withdrawn, 1);
}

}  // namespace
}  // namespace vantorel::state
