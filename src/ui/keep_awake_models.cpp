#include "ui/keep_awake_models.h"

#include <QQmlEngine>
#include <QUuid>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>
#include <cmath>
#include <memory>

#include "core/clock.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "i18n/i18n.h"
#include "state/power_ports.h"
#include "ui/shell_port.h"

namespace vantorel::ui {

namespace {

QString text(std::string_view key) { return i18n::I18n::shared().t(key); }

QString onOff(bool on) { return text(on ? "caffeine.agent_on" : "caffeine.agent_off"); }

}  // namespace

QString keepAwakeViewName(bool powerManagedByAgent, bool caffeineActive) {
    if (powerManagedByAgent) return QStringLiteral("managed");
    return caffeineActive ? QStringLiteral("active") : QStringLiteral("inactive");
}

std::string_view keepAwakeNoticeKey(bool powerTransitionPending, bool powerRecoveryRequired) {
    if (powerTransitionPending) return "caffeine.power_pending";
    if (powerRecoveryRequired) return "caffeine.power_review";
    return "";
}

QString dimLineKind(bool dimModeActive, const std::string& dimWhenIdleStatus, bool dimPausedByAudio) {
    if (dimModeActive) return QStringLiteral("dimmed");
    if (dimWhenIdleStatus == "unavailable") return QStringLiteral("unavailable");
    if (dimPausedByAudio) return QStringLiteral("audio");
    return {};
}

std::int64_t extendMinutes(SessionDuration duration) {
    const auto minutes = static_cast<std::int64_t>(duration);
    return minutes == 0 ? 60 : minutes;
}

QString durationTitle(SessionDuration duration) {
    return QString::fromUtf8(power::keepawake::KeepAwakeSession::labelOf(duration));
}

DimThreshold shownDimThreshold(bool prefDimWhenIdle, std::int64_t storedSeconds) {
    if (!prefDimWhenIdle) return DimThreshold::off;
    return state::AgentState::dimThresholdFromRaw(storedSeconds).value_or(DimThreshold::min5);
}

const std::array<DimThreshold, 5>& dimThresholdsInMenuOrder() {
    static const std::array<DimThreshold, 5> order{DimThreshold::off, DimThreshold::sec30, DimThreshold::min1,
                                                   DimThreshold::min3, DimThreshold::min5};
    return order;
}

bool showsAdminHint(bool adminStepDone, bool prefClamshell) { return !adminStepDone && !prefClamshell; }

// ---- KeepAwakeModel ----

KeepAwakeModel::KeepAwakeModel(ShellServices& services, QObject* parent)
    : KeepAwakeModel(services, KeepAwakeActions{}, parent) {}

KeepAwakeModel::KeepAwakeModel(ShellServices& services, KeepAwakeActions actions, QObject* parent)
    : QObject(parent), services_(services), actions_(std::move(actions)), countdownClock_(new CountdownClock(this)) {
    auto& s = services_.state;
    if (!actions_.start)
        actions_.start = [&s](std::int64_t minutes, bool clamshell, bool display) {
            s.startCaffeineSession(minutes, clamshell, display);
        };
    if (!actions_.extend) actions_.extend = [&s](std::int64_t minutes) { s.extendCaffeineSession(minutes); };
    if (!actions_.stop) actions_.stop = [&s] { s.stopCaffeineSession(); };
    if (!actions_.refreshRecovery) actions_.refreshRecovery = [&s] { s.refreshPowerRecovery(); };
    if (!actions_.installSudoersEntry) {
        auto& port = services_.port;
        actions_.installSudoersEntry = [&port] { return port.installSudoersEntry(); };
    }
    if (services_.bridge) {
        connect(services_.bridge, &StateBridge::changed, this, &KeepAwakeModel::changed);
        connect(services_.bridge, &StateBridge::changed, this, &KeepAwakeModel::countdownChanged);
        connect(services_.bridge, &StateBridge::countdownChanged, this, &KeepAwakeModel::countdownChanged);
    }
    QQmlEngine::setObjectOwnership(countdownClock_, QQmlEngine::CppOwnership);
    connect(this, &KeepAwakeModel::countdownChanged, countdownClock_,
            [this] { countdownClock_->setText(countdown()); });
    countdownClock_->setText(countdown());
}

QString KeepAwakeModel::view() const {
    return keepAwakeViewName(state().powerManagedByAgent(), state().caffeineActive());
}

QString KeepAwakeModel::notice() const {
    const auto key = keepAwakeNoticeKey(state().powerTransitionPending(), state().powerRecoveryRequired());
    return key.empty() ? QString() : text(key);
}

bool KeepAwakeModel::noticeIsWarning() const {
    return keepAwakeNoticeKey(state().powerTransitionPending(), state().powerRecoveryRequired()) ==
           "caffeine.power_review";
}

QString KeepAwakeModel::dimLine() const {
    return dimLineKind(state().dimModeActive(), state().dimWhenIdleStatus(), state().dimPausedByAudio());
}

QString KeepAwakeModel::dimLineText() const {
    const QString kind = dimLine();
    if (kind == QLatin1String("dimmed")) return text("caffeine.dim_active");
    if (kind == QLatin1String("unavailable")) return text("caffeine.dim_unavailable");
    if (kind == QLatin1String("audio")) return text("caffeine.dim_paused_audio");
    return {};
}

std::optional<protocol::KeepAwakeStatusResult> KeepAwakeModel::agentStatus() const {
    const auto& controller = state().nativePowerController();
    if (!controller) return std::nullopt;
    return controller->getStatus();
}

QString KeepAwakeModel::agentLidText() const {
    const auto status = agentStatus();
    return i18n::I18n::shared().t("caffeine.agent_lid", onOff(status && status->clamshellRequested));
}

QString KeepAwakeModel::agentDisplayText() const {
    // The status reports the display setting of the session the controller applies.
    const auto status = agentStatus();
    return i18n::I18n::shared().t("caffeine.agent_display", onOff(status && status->preventDisplaySleep));
}

QString KeepAwakeModel::agentDimText() const {
    const auto status = agentStatus();
    return i18n::I18n::shared().t("caffeine.agent_dim", onOff(status && status->dimWhenIdleEnabled.value_or(false)));
}

int KeepAwakeModel::durationIndex() const {
    const auto& all = power::keepawake::KeepAwakeSession::allDurations();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] == selectedDuration_) return static_cast<int>(i);
    return -1;
}

QStringList KeepAwakeModel::durationTitles() const {
    QStringList titles;
    for (const auto duration : power::keepawake::KeepAwakeSession::allDurations()) titles << durationTitle(duration);
    return titles;
}

int KeepAwakeModel::dimThresholdIndex() const {
    const auto shown = shownDimThreshold(state().prefDimWhenIdle(), state().prefDimIdleThreshold());
    const auto& order = dimThresholdsInMenuOrder();
    for (std::size_t i = 0; i < order.size(); ++i)
        if (order[i] == shown) return static_cast<int>(i);
    return 0;
}

QString KeepAwakeModel::dimThresholdTitle() const {
    return QString::fromStdString(
        state::AgentState::label(shownDimThreshold(state().prefDimWhenIdle(), state().prefDimIdleThreshold())));
}

QStringList KeepAwakeModel::dimThresholdTitles() const {
    QStringList titles;
    for (const auto threshold : dimThresholdsInMenuOrder())
        titles << QString::fromStdString(state::AgentState::label(threshold));
    return titles;
}

void KeepAwakeModel::stayAwake() {
    if (viewDisabled() || view() != QLatin1String("inactive")) return;
    actions_.start(static_cast<std::int64_t>(selectedDuration_), state().prefClamshell(),
                   state().prefPreventDisplaySleep());
}

void KeepAwakeModel::extend() {
    if (viewDisabled() || view() != QLatin1String("active")) return;
    actions_.extend(extendMinutes(selectedDuration_));
}

void KeepAwakeModel::stop() {
    if (viewDisabled() || view() == QLatin1String("inactive")) return;
    actions_.stop();
}

void KeepAwakeModel::chooseDuration(int index) {
    const auto& all = power::keepawake::KeepAwakeSession::allDurations();
    if (viewDisabled() || index < 0 || index >= static_cast<int>(all.size())) return;
    selectedDuration_ = all[static_cast<std::size_t>(index)];
    emit changed();
}

void KeepAwakeModel::chooseDimThreshold(int index) {
    const auto& order = dimThresholdsInMenuOrder();
    if (viewDisabled() || index < 0 || index >= static_cast<int>(order.size())) return;
    state().setCurrentDimThreshold(order[static_cast<std::size_t>(index)]);
}

void KeepAwakeModel::setClamshell(bool on) {
    if (viewDisabled()) return;
    if (on)
        handleClamshellToggleOn();
    else
        state().setPrefClamshell(false);
}

void KeepAwakeModel::handleClamshellToggleOn() {
    if (isRequestingAdmin_) return;
    if (state().hasAdminPermission()) {
        state().setPrefClamshell(true);
        return;
    }
    isRequestingAdmin_ = true;
    emit changed();
    // The prompt blocks until the owner answers: only the background work waits for it. The
    // switch keeps showing off until the answer arrives.
    auto result = std::make_shared<bool>(false);
    auto& s = services_.state;
    services_.scheduler.runInBackground(
        [result, rule = [&s] { return s.hasAdminPermission(); }, install = actions_.installSudoersEntry] {
            *result = rule() || (install && install());
        },
        [this, alive = liveness_.token(), result] {
            if (!alive) return;
            isRequestingAdmin_ = false;
            emit changed();
            if (!*result) core::log("UI", "Lid-closed mode stays off: the administrator step was not completed");
            state().setPrefClamshell(*result);
        });
}

void KeepAwakeModel::setPreventDisplaySleep(bool on) {
    if (viewDisabled()) return;
    state().setPrefPreventDisplaySleep(on);
}

void KeepAwakeModel::openRecovery() {
    actions_.refreshRecovery();
    showingPowerRecovery_ = true;
    emit changed();
}

void KeepAwakeModel::recoveryDismissed() {
    if (!showingPowerRecovery_) return;
    showingPowerRecovery_ = false;
    emit changed();
}


// ---- reminders ----

QString countdownString(const supervision::ScheduledTask& task, std::int64_t nowMillis) {
    return countdownString(task.firesAt, nowMillis);
}

QString countdownString(std::int64_t firesAtMillis, std::int64_t nowMillis) {
    // Whole seconds, the fraction dropped toward zero.
    const std::int64_t s = (firesAtMillis - nowMillis) / 1000;
    if (s < 1) return text("tasks.firing");
    if (s < 3600) {
        // By hand rather than through a format: every row's text is made again at every tick.
        const int minutes = int(s / 60);
        const int seconds = int(s % 60);
        char16_t out[5];
        qsizetype n = 0;
        if (minutes >= 10) out[n++] = char16_t(u'0' + minutes / 10);
        out[n++] = char16_t(u'0' + minutes % 10);
        out[n++] = u':';
        out[n++] = char16_t(u'0' + seconds / 10);
        out[n++] = char16_t(u'0' + seconds % 10);
        return QString(reinterpret_cast<const QChar*>(out), n);
    }
    return QString::asprintf("%lldh %02dm", static_cast<long long>(s / 3600), static_cast<int>((s / 60) % 60));
}

namespace {

// Whole seconds toward zero, then the largest unit that fits, also toward zero; within a second
// either way reads "now" in words.
struct RelativeStep {
    bool now = false;
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    std::int64_t count = 0;
};

RelativeStep relativeStep(std::int64_t firesAtMillis, std::int64_t nowMillis) {
    const std::int64_t s = (firesAtMillis - nowMillis) / 1000;
    const std::int64_t magnitude = s < 0 ? -s : s;
    if (magnitude >= 86'400) return {false, UDAT_REL_UNIT_DAY, s / 86'400};
    if (magnitude >= 3600) return {false, UDAT_REL_UNIT_HOUR, s / 3600};
    if (magnitude >= 60) return {false, UDAT_REL_UNIT_MINUTE, s / 60};
    return {s == 0, UDAT_REL_UNIT_SECOND, s};
}

}  // namespace

class RelativeTimeFormat {
public:
    QString format(std::int64_t firesAtMillis, std::int64_t nowMillis, const QString& language) {
        if (!made_ || language != language_) {
            made_ = true;
            language_ = language;
            UErrorCode status = U_ZERO_ERROR;
            formatter_ = std::make_unique<icu::RelativeDateTimeFormatter>(icu::Locale(language.toStdString().c_str()),
                                                                          status);
            if (U_FAILURE(status)) formatter_.reset();
        }
        if (!formatter_) return {};
        const auto step = relativeStep(firesAtMillis, nowMillis);
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString out;
        if (step.now) formatter_->format(0.0, UDAT_REL_UNIT_SECOND, out, status);
        else formatter_->formatNumeric(double(step.count), step.unit, out, status);
        if (U_FAILURE(status)) return {};
        return QString(reinterpret_cast<const QChar*>(out.getBuffer()), out.length());
    }

private:
    bool made_ = false;
    QString language_;
    std::unique_ptr<icu::RelativeDateTimeFormatter> formatter_;
};

QString relativeTimeString(std::int64_t firesAtMillis, std::int64_t nowMillis, const QString& language) {
    return RelativeTimeFormat().format(firesAtMillis, nowMillis, language);
}

QString supervisedCancelId(const std::string& jobId) {
    const auto raw = QString::fromStdString(jobId);
    const auto uuid = QUuid::fromString(raw);
    const auto canonical = uuid.isNull() ? raw : uuid.toString(QUuid::WithoutBraces);
    return QStringLiteral("supervised:") + canonical.toUpper();
}

ScheduledTasksModel::ScheduledTasksModel(ShellServices& services, QObject* parent)
    : QObject(parent),
      services_(services),
      now_(services.scheduler.clock().wallMillis()),
      jobsNow_(now_),
      relativeFormat_(std::make_unique<RelativeTimeFormat>()) {
    setRows(freshRows());
    jobs_ = freshJobs();
    jobReadings_ = jobReadings(now_);
    updateClocks();
    if (services_.bridge) {
        connect(services_.bridge, &StateBridge::changed, this, &ScheduledTasksModel::changed);
        connect(services_.bridge, &StateBridge::changed, this, &ScheduledTasksModel::reread);
        connect(services_.bridge, &StateBridge::changed, this, &ScheduledTasksModel::followCountdown);
        connect(services_.bridge, &StateBridge::countdownChanged, this, &ScheduledTasksModel::countdownMoved);
    }
    followCountdown();
}

ScheduledTasksModel::~ScheduledTasksModel() = default;

void ScheduledTasksModel::reread() {
    auto fresh = freshRows();
    auto freshJobList = freshJobs();
    if (fresh == rows_ && freshJobList == jobs_) return;
    setRows(std::move(fresh));
    jobs_ = std::move(freshJobList);
    // New rows are measured against the last tick like the others.
    jobReadings_ = jobReadings(now_);
    const bool jobsMoved = jobsNow_ != now_;
    jobsNow_ = now_;
    updateClocks();
    emit remindersChanged();
    if (jobsMoved) emit jobsNowChanged();
}

// While the keep-awake countdown runs its once-a-second change is this view's tick too, so the
// window draws one frame a second rather than two unaligned ones. Otherwise one repeating timer
// ticks, from a second after the view was made or half a tick past the countdown's last change.
void ScheduledTasksModel::followCountdown() {
    const bool own = !services_.bridge || !services_.state.caffeineCountdownRunning();
    if (own == ownTick_) return;
    ownTick_ = own;
    tickTimer_.cancel();
    if (!own) return;
    const auto wall = services_.scheduler.clock().wallMillis();
    const auto first = countdownMovedAt_ ? std::max<std::int64_t>(0, *countdownMovedAt_ + kTick.count() * 3 / 2 - wall)
                                         : std::int64_t(kTick.count());
    tickTimer_ = services_.scheduler.callAfter(std::chrono::milliseconds(first), [this, alive = liveness_.token()] {
        if (!alive) return;
        moveTo(services_.scheduler.clock().wallMillis());
        tickTimer_ = services_.scheduler.callEvery(kTick, [this, alive = liveness_.token()] {
            if (alive) moveTo(services_.scheduler.clock().wallMillis());
        });
    });
}

void ScheduledTasksModel::countdownMoved() {
    const auto wall = services_.scheduler.clock().wallMillis();
    countdownMovedAt_ = wall;
    moveTo(wall);
}

void ScheduledTasksModel::moveTo(std::int64_t now) {
    now_ = now;
    updateClocks();
    emit nowChanged();
    if (jobs_.isEmpty()) return;
    auto readings = jobReadings(now);
    if (readings == jobReadings_) return;
    jobReadings_ = std::move(readings);
    jobsNow_ = now;
    emit jobsNowChanged();
}

std::vector<ScheduledTasksModel::JobReading> ScheduledTasksModel::jobReadings(std::int64_t now) const {
    std::vector<JobReading> readings;
    readings.reserve(std::size_t(jobs_.size()));
    for (const auto& job : jobs_) {
        const auto firesAt = static_cast<std::int64_t>(job.toMap().value(QStringLiteral("firesAt")).toDouble());
        const auto step = relativeStep(firesAt, now);
        readings.push_back({now >= firesAt, step.now ? -1 : int(step.unit), step.count});
    }
    return readings;
}

std::vector<supervision::ScheduledTask> ScheduledTasksModel::activeTasks() const {
    std::vector<supervision::ScheduledTask> active;
    for (const auto& task : services_.state.scheduledTasks())
        if (task.status == supervision::TaskStatus::scheduled) active.push_back(task);
    return active;
}

bool ScheduledTasksModel::isVisible() const {
    return !activeTasks().empty() || !jobs_.isEmpty() || !error().isEmpty();
}

QVariantList ScheduledTasksModel::reminders() const {
    QVariantList rows;
    for (const auto& task : activeTasks())
        rows.append(QVariantMap{{QStringLiteral("taskId"), QString::fromStdString(task.taskId)},
                                {QStringLiteral("hint"), QString::fromStdString(task.hint)},
                                {QStringLiteral("countdown"), countdownString(task, now_)},
                                {QStringLiteral("appName"), QString::fromStdString(task.appName.value_or(""))}});
    return rows;
}

QVariantList ScheduledTasksModel::freshRows() const {
    QVariantList rows;
    for (const auto& task : activeTasks())
        rows.append(QVariantMap{{QStringLiteral("taskId"), QString::fromStdString(task.taskId)},
                                {QStringLiteral("hint"), QString::fromStdString(task.hint)},
                                {QStringLiteral("appName"), QString::fromStdString(task.appName.value_or(""))},
                                {QStringLiteral("firesAt"), double(task.firesAt)}});
    return rows;
}

void ScheduledTasksModel::setRows(QVariantList rows) {
    rows_ = std::move(rows);
    rowFiresAt_.clear();
    for (const auto& row : std::as_const(rows_))
        rowFiresAt_.push_back(static_cast<std::int64_t>(row.toMap().value(QStringLiteral("firesAt")).toDouble()));
}

void CountdownClock::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    emit textChanged();
}

QObject* ScheduledTasksModel::countdownOf(int row) const {
    return row >= 0 && row < rows_.size() ? clocks_[std::size_t(row)] : nullptr;
}

void ScheduledTasksModel::updateClocks() {
    for (qsizetype i = 0; i < rows_.size(); ++i) {
        if (std::size_t(i) == clocks_.size()) {
            auto* clock = new CountdownClock(this);
            QQmlEngine::setObjectOwnership(clock, QQmlEngine::CppOwnership);
            clocks_.push_back(clock);
        }
        clocks_[std::size_t(i)]->setText(countdownString(rowFiresAt_[std::size_t(i)], now_));
    }
}

QVariantList ScheduledTasksModel::freshJobs() const {
    using Record = authority::NativeSupervisedJobRecord;
    QVariantList jobs;
    for (const auto& job : services_.state.supervisedJobs())
        if (job.status != Record::Status::cancelled)
            jobs.append(QVariantMap{{QStringLiteral("cancelId"), supervisedCancelId(job.id)},
                                    {QStringLiteral("hint"), QString::fromStdString(job.hint)},
                                    {QStringLiteral("firesAt"), double(job.firesAt)}});
    return jobs;
}

QVariantList ScheduledTasksModel::jobRows() const {
    QVariantList rows;
    for (const auto& job : jobs_) {
        auto row = job.toMap();
        const double firesAt = row[QStringLiteral("firesAt")].toDouble();
        row[QStringLiteral("status")] = jobStatusAt(firesAt, double(jobsNow_));
        row[QStringLiteral("relative")] = jobRelativeAt(firesAt, double(jobsNow_));
        rows.append(row);
    }
    return rows;
}

QString ScheduledTasksModel::jobStatusAt(double firesAt, double now) const {
    return text(now >= firesAt ? "tasks.external_ready" : "tasks.external_scheduled");
}

QString ScheduledTasksModel::jobRelativeAt(double firesAt, double now) const {
    return relativeFormat_->format(static_cast<std::int64_t>(firesAt), static_cast<std::int64_t>(now),
                                   i18n::I18n::shared().currentLanguage());
}

// Outside text (the request coordinator's), shown as plain text by the view.
QString ScheduledTasksModel::error() const {
    const auto& error = services_.state.supervisedJobsError();
    return error ? QString::fromStdString(*error) : QString();
}

bool ScheduledTasksModel::truncated() const { return services_.state.supervisedJobsTruncated(); }

void ScheduledTasksModel::cancel(const QString& taskId) { services_.port.cancelScheduledTask(taskId.toStdString()); }

}  // namespace vantorel::ui
