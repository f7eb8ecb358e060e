// The state's supervision side: it builds the one supervision service, passes its activity changes
// on as presence updates, tells it whether keep-awake is on, and announces every reminder list.
#include <gtest/gtest.h>

#include "../supervision/supervision_fixture.h"
#include "state/agent_state.h"
#include "state/power_fakes.h"

namespace vantorel::state {
namespace {

struct SupervisionStateTest : ::testing::Test {
    std::unique_ptr<AgentState> make() {
        AgentState::PowerServices power;
        power.scheduler = &rig.scheduler;
        power.keepAwake = keepAwake;
        AgentState::Dependencies d{config::Config::fromMap({}), "dev-1", "Host", {}, nullptr, {}, {}, false,
                                   std::move(power)};
        d.makeWorkflowSupervision = [this] {
            ++built;
            return std::make_shared<supervision::WorkflowSupervisionService>(
                rig.scheduler, *rig.database,
                supervision::SupervisionPlatform{rig.table, &rig.windows, &rig.applications, nullptr});
        };
        auto state = std::make_unique<AgentState>(std::move(d));
        state->onPresenceSyncNeeded = [this] { ++presenceSyncs; };
        return state;
    }

    testing::SupervisionRig rig;
    std::shared_ptr<fakes::FakeKeepAwake> keepAwake = std::make_shared<fakes::FakeKeepAwake>();
    int built = 0;
    int presenceSyncs = 0;
};

TEST_F(SupervisionStateTest, BuildsTheServiceAndPassesOnItsChanges) {
    rig.launch(100, "Editor", std::string("org.example.Editor.desktop"));
    auto state = make();
    EXPECT_EQ(built, 1);
    const auto& service = state->workflowSupervisionService();
    ASSERT_TRUE(service);
    EXPECT_EQ(service->sessions().size(), 1u) << "its first cycle ran at construction";
    const int before = presenceSyncs;
    rig.advance(std::chrono::seconds(60));
    EXPECT_EQ(presenceSyncs, before + 1) << "every cycle's change asks for a presence update";

    // A service left behind after the state reports to nobody.
    auto kept = service;
    state.reset();
    const int after = presenceSyncs;
    kept->clearAllSessions();
    EXPECT_EQ(presenceSyncs, after);
}

TEST_F(SupervisionStateTest, TheProjectionTellsSupervisionWhetherKeepAwakeIsOn) {
    rig.launch(100, "Editor", std::string("org.example.Editor.desktop"));
    auto state = make();
    keepAwake->status.active = true;
    state->projectPowerState();
    EXPECT_TRUE(state->workflowSupervisionService()->keepAwakeActive());
    keepAwake->status.active = false;
    state->projectPowerState();
    EXPECT_FALSE(state->workflowSupervisionService()->keepAwakeActive());
}

TEST_F(SupervisionStateTest, EveryReminderListIsAnnounced) {
    auto state = make();
    int announced = 0;
    state->observe([&](AgentState::Field f) {
        if (f == AgentState::Field::scheduledTasks) ++announced;
    });
    supervision::ScheduledTask task;
    task.taskId = "T1";
    const int before = presenceSyncs;
    state->setScheduledTasks({task});
    state->setScheduledTasks({task});
    EXPECT_EQ(announced, 2) << "an equal list is announced too";
    EXPECT_EQ(presenceSyncs, before + 2);
    EXPECT_EQ(state->scheduledTasks().size(), 1u);
}

}  // namespace
}  // namespace vantorel::state
