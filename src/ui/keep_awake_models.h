#pragma once
// The models of the keep-awake panel (its three views, option rows, notice and dim lines, the
// duration and dim-threshold menus) and of the reminder list with its one-second countdown. Both
// read the application state afresh on every read and announce one `changed` signal; the panel
// acts only through the state's power operations. Main thread only.

#include <QObject>
#include <QPointF>
#include <array>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/scheduler.h"
#include "power/keepawake/keep_awake_session.h"
#include "protocol/status_payloads.h"
#include "state/agent_state.h"
#include "supervision/scheduled_task_service.h"
#include "ui/shell_models.h"

namespace vantorel::core {
class Clock;
}

namespace vantorel::ui {

using SessionDuration = power::keepawake::KeepAwakeSession::SessionDuration;
using DimThreshold = state::AgentState::DimThreshold;

// ---- the panel's rules, kept apart from Qt so tables can test them ----

// "managed" while an agent's power intent holds the resource, else "active" while the owner's
// session runs, else "inactive".
QString keepAwakeViewName(bool powerManagedByAgent, bool caffeineActive);
// The one notice under the view: "caffeine.power_pending" wins over "caffeine.power_review"; "" for none.
std::string_view keepAwakeNoticeKey(bool powerTransitionPending, bool powerRecoveryRequired);
// The active view's dim line: "dimmed", "unavailable", "audio" or "" (first that holds).
QString dimLineKind(bool dimModeActive, const std::string& dimWhenIdleStatus, bool dimPausedByAudio);
// "Extend" adds the duration's minutes; indefinite adds an hour (it never makes a session endless).
std::int64_t extendMinutes(SessionDuration duration);
// The duration menu's fixed English titles ("1 hour", "Indefinite").
QString durationTitle(SessionDuration duration);
// What the dim menu shows: off while the option is off, else the stored threshold, 5 min for any
// other stored number.
DimThreshold shownDimThreshold(bool prefDimWhenIdle, std::int64_t storedSeconds);
// The five thresholds in menu order.
const std::array<DimThreshold, 5>& dimThresholdsInMenuOrder();
// The lid-closed hint: only while the administrator step is not done and the option is off.
bool showsAdminHint(bool adminStepDone, bool prefClamshell);

// The items' target of one opening of a menu: remembers the chosen item's position. A later
// choice would overwrite an earlier one; a menu delivers at most one.
class MenuSelectionDelegate final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    std::optional<int> selectedIndex() const { return selectedIndex_; }
    Q_INVOKABLE void itemSelected(int tag) { selectedIndex_ = tag; }
    // The position to write after the menu closed, or -1 (nothing chosen, or outside `count`).
    Q_INVOKABLE int chosen(int count) const {
        return selectedIndex_ && *selectedIndex_ >= 0 && *selectedIndex_ < count ? *selectedIndex_ : -1;
    }

private:
    std::optional<int> selectedIndex_;
};

// What the panel calls. The defaults bind to the application state; tests record instead.
struct KeepAwakeActions {
    std::function<void(std::int64_t minutes, bool clamshell, bool preventDisplaySleep)> start;
    std::function<void(std::int64_t minutes)> extend;
    std::function<void()> stop;
    std::function<void()> refreshRecovery;
    // The administrator step (blocking: run through the scheduler's background work).
    std::function<bool()> installSudoersEntry;
};

// A countdown's text, announced only when it reads differently (a reminder an hour or more away
// changes once a minute, not at every tick). A ticking text follows it by itself, so a tick runs
// no script.
class CountdownClock final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text NOTIFY textChanged)
public:
    using QObject::QObject;
    QString text() const { return text_; }
    void setText(const QString& text);

signals:
    void textChanged();

private:
    QString text_;
};

class KeepAwakeModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString view READ view NOTIFY changed)
    Q_PROPERTY(bool viewDisabled READ viewDisabled NOTIFY changed)
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    Q_PROPERTY(bool noticeIsWarning READ noticeIsWarning NOTIFY changed)
    Q_PROPERTY(QString countdown READ countdown NOTIFY countdownChanged)
    // `countdown` as a clock for a ticking text.
    Q_PROPERTY(QObject* countdownClock READ countdownClock CONSTANT)
    Q_PROPERTY(bool caffeineActive READ caffeineActive NOTIFY changed)
    Q_PROPERTY(QString dimLine READ dimLine NOTIFY changed)
    Q_PROPERTY(QString dimLineText READ dimLineText NOTIFY changed)
    Q_PROPERTY(bool hasAgentStatus READ hasAgentStatus NOTIFY changed)
    Q_PROPERTY(QString agentLidText READ agentLidText NOTIFY changed)
    Q_PROPERTY(QString agentDisplayText READ agentDisplayText NOTIFY changed)
    Q_PROPERTY(QString agentDimText READ agentDimText NOTIFY changed)
    Q_PROPERTY(bool isLaptop READ isLaptop NOTIFY changed)
    Q_PROPERTY(bool prefClamshell READ prefClamshell NOTIFY changed)
    Q_PROPERTY(bool prefPreventDisplaySleep READ prefPreventDisplaySleep NOTIFY changed)
    Q_PROPERTY(bool showsAdminHint READ adminHintShown NOTIFY changed)
    Q_PROPERTY(bool isRequestingAdmin READ isRequestingAdmin NOTIFY changed)
    Q_PROPERTY(bool optionRowsDisabled READ optionRowsDisabled NOTIFY changed)
    Q_PROPERTY(int durationIndex READ durationIndex NOTIFY changed)
    Q_PROPERTY(QString durationTitle READ currentDurationTitle NOTIFY changed)
    Q_PROPERTY(QStringList durationTitles READ durationTitles CONSTANT)
    Q_PROPERTY(int dimThresholdIndex READ dimThresholdIndex NOTIFY changed)
    Q_PROPERTY(QString dimThresholdTitle READ dimThresholdTitle NOTIFY changed)
    Q_PROPERTY(QStringList dimThresholdTitles READ dimThresholdTitles NOTIFY changed)
    Q_PROPERTY(bool showingPowerRecovery READ showingPowerRecovery NOTIFY changed)
    Q_PROPERTY(bool hasRecoveryController READ hasRecoveryController NOTIFY changed)
public:
    KeepAwakeModel(ShellServices& services, QObject* parent = nullptr);
    KeepAwakeModel(ShellServices& services, KeepAwakeActions actions, QObject* parent = nullptr);

    QString view() const;
    bool viewDisabled() const { return state().powerRecoveryInProgress(); }
    QString notice() const;
    bool noticeIsWarning() const;
    QString countdown() const { return QString::fromStdString(state().caffeineCountdownString()); }
    QObject* countdownClock() const { return countdownClock_; }
    bool caffeineActive() const { return state().caffeineActive(); }
    QString dimLine() const;
    QString dimLineText() const;
    // The agent's session status from the power controller (managed view); none without one.
    std::optional<protocol::KeepAwakeStatusResult> agentStatus() const;
    bool hasAgentStatus() const { return agentStatus().has_value(); }
    QString agentLidText() const;
    QString agentDisplayText() const;
    QString agentDimText() const;
    bool isLaptop() const { return state().isLaptop(); }
    bool prefClamshell() const { return state().prefClamshell(); }
    bool prefPreventDisplaySleep() const { return state().prefPreventDisplaySleep(); }
    bool adminHintShown() const { return showsAdminHint(state().hasAdminPermission(), state().prefClamshell()); }
    bool isRequestingAdmin() const { return isRequestingAdmin_; }
    // The active view's lid-closed and display rows wait out a pending power change.
    bool optionRowsDisabled() const { return view() == QLatin1String("active") && state().powerTransitionPending(); }
    SessionDuration selectedDuration() const { return selectedDuration_; }
    int durationIndex() const;
    QString currentDurationTitle() const { return durationTitle(selectedDuration_); }
    QStringList durationTitles() const;
    int dimThresholdIndex() const;
    QString dimThresholdTitle() const;
    QStringList dimThresholdTitles() const;
    bool showingPowerRecovery() const { return showingPowerRecovery_; }
    bool hasRecoveryController() const { return state().powerRecoveryController() != nullptr; }

    Q_INVOKABLE void stayAwake();
    Q_INVOKABLE void extend();
    Q_INVOKABLE void stop();
    // The menus' writes, by position in their lists; other positions change nothing.
    Q_INVOKABLE void chooseDuration(int index);
    Q_INVOKABLE void chooseDimThreshold(int index);
    // The lid-closed switch: on runs the administrator step when it is not done; off needs none.
    Q_INVOKABLE void setClamshell(bool on);
    Q_INVOKABLE void handleClamshellToggleOn();
    Q_INVOKABLE void setPreventDisplaySleep(bool on);
    // "Review sleep settings": a fresh review, then the sheet.
    Q_INVOKABLE void openRecovery();
    Q_INVOKABLE void recoveryDismissed();
    Q_INVOKABLE QObject* newMenuSelection() { return new MenuSelectionDelegate(); }

signals:
    void changed();
    void countdownChanged();

private:
    state::AgentState& state() const { return services_.state; }

    ShellServices& services_;
    KeepAwakeActions actions_;
    SessionDuration selectedDuration_ = SessionDuration::hour1;
    bool isRequestingAdmin_ = false;
    bool showingPowerRecovery_ = false;
    CountdownClock* countdownClock_;
    core::Liveness liveness_;
};

// ---- reminders ----

// The countdown of one reminder measured at `nowMillis`: "firing…" below one whole second,
// "%d:%02d" below an hour, else "%dh %02dm".
QString countdownString(const supervision::ScheduledTask& task, std::int64_t nowMillis);
QString countdownString(std::int64_t firesAtMillis, std::int64_t nowMillis);
// A supervised job's fire time relative to `nowMillis` in `language` ("in 5 minutes", "hace 3
// segundos"): seconds below a minute, minutes below an hour, hours below a day, else days.
QString relativeTimeString(std::int64_t firesAtMillis, std::int64_t nowMillis, const QString& language);
// The same text from one formatter kept per language: making one costs far more than formatting.
class RelativeTimeFormat;
// The cancel identifier of a supervised job: "supervised:" and its id as upper-case UUID text.
QString supervisedCancelId(const std::string& jobId);

class ScheduledTasksModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool visible READ isVisible NOTIFY changed)
    // Each {taskId, hint, appName, firesAt}, earliest first; announced only when a row differs,
    // so the rows are not rebuilt by the ticks. The countdown texts follow `now`.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY remindersChanged)
    // Each {cancelId, hint, firesAt} of the supervised jobs not cancelled, in the stored order;
    // announced like `rows`.
    Q_PROPERTY(QVariantList jobs READ jobs NOTIFY remindersChanged)
    Q_PROPERTY(double now READ now NOTIFY nowChanged)
    // The tick the job rows' texts are measured against: it moves on only when one of them would
    // read differently, so the rows are not re-evaluated on the ticks that change nothing.
    Q_PROPERTY(double jobsNow READ jobsNow NOTIFY jobsNowChanged)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool truncated READ truncated NOTIFY changed)
public:
    static constexpr std::chrono::milliseconds kTick{1000};

    // The scheduler's wall clock is read when the view is first shown and at every tick.
    explicit ScheduledTasksModel(ShellServices& services, QObject* parent = nullptr);
    ~ScheduledTasksModel() override;

    std::vector<supervision::ScheduledTask> activeTasks() const;
    bool isVisible() const;
    QVariantList rows() const { return rows_; }
    QVariantList jobs() const { return jobs_; }
    double now() const { return double(now_); }
    double jobsNow() const { return double(jobsNow_); }
    // The rows with their countdown texts at the last tick.
    QVariantList reminders() const;
    // The countdown of row `row` of `rows`, kept by the model (null past the last row).
    Q_INVOKABLE QObject* countdownOf(int row) const;
    // The job rows with their status line and relative time at the last tick.
    QVariantList jobRows() const;
    // "Ready for the external agent" from `firesAt` on, else "Scheduled for the external agent".
    Q_INVOKABLE QString jobStatusAt(double firesAt, double now) const;
    Q_INVOKABLE QString jobRelativeAt(double firesAt, double now) const;
    QString error() const;
    bool truncated() const;
    std::int64_t nowMillis() const { return now_; }

    // A row's cancel: a reminder's task identifier or a job's cancel identifier, through the
    // coordinator.
    Q_INVOKABLE void cancel(const QString& taskId);

signals:
    void changed();
    void remindersChanged();
    void nowChanged();
    void jobsNowChanged();

private:
    // What a job row shows, reduced to what decides its texts.
    struct JobReading {
        bool ready = false;
        int unit = 0;
        std::int64_t count = 0;
        bool operator==(const JobReading&) const = default;
    };

    void moveTo(std::int64_t now);
    void followCountdown();
    void countdownMoved();
    void reread();
    std::vector<JobReading> jobReadings(std::int64_t now) const;
    QVariantList freshRows() const;
    QVariantList freshJobs() const;
    void updateClocks();
    void setRows(QVariantList rows);

    ShellServices& services_;
    std::int64_t now_ = 0;
    std::int64_t jobsNow_ = 0;
    std::optional<std::int64_t> countdownMovedAt_;
    QVariantList rows_;
    // Each row's fire time, read once per change of the rows rather than at every tick.
    std::vector<std::int64_t> rowFiresAt_;
    QVariantList jobs_;
    std::vector<JobReading> jobReadings_;
    // One per row of `rows_` at least; never fewer, so a row's delegate never holds a dead one.
    std::vector<CountdownClock*> clocks_;
    // Armed only while no running keep-awake countdown ticks for the view.
    core::TimerHandle tickTimer_;
    bool ownTick_ = false;
    std::unique_ptr<RelativeTimeFormat> relativeFormat_;
    core::Liveness liveness_;
};

}  // namespace vantorel::ui
