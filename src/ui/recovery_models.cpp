#include "ui/recovery_models.h"

#include <cmath>

#include "i18n/i18n.h"
#include "state/agent_state.h"
#include "state/power_ports.h"

namespace vantorel::ui {

namespace {

QString text(std::string_view key) { return i18n::I18n::shared().t(key); }

// `setting`: the item is about a saved setting (sleep, brightness) rather than the session or
// what else holds recovery up.
QVariantMap row(std::string_view label, const QString& value, bool warning = false, bool setting = true) {
    return {{QStringLiteral("kind"), QStringLiteral("row")},
            {QStringLiteral("label"), text(label)},
            {QStringLiteral("value"), value},
            {QStringLiteral("warning"), warning},
            {QStringLiteral("setting"), setting}};
}

QVariantMap note(std::string_view key, bool setting) {
    return {{QStringLiteral("kind"), QStringLiteral("note")},
            {QStringLiteral("label"), text(key)},
            {QStringLiteral("value"), QString()},
            {QStringLiteral("warning"), true},
            {QStringLiteral("setting"), setting}};
}

QString yesNo(bool on) { return text(on ? "recovery.enabled" : "recovery.disabled"); }

}  // namespace

RecoverySheetModel::RecoverySheetModel(ShellServices& services, const char* textPrefix, QObject* parent)
    : QObject(parent), services_(services), textPrefix_(textPrefix) {}

void RecoverySheetModel::followReviews() {
    reviewId_ = shownReviewId();
    if (services_.bridge) {
        connect(services_.bridge, &StateBridge::changed, this, &RecoverySheetModel::followReview);
        connect(services_.bridge, &StateBridge::changed, this, &RecoverySheetModel::changed);
    }
}

void RecoverySheetModel::followReview() {
    std::string id = shownReviewId();
    if (id == reviewId_) return;
    reviewId_ = std::move(id);
    clearConsents();
}

QString RecoverySheetModel::phaseText() const {
    return text(std::string(textPrefix_) + ".state_" + phase().toStdString());
}

QString RecoverySheetModel::leadingText() const {
    return text(std::string(textPrefix_) + (phaseIsComplete() ? ".done" : ".cancel"));
}

// ---- power ----

int recoveryPercent(float value) { return static_cast<int>(std::lround(value * 100.0f)); }

QVariantList powerReviewItems(const power::NativePowerRecoveryReview& review) {
    using power::NativeBrightnessRecord;
    QVariantList items;
    if (const auto& owner = review.ownership.owner)
        items.append(row("recovery.session",
                         text(owner->kind == power::NativePowerOwnerRecord::Kind::human ? "recovery.human"
                                                                                      : "recovery.agent"),
                         false, false));
    if (review.pmset && !review.pmset->closed()) {
        items.append(row("recovery.lid_restore", yesNo(review.pmset->before)));
    } else if (review.legacyDirty) {
        items.append(note("recovery.legacy_no_original", true));
        if (review.pmsetObserved) items.append(row("recovery.lid_current", yesNo(*review.pmsetObserved)));
    }
    for (const auto& observed : review.brightnessObserved) {
        if (!review.brightness) continue;
        const NativeBrightnessRecord::Entry* entry = nullptr;
        for (const auto& candidate : review.brightness->entries)
            if (candidate.target == observed.target) {
                entry = &candidate;
                break;
            }
        // Only the first entry of a target counts, and a finished one shows nothing.
        if (!entry || entry->phase == NativeBrightnessRecord::Phase::restored ||
            entry->phase == NativeBrightnessRecord::Phase::abandoned)
            continue;
        const auto label = observed.target.isDisplay() ? "recovery.display" : "recovery.keyboard";
        if (observed.obsolete) {
            items.append(row(label, text("recovery.obsolete")));
        } else if (!observed.value) {
            items.append(row(label, text("recovery.unknown"), true));
        } else if (std::fabs(*observed.value - static_cast<float>(entry->written)) > 0.015f) {
            items.append(row(label, i18n::I18n::shared().t("recovery.brightness_keep", recoveryPercent(*observed.value))));
        } else {
            items.append(row(label, i18n::I18n::shared().t("recovery.brightness_values", recoveryPercent(*observed.value),
                                                           recoveryPercent(static_cast<float>(entry->before)))));
        }
    }
    // Other copies, or power assertions in force, are material of their own: the sheet names
    // what to do about them like any other row.
    if (!review.assertions.empty() || !review.otherInstances.empty())
        items.append(note("recovery.close_instances", false));
    return items;
}

bool canConfirmPowerRecovery(const power::NativePowerRecoveryReview* review, bool busy, bool hasOperation,
                             bool legacyConsent, bool uncertainConsent) {
    return review && !busy && !hasOperation && review->hasMaterial() &&
           (legacyConsent || !review->requiresLegacyConsent()) &&
           (uncertainConsent || !review->requiresUncertainConsent());
}

PowerRecoveryModel::PowerRecoveryModel(ShellServices& services, QObject* parent)
    : RecoverySheetModel(services, "recovery", parent) {
    followReviews();
}

std::string PowerRecoveryModel::shownReviewId() const {
    const auto* shown = review();
    return shown ? shown->id : std::string();
}

void PowerRecoveryModel::clearConsents() {
    legacyConsent_ = false;
    uncertainConsent_ = false;
}

QString PowerRecoveryModel::phase() const {
    const auto& recovery = services_.state.powerRecoveryController();
    return recovery ? QString::fromStdString(recovery->phaseName()) : QStringLiteral("idle");
}

const power::NativePowerRecoveryReview* PowerRecoveryModel::review() const {
    const auto& recovery = services_.state.powerRecoveryController();
    return recovery ? recovery->shownReview() : nullptr;
}

bool PowerRecoveryModel::busy() const {
    const auto& recovery = services_.state.powerRecoveryController();
    return services_.state.powerRecoveryTaskRunning() || (recovery && recovery->isBusy());
}

bool PowerRecoveryModel::hasOperation() const {
    const auto& recovery = services_.state.powerRecoveryController();
    return recovery && recovery->hasOperation();
}

QVariantList PowerRecoveryModel::items() const {
    const auto* shown = review();
    return shown ? powerReviewItems(*shown) : QVariantList();
}

QVariantList PowerRecoveryModel::savedSettings() const {
    const QString p = phase();
    if (p != QLatin1String("review") && p != QLatin1String("waitingForHelper") &&
        p != QLatin1String("waitingForOwner") && p != QLatin1String("restoring"))
        return {};
    QVariantList settings;
    for (const auto& item : items())
        if (item.toMap().value(QStringLiteral("setting")).toBool()) settings.append(item);
    return settings;
}

bool PowerRecoveryModel::requiresLegacyConsent() const { return review() && review()->requiresLegacyConsent(); }

bool PowerRecoveryModel::requiresUncertainConsent() const {
    return review() && review()->requiresUncertainConsent();
}

void PowerRecoveryModel::setLegacyConsent(bool on) {
    if (on == legacyConsent_) return;
    legacyConsent_ = on;
    emit changed();
}

void PowerRecoveryModel::setUncertainConsent(bool on) {
    if (on == uncertainConsent_) return;
    uncertainConsent_ = on;
    emit changed();
}

bool PowerRecoveryModel::canConfirm() const {
    return canConfirmPowerRecovery(review(), busy(), hasOperation(), legacyConsent_, uncertainConsent_);
}

bool PowerRecoveryModel::showsRetry() const {
    const QString p = phase();
    return hasOperation() && (p == QLatin1String("waitingForOwner") || p == QLatin1String("waitingForHelper"));
}

void PowerRecoveryModel::refresh() {
    if (busy()) return;
    services_.state.refreshPowerRecovery();
}

void PowerRecoveryModel::confirm() {
    const auto* shown = review();
    if (!shown || !canConfirm()) return;
    services_.state.confirmPowerRecovery(shown->id, legacyConsent_, uncertainConsent_);
}

void PowerRecoveryModel::resume() {
    if (busy()) return;
    services_.state.resumePowerRecovery();
}

void PowerRecoveryModel::cancel() {
    if (busy()) return;
    services_.state.cancelPowerRecovery();
    emit closeRequested();
}

// ---- input ----

int unconfirmedDesktopActions(const input::NativeInputSnapshot& snapshot) {
    return static_cast<int>(snapshot.desktop.size()) + (snapshot.operationPending ? 1 : 0);
}

bool canConfirmInputRecovery(const input::NativeInputRecoveryReview* review, bool busy, bool consent) {
    return consent && !busy && review && review->otherInstances.empty() && review->physicalHeld == 0;
}

InputRecoveryModel::InputRecoveryModel(ShellServices& services, QObject* parent)
    : RecoverySheetModel(services, "input_recovery", parent) {
    followReviews();
}

std::string InputRecoveryModel::shownReviewId() const {
    const auto* shown = review();
    return shown ? shown->id : std::string();
}

void InputRecoveryModel::clearConsents() {
    consent_ = false;
    acknowledgeDesktop_ = false;
}

QString InputRecoveryModel::phase() const {
    const auto& controller = services_.state.inputRecoveryController();
    return controller ? QString::fromUtf8(input::rawValue(controller->phase())) : QStringLiteral("idle");
}

const input::NativeInputRecoveryReview* InputRecoveryModel::review() const {
    const auto& controller = services_.state.inputRecoveryController();
    return controller && controller->review() ? &*controller->review() : nullptr;
}

bool InputRecoveryModel::busy() const {
    const auto& controller = services_.state.inputRecoveryController();
    return controller && controller->isBusy();
}

bool InputRecoveryModel::hasOperation() const {
    const auto& controller = services_.state.inputRecoveryController();
    return controller && controller->hasOperation();
}

void InputRecoveryModel::setConsent(bool on) {
    if (on == consent_) return;
    consent_ = on;
    emit changed();
}

void InputRecoveryModel::setAcknowledgeDesktop(bool on) {
    if (on == acknowledgeDesktop_) return;
    acknowledgeDesktop_ = on;
    emit changed();
}

void InputRecoveryModel::refresh() {
    const auto& controller = services_.state.inputRecoveryController();
    if (!controller || busy()) return;
    controller->refresh(services_.state.deviceId());
}

void InputRecoveryModel::confirm() {
    const auto& controller = services_.state.inputRecoveryController();
    const auto* shown = review();
    if (!controller || !shown || phase() != QLatin1String("review") || !canConfirm()) return;
    controller->confirm(shown->id, consent_, acknowledgeDesktop_);
}

void InputRecoveryModel::retry() {
    const auto& controller = services_.state.inputRecoveryController();
    if (!controller || busy() || !showsRetry()) return;
    controller->resume();
}

void InputRecoveryModel::cancel() {
    const auto& controller = services_.state.inputRecoveryController();
    if (busy()) return;
    if (controller) controller->cancel();
    emit closeRequested();
}

}  // namespace vantorel::ui
