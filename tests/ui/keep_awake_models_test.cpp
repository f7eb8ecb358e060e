// The keep-awake panel's and the reminder list's models on a real application state over power
// fakes, a recording shell port and virtual time: which view shows, the notice and dim lines, what
// each control calls, the option rows and their administrator step, the two menus, and the
// reminders' countdown ticking once a second.
#include <gtest/gtest.h>

#include "core/log.h"
#include "core/scheduler.h"
#include "core/user_defaults.h"
#include "i18n/i18n.h"
#include "state/agent_state.h"
#include "state/power_fakes.h"
#include "support/temp_home.h"
#include "ui/fake_shell_port.h"
#include "ui/keep_awake_models.h"

namespace vantorel::ui {
namespace {

using state::AgentState;
using namespace std::chrono_literals;

// The cloud controller with the status of an agent's session.
class StatusController final : public state::PowerController {
public:
    bool hasSession() const override { return session; }
    bool humanHandoffPending() const override { return false; }
    std::string beginHumanHandoff(const std::string& token, bool) override { return token; }
    bool isCurrentHumanHandoff(const std::string&) const override { return false; }
    QCoro::Task<bool> awaitCleanup() override { co_return true; }
    void finishHumanHandoff(const std::string&) override {}
    std::optional<protocol::KeepAwakeStatusResult> getStatus() const override { return status; }
    std::optional<std::string> dimStatus() const override { return dim; }
    bool audioPlaying() const override { return false; }
    void setOnStateChange(std::function<void()>) override {}

    bool session = false;
    std::optional<protocol::KeepAwakeStatusResult> status;
    std::optional<std::string> dim;
};

struct Panel : ::testing::Test {
    std::unique_ptr<AgentState> make(bool isLaptop) {
        AgentState::PowerServices power;
        power.scheduler = &scheduler;
        power.keepAwake = keepAwake;
        power.controller = controller;
        power.recovery = recovery;
        auto made = std::make_unique<AgentState>(AgentState::Dependencies{
            config::Config::fromMap({}), "dev-1", "Host", {}, &defaults, {}, [this] { return ruleExists; }, isLaptop,
            std::move(power)});
        return made;
    }
    explicit Panel(bool isLaptop = true) : state(make(isLaptop)) {
        bridge = std::make_unique<StateBridge>(*state, port);
        services = std::make_unique<ShellServices>(
            ShellServices{*state, port, notices, scheduler, NamedImages(QString()), bridge.get()});
        i18n::I18n::shared().setCurrentLanguage(QStringLiteral("en"));
    }
    ~Panel() override { i18n::I18n::shared().setCurrentLanguage(QStringLiteral("en")); }

    // A model whose calls are recorded; the administrator step answers `installs`.
    std::unique_ptr<KeepAwakeModel> model() {
        KeepAwakeActions actions;
        actions.start = [this](std::int64_t m, bool c, bool p) {
            calls.push_back("start:" + std::to_string(m) + ":" + (c ? "1" : "0") + (p ? "1" : "0"));
        };
        actions.extend = [this](std::int64_t m) { calls.push_back("extend:" + std::to_string(m)); };
        actions.stop = [this] { calls.push_back("stop"); };
        actions.refreshRecovery = [this] { calls.push_back("refresh"); };
        actions.installSudoersEntry = [this] {
            ++installs;
            return installAnswer;
        };
        return std::make_unique<KeepAwakeModel>(*services, std::move(actions));
    }

    core::LogCapture logs;
    vantorel::testing::TempDir folder;
    core::UserDefaults defaults{folder.path() / "defaults.json"};
    core::ManualClock clock;
    core::ManualScheduler scheduler{clock};
    std::shared_ptr<state::fakes::FakeKeepAwake> keepAwake = std::make_shared<state::fakes::FakeKeepAwake>();
    std::shared_ptr<StatusController> controller = std::make_shared<StatusController>();
    std::shared_ptr<state::fakes::FakeRecovery> recovery = std::make_shared<state::fakes::FakeRecovery>();
    bool ruleExists = false;
    bool installAnswer = true;
    int installs = 0;
    std::vector<std::string> calls;
    testing::FakeShellPort port;
    ShellNotices notices;
    std::unique_ptr<AgentState> state;
    std::unique_ptr<StateBridge> bridge;
    std::unique_ptr<ShellServices> services;
};

TEST(PanelRules, ViewNoticeDimLineAndAmounts) {
    EXPECT_EQ(keepAwakeViewName(true, true), "managed");
    EXPECT_EQ(keepAwakeViewName(true, false), "managed");
    EXPECT_EQ(keepAwakeViewName(false, true), "active");
    EXPECT_EQ(keepAwakeViewName(false, false), "inactive");

    EXPECT_EQ(keepAwakeNoticeKey(true, true), "caffeine.power_pending");
    EXPECT_EQ(keepAwakeNoticeKey(false, true), "caffeine.power_review");
    EXPECT_EQ(keepAwakeNoticeKey(false, false), "");

    struct Dim {
        bool dimmed;
        const char* status;
        bool audio;
        const char* kind;
    };
    for (const auto& c : std::vector<Dim>{{true, "unavailable", true, "dimmed"},
                                          {true, "active", false, "dimmed"},
                                          {false, "unavailable", true, "unavailable"},
                                          {false, "paused_audio", true, "audio"},
                                          {false, "waiting_for_idle", false, ""}})
        EXPECT_EQ(dimLineKind(c.dimmed, c.status, c.audio).toStdString(), c.kind) << c.status;

    using D = SessionDuration;
    const std::pair<D, std::int64_t> amounts[] = {{D::minutes5, 5},  {D::minutes10, 10}, {D::minutes15, 15},
                                                  {D::minutes30, 30}, {D::hour1, 60},     {D::hours2, 120},
                                                  {D::hours4, 240},  {D::hours8, 480},   {D::indefinite, 60}};
    for (const auto& [duration, minutes] : amounts) EXPECT_EQ(extendMinutes(duration), minutes);

    struct Shown {
        bool on;
        std::int64_t stored;
        DimThreshold shown;
    };
    for (const auto& c : std::vector<Shown>{{false, 60, DimThreshold::off},
                                            {true, 30, DimThreshold::sec30},
                                            {true, 60, DimThreshold::min1},
                                            {true, 180, DimThreshold::min3},
                                            {true, 300, DimThreshold::min5},
                                            {true, 120, DimThreshold::min5},
                                            {true, 0, DimThreshold::off}})
        EXPECT_EQ(shownDimThreshold(c.on, c.stored), c.shown) << c.on << " " << c.stored;

    EXPECT_TRUE(showsAdminHint(false, false));
    EXPECT_FALSE(showsAdminHint(false, true));  // set elsewhere: no hint
    EXPECT_FALSE(showsAdminHint(true, false));

    EXPECT_EQ(AgentState::countdownText(true, false, 0), "\u221E");
    EXPECT_EQ(AgentState::countdownText(true, true, 59 * 60 + 5), "59:05");
    EXPECT_EQ(AgentState::countdownText(true, true, 3723), "1:02:03");
}

TEST_F(Panel, TheViewFollowsThePublishedStateAndEachControlCallsOneOperation) {
    auto panel = model();
    int changes = 0;
    QObject::connect(panel.get(), &KeepAwakeModel::changed, [&] { ++changes; });
    EXPECT_EQ(panel->view(), "inactive");
    EXPECT_EQ(panel->currentDurationTitle(), "1 hour");
    // Fresh: one hour, the stored options (lid off, display on).
    panel->stayAwake();
    EXPECT_EQ(calls, std::vector<std::string>{"start:60:01"});
    // A press changes nothing by itself; the extend and stop of other views do nothing here.
    EXPECT_EQ(panel->view(), "inactive");
    panel->extend();
    EXPECT_EQ(calls.size(), 1u);

    keepAwake->status.active = true;
    state->projectPowerState();
    EXPECT_EQ(panel->view(), "active");
    EXPECT_EQ(panel->countdown(), "\u221E");
    EXPECT_GT(changes, 0);
    panel->chooseDuration(8);  // "Indefinite"
    EXPECT_EQ(panel->currentDurationTitle(), "Indefinite");
    panel->extend();
    panel->chooseDuration(2);
    panel->extend();
    panel->chooseDuration(42);  // outside the list: nothing
    EXPECT_EQ(panel->currentDurationTitle(), "15 min");
    panel->stop();
    EXPECT_EQ(calls, (std::vector<std::string>{"start:60:01", "extend:60", "extend:15", "stop"}));

    // A pending transition disables the active view's lid and display rows only.
    keepAwake->status.powerTransitionPending = true;
    state->projectPowerState();
    EXPECT_TRUE(panel->optionRowsDisabled());
    EXPECT_EQ(panel->notice(), "Applying sleep settings…");
    keepAwake->status.active = false;
    state->projectPowerState();
    EXPECT_FALSE(panel->optionRowsDisabled()) << "the inactive view keeps its rows";

    // Managed wins over active; without dimWhenIdleEnabled the dim line reads Off.
    keepAwake->status.active = true;
    keepAwake->status.powerTransitionPending = false;
    controller->session = true;
    controller->status = protocol::KeepAwakeStatusResult{};
    controller->status->clamshellRequested = true;
    controller->status->preventDisplaySleep = false;
    state->projectPowerState();
    EXPECT_EQ(panel->view(), "managed");
    EXPECT_TRUE(panel->hasAgentStatus());
    EXPECT_EQ(panel->agentLidText(), "Lid closed: On");
    EXPECT_EQ(panel->agentDisplayText(), "Keep display on: Off");
    EXPECT_EQ(panel->agentDimText(), "Dim when idle: Off");
    controller->status->dimWhenIdleEnabled = true;
    EXPECT_EQ(panel->agentDimText(), "Dim when idle: On");
    controller->status.reset();
    EXPECT_FALSE(panel->hasAgentStatus());
    panel->stop();
    EXPECT_EQ(calls.back(), "stop");
}

TEST_F(Panel, RecoveryDisablesTheViewButNotTheReview) {
    auto panel = model();
    recovery->review = true;
    state->projectPowerState();
    EXPECT_EQ(panel->notice(), "Sleep settings need review on this computer.");
    EXPECT_TRUE(panel->noticeIsWarning());

    recovery->busy = true;
    state->projectPowerState();
    EXPECT_TRUE(panel->viewDisabled());
    // Pending wins over review.
    EXPECT_EQ(panel->notice(), "Applying sleep settings…");
    panel->stayAwake();
    panel->chooseDuration(0);
    panel->chooseDimThreshold(1);
    panel->setClamshell(true);
    panel->setPreventDisplaySleep(false);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(panel->currentDurationTitle(), "1 hour");
    EXPECT_FALSE(state->prefDimWhenIdle());
    EXPECT_TRUE(state->prefPreventDisplaySleep());
    EXPECT_EQ(installs, 0);

    panel->openRecovery();
    EXPECT_EQ(calls, std::vector<std::string>{"refresh"});
    EXPECT_TRUE(panel->showingPowerRecovery());
    panel->recoveryDismissed();
    EXPECT_FALSE(panel->showingPowerRecovery());
}

TEST_F(Panel, TheLidRowAsksForAdministratorRightsOnlyWhenTheStepIsNotDone) {
    struct Case {
        bool ruleExists;
        bool answer;
        bool requests;
        bool result;
    };
    const Case cases[] = {{true, false, false, true}, {false, true, true, true}, {false, false, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.ruleExists) + std::to_string(c.answer));
        ruleExists = c.ruleExists;
        installAnswer = c.answer;
        installs = 0;
        state->setPrefClamshell(false);
        auto panel = model();
        EXPECT_TRUE(panel->isLaptop());
        EXPECT_EQ(panel->adminHintShown(), !c.ruleExists);
        panel->setClamshell(true);
        EXPECT_EQ(panel->isRequestingAdmin(), c.requests);
        if (c.requests) {
            // The switch keeps showing off meanwhile, and a second turn is ignored.
            EXPECT_FALSE(state->prefClamshell());
            panel->setClamshell(true);
        }
        scheduler.runPending();
        EXPECT_FALSE(panel->isRequestingAdmin());
        EXPECT_EQ(installs, c.requests ? 1 : 0);
        EXPECT_EQ(state->prefClamshell(), c.result);
        // Once on, no hint; refused, the hint stays.
        EXPECT_EQ(panel->adminHintShown(), !c.ruleExists && !c.result);
        panel->setClamshell(false);
        EXPECT_FALSE(state->prefClamshell());
    }
    auto panel = model();
    panel->setPreventDisplaySleep(false);
    EXPECT_FALSE(state->prefPreventDisplaySleep());
}

TEST_F(Panel, AnAnswerAfterThePanelWentChangesNothing) {
    auto panel = model();
    panel->setClamshell(true);
    panel.reset();
    scheduler.runPending();
    EXPECT_EQ(installs, 1);
    EXPECT_FALSE(state->prefClamshell());
}

struct Desktop : Panel {
    Desktop() : Panel(false) {}
};

TEST_F(Desktop, NoBatteryNoLidRow) { EXPECT_FALSE(model()->isLaptop()); }

TEST_F(Panel, MenusListTheirValuesAndWriteOnlyAChoice) {
    auto panel = model();
    EXPECT_EQ(panel->durationTitles(), (QStringList{"5 min", "10 min", "15 min", "30 min", "1 hour", "2 hours",
                                                    "4 hours", "8 hours", "Indefinite"}));
    EXPECT_EQ(panel->durationIndex(), 4);
    i18n::I18n::shared().setCurrentLanguage(QStringLiteral("es"));
    EXPECT_EQ(panel->dimThresholdTitles(), (QStringList{"Desactivado", "30 seg", "1 min", "3 min", "5 min"}));
    EXPECT_EQ(panel->durationTitles().back(), "Indefinite");

    // Stored 120 while on: "5 min"; "Off" keeps 120 stored.
    state->setPrefDimIdleThreshold(120);
    state->setPrefDimWhenIdle(true);
    EXPECT_EQ(panel->dimThresholdIndex(), 4);
    EXPECT_EQ(panel->dimThresholdTitle(), "5 min");
    panel->chooseDimThreshold(0);
    EXPECT_FALSE(state->prefDimWhenIdle());
    EXPECT_EQ(state->prefDimIdleThreshold(), 120);
    EXPECT_EQ(panel->dimThresholdTitle(), "Desactivado");
    panel->chooseDimThreshold(2);
    EXPECT_TRUE(state->prefDimWhenIdle());
    EXPECT_EQ(state->prefDimIdleThreshold(), 60);
    panel->chooseDimThreshold(5);
    EXPECT_EQ(state->prefDimIdleThreshold(), 60);

    // One opening's selection: nothing chosen, outside the list, the last choice.
    MenuSelectionDelegate selection;
    EXPECT_EQ(selection.chosen(5), -1);
    selection.itemSelected(7);
    EXPECT_EQ(selection.chosen(5), -1);
    selection.itemSelected(3);
    EXPECT_EQ(selection.chosen(5), 3);
}

// ---- reminders ----

supervision::ScheduledTask reminder(std::string id, std::int64_t firesAt, std::optional<std::string> app = {},
                                    supervision::TaskStatus status = supervision::TaskStatus::scheduled) {
    supervision::ScheduledTask task;
    task.taskId = std::move(id);
    task.firesAt = firesAt;
    task.hint = "Check the build";
    task.appName = std::move(app);
    task.status = status;
    return task;
}

TEST(ReminderCountdown, MinutesBelowAnHourHoursFromItFiringBelowOneSecond) {
    const std::int64_t now = 1'780'000'000'000;
    const std::pair<std::int64_t, const char*> cases[] = {
        {65'000, "1:05"},  {59'000, "0:59"},     {600'000, "10:00"},     {599'999, "9:59"},     {3'599'000, "59:59"},   {3'600'000, "1h 00m"}, {3'725'000, "1h 02m"},
        {1'000, "0:01"},   {999, "firing…"},     {400, "firing…"},       {0, "firing…"},       {-5'000, "firing…"},
        {-400, "firing…"}, {36'000'000, "10h 00m"},
    };
    for (const auto& [left, shown] : cases)
        EXPECT_EQ(countdownString(reminder("A", now + left), now).toStdString(), shown) << left;
    i18n::I18n::shared().setCurrentLanguage(QStringLiteral("es"));
    EXPECT_EQ(countdownString(reminder("A", now), now), "ejecutando…");
    i18n::I18n::shared().setCurrentLanguage(QStringLiteral("en"));
}

TEST_F(Panel, RemindersTickOnceASecondAndCancelByTheirId) {
    ScheduledTasksModel tasks(*services);
    EXPECT_FALSE(tasks.isVisible());
    const auto now = clock.wallMillis();
    state->setScheduledTasks({reminder("B", now + 65'500, "Terminal"),
                              reminder("C", now + 1'000, std::nullopt, supervision::TaskStatus::cancelled)});
    EXPECT_TRUE(tasks.isVisible());
    auto rows = tasks.reminders();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].toMap()["countdown"].toString(), "1:05");
    EXPECT_EQ(rows[0].toMap()["appName"].toString(), "Terminal");

    // Measured against the last tick: a reminder made between ticks reads its full time.
    scheduler.advance(500ms);
    state->setScheduledTasks({reminder("B", now + 65'500), reminder("D", clock.wallMillis() + 3'600'000, "")});
    rows = tasks.reminders();
    EXPECT_EQ(rows[0].toMap()["countdown"].toString(), "1:05");
    EXPECT_EQ(rows[1].toMap()["countdown"].toString(), "1h 00m");
    EXPECT_EQ(rows[1].toMap()["appName"].toString(), "");
    scheduler.advance(1000ms);
    rows = tasks.reminders();
    EXPECT_EQ(rows[0].toMap()["countdown"].toString(), "1:04");
    EXPECT_EQ(rows[1].toMap()["countdown"].toString(), "59:59");
    scheduler.advance(70s);
    EXPECT_EQ(tasks.reminders()[0].toMap()["countdown"].toString(), "firing…");

    tasks.cancel(QStringLiteral("B"));
    EXPECT_EQ(port.calls, std::vector<std::string>{"cancel:B"});
    state->setScheduledTasks({});
    EXPECT_FALSE(tasks.isVisible());
}

TEST(JobRelativeTime, LargestWholeUnitInTheCurrentLanguage) {
    const std::int64_t now = 1'780'000'000'000;
    struct Case {
        std::int64_t offset;
        const char* language;
        const char* shown;
    };
    const Case cases[] = {
        {5'000, "en", "in 5 seconds"},        {-5'900, "en", "5 seconds ago"},     {125'000, "en", "in 2 minutes"},
        {-3'600'000, "en", "1 hour ago"},     {3 * 86'400'000, "en", "in 3 days"}, {125'000, "es", "dentro de 2 minutos"},
        {-7'200'000, "es", "hace 2 horas"},   {400, "en", "now"},
        {-900, "es", "ahora"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relativeTimeString(now + c.offset, now, QString::fromLatin1(c.language)).toStdString(), c.shown)
            << c.offset << " " << c.language;
}

authority::NativeSupervisedJobRecord job(std::string id, std::int64_t firesAt,
                                         authority::NativeSupervisedJobRecord::Status status =
                                             authority::NativeSupervisedJobRecord::Status::scheduled) {
    authority::NativeSupervisedJobRecord record;
    record.id = std::move(id);
    record.hint = "<b>Run the tests</b>";
    record.firesAt = firesAt;
    record.status = status;
    return record;
}

TEST_F(Panel, SupervisedJobsShowStatusErrorAndNoteAndCancelByTheirUpperCaseId) {
    using Status = authority::NativeSupervisedJobRecord::Status;
    ScheduledTasksModel tasks(*services);
    int rowChanges = 0;
    QObject::connect(&tasks, &ScheduledTasksModel::remindersChanged, [&] { ++rowChanges; });
    // The note alone shows nothing.
    state->setSupervisedJobsTruncated(true);
    EXPECT_TRUE(tasks.truncated());
    EXPECT_FALSE(tasks.isVisible());
    // A cancelled job never gets a row.
    state->setSupervisedJobs({job("1b4e28ba-2fa1-11d2-883f-0016d3cca427", clock.wallMillis() + 1'500, Status::cancelled)});
    EXPECT_FALSE(tasks.isVisible());
    EXPECT_EQ(rowChanges, 0);

    state->setSupervisedJobs({job("1b4e28ba-2fa1-11d2-883f-0016d3cca427", clock.wallMillis() + 1'500),
                              job("00000000-0000-4000-8000-00000000000a", clock.wallMillis() + 600'000, Status::cancelled)});
    EXPECT_TRUE(tasks.isVisible());
    EXPECT_EQ(rowChanges, 1);
    auto rows = tasks.jobRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].toMap()["hint"].toString(), "<b>Run the tests</b>");
    EXPECT_EQ(rows[0].toMap()["status"].toString(), "Scheduled for the external agent");
    EXPECT_EQ(rows[0].toMap()["relative"].toString(), "in 1 second");
    // Due between ticks: still "scheduled" until the next tick measures it.
    scheduler.advance(1000ms);
    scheduler.advance(600ms);
    EXPECT_EQ(tasks.jobRows()[0].toMap()["status"].toString(), "Scheduled for the external agent");
    scheduler.advance(400ms);
    EXPECT_EQ(tasks.jobRows()[0].toMap()["status"].toString(), "Ready for the external agent");
    i18n::I18n::shared().setCurrentLanguage(QStringLiteral("es"));
    EXPECT_EQ(tasks.jobRows()[0].toMap()["status"].toString(), "Lista para el agente externo");
    EXPECT_EQ(tasks.jobRows()[0].toMap()["relative"].toString(), "ahora");
    i18n::I18n::shared().setCurrentLanguage(QStringLiteral("en"));

    tasks.cancel(tasks.jobs()[0].toMap()["cancelId"].toString());
    EXPECT_EQ(port.calls, std::vector<std::string>{"cancel:supervised:1B4E28BA-2FA1-11D2-883F-0016D3CCA427"});

    // The error alone shows the view with its line.
    state->setSupervisedJobs({});
    EXPECT_FALSE(tasks.isVisible());
    state->setSupervisedJobsError(std::string("Scheduled tasks are unavailable. Reconnect to check them."));
    EXPECT_TRUE(tasks.isVisible());
    EXPECT_EQ(tasks.error(), "Scheduled tasks are unavailable. Reconnect to check them.");
    EXPECT_TRUE(tasks.jobs().isEmpty());
}

// A row's countdown is announced only when its text reads differently: every second below an
// hour, once a minute from an hour on; the clocks stay with the rows' places when the list changes.
TEST_F(Panel, ARowsCountdownMovesOnOnlyWhenItsTextChanges) {
    ScheduledTasksModel tasks(*services);
    const auto now = clock.wallMillis();
    state->setScheduledTasks({reminder("B", now + 65'500), reminder("D", now + 3'725'500)});
    auto* soon = qobject_cast<CountdownClock*>(tasks.countdownOf(0));
    auto* later = qobject_cast<CountdownClock*>(tasks.countdownOf(1));
    ASSERT_TRUE(soon && later);
    EXPECT_EQ(tasks.countdownOf(2), nullptr);
    EXPECT_EQ(soon->text(), "1:05");
    EXPECT_EQ(later->text(), "1h 02m");
    int soonMoves = 0, laterMoves = 0;
    QObject::connect(soon, &CountdownClock::textChanged, [&] { ++soonMoves; });
    QObject::connect(later, &CountdownClock::textChanged, [&] { ++laterMoves; });
    scheduler.advance(10s);
    EXPECT_EQ(soonMoves, 10);
    EXPECT_EQ(laterMoves, 1);
    EXPECT_EQ(soon->text(), "0:55");
    EXPECT_EQ(later->text(), "1h 01m");

    state->setScheduledTasks({reminder("D", now + 3'725'500)});
    EXPECT_EQ(tasks.countdownOf(0), soon);
    EXPECT_EQ(soon->text(), "1h 01m");
    EXPECT_EQ(tasks.countdownOf(1), nullptr);
}

// A job row's texts are looked at again only on the ticks where one of them reads differently.
TEST_F(Panel, JobRowsMoveOnOnlyWhenTheirTextsChange) {
    ScheduledTasksModel tasks(*services);
    state->setSupervisedJobs({job("1b4e28ba-2fa1-11d2-883f-0016d3cca427", clock.wallMillis() + 125'500)});
    int moves = 0;
    QObject::connect(&tasks, &ScheduledTasksModel::jobsNowChanged, [&] { ++moves; });
    scheduler.advance(5s);
    EXPECT_EQ(moves, 0);
    EXPECT_EQ(tasks.jobRows()[0].toMap()["relative"].toString(), "in 2 minutes");
    scheduler.advance(1s);
    EXPECT_EQ(moves, 1);
    EXPECT_EQ(tasks.jobRows()[0].toMap()["relative"].toString(), "in 1 minute");
    EXPECT_EQ(tasks.jobsNow(), tasks.now());
    scheduler.advance(10s);
    EXPECT_EQ(moves, 1);
}

TEST_F(Panel, RunningKeepAwakeCountdownIsTheViewsOnlyTick) {
    ScheduledTasksModel tasks(*services);
    int ticks = 0;
    QObject::connect(&tasks, &ScheduledTasksModel::nowChanged, [&] { ++ticks; });
    // A countdown out of step with the view's own timer.
    scheduler.advance(300ms);
    keepAwake->status.active = true;
    keepAwake->status.expiresAt = "2026-05-28T21:26:40Z";
    state->projectPowerState();
    ASSERT_TRUE(state->caffeineCountdownRunning());
    ticks = 0;
    scheduler.advance(10s);
    EXPECT_EQ(ticks, 10);
    EXPECT_EQ(tasks.nowMillis(), clock.wallMillis());

    // Stopped: the own timer takes over half a tick after the countdown's last change, then once a second.
    keepAwake->status.active = false;
    state->projectPowerState();
    ASSERT_FALSE(state->caffeineCountdownRunning());
    ticks = 0;
    scheduler.advance(10s);
    EXPECT_EQ(ticks, 9);
}

}  // namespace
}  // namespace vantorel::ui
