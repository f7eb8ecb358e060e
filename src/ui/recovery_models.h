#pragma once
// The models of the two recovery sheets: the review of what an interrupted power session left
// (sleep setting, brightness, previous owner) and the review of recorded remote input. Each shows
// its controller's phase and review and reports the owner's choices; neither does recovery work.
// The two consents are cleared whenever the controller's review changes. Main thread only.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <string>

#include "input/native_input_recovery.h"
#include "power/recovery/native_power_recovery.h"
#include "ui/shell_models.h"

namespace vantorel::ui {

// What both sheets show the same way: the controller's phase, the texts that follow it, and the
// owner's consents, cleared whenever the shown review changes. `textPrefix` names the sheet's
// string table ("recovery" or "input_recovery").
class RecoverySheetModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString phase READ phase NOTIFY changed)
    Q_PROPERTY(bool reviewForm READ reviewForm NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool hasOperation READ hasOperation NOTIFY changed)
    Q_PROPERTY(bool canConfirm READ canConfirm NOTIFY changed)
    Q_PROPERTY(QString phaseText READ phaseText NOTIFY changed)
    Q_PROPERTY(bool phaseIsComplete READ phaseIsComplete NOTIFY changed)
    Q_PROPERTY(QString leadingText READ leadingText NOTIFY changed)
    Q_PROPERTY(bool showsRetry READ showsRetry NOTIFY changed)
public:
    virtual QString phase() const = 0;
    bool reviewForm() const { return hasReview() && phase() == QLatin1String("review"); }
    virtual bool busy() const = 0;
    virtual bool hasOperation() const = 0;
    virtual bool canConfirm() const = 0;
    QString phaseText() const;
    bool phaseIsComplete() const { return phase() == QLatin1String("complete"); }
    QString leadingText() const;
    virtual bool showsRetry() const = 0;

signals:
    void changed();
    void closeRequested();

protected:
    RecoverySheetModel(ShellServices& services, const char* textPrefix, QObject* parent);
    // Called at the end of the sheet's constructor: from then on every state change is announced,
    // and a new review clears the consents.
    void followReviews();
    virtual bool hasReview() const = 0;
    // The shown review's id; empty with none.
    virtual std::string shownReviewId() const = 0;
    virtual void clearConsents() = 0;

    ShellServices& services_;

private:
    void followReview();

    const char* textPrefix_;
    std::string reviewId_;
};

// ---- power ----

// A fraction 0…1 as a whole percentage, halves away from zero.
int recoveryPercent(float value);
// The sheet's rows for one review, in order. Each {kind: "row"|"note", label, value, warning,
// setting}; `setting` marks those about a saved sleep setting or brightness.
QVariantList powerReviewItems(const power::NativePowerRecoveryReview& review);
// Confirm is possible only for a shown review with material, nothing busy, no operation held and
// each consent the review needs given.
bool canConfirmPowerRecovery(const power::NativePowerRecoveryReview* review, bool busy, bool hasOperation,
                             bool legacyConsent, bool uncertainConsent);

class PowerRecoveryModel final : public RecoverySheetModel {
    Q_OBJECT
    Q_PROPERTY(QVariantList items READ items NOTIFY changed)
    Q_PROPERTY(QVariantList savedSettings READ savedSettings NOTIFY changed)
    Q_PROPERTY(bool requiresLegacyConsent READ requiresLegacyConsent NOTIFY changed)
    Q_PROPERTY(bool requiresUncertainConsent READ requiresUncertainConsent NOTIFY changed)
    Q_PROPERTY(bool legacyConsent READ legacyConsent WRITE setLegacyConsent NOTIFY changed)
    Q_PROPERTY(bool uncertainConsent READ uncertainConsent WRITE setUncertainConsent NOTIFY changed)
public:
    explicit PowerRecoveryModel(ShellServices& services, QObject* parent = nullptr);

    QString phase() const override;
    const power::NativePowerRecoveryReview* review() const;
    // The controller's busy flag or the application state's recovery task.
    bool busy() const override;
    bool hasOperation() const override;
    QVariantList items() const;
    // The review's items about saved settings while its recovery lies ahead (the review and the
    // phases that wait for, or carry out, its restore); empty otherwise. The introduction, which
    // speaks of "the settings shown below", shows exactly while these are listed.
    QVariantList savedSettings() const;
    bool requiresLegacyConsent() const;
    bool requiresUncertainConsent() const;
    bool legacyConsent() const { return legacyConsent_; }
    void setLegacyConsent(bool on);
    bool uncertainConsent() const { return uncertainConsent_; }
    void setUncertainConsent(bool on);
    bool canConfirm() const override;
    bool showsRetry() const override;

    Q_INVOKABLE void refresh();
    Q_INVOKABLE void confirm();
    Q_INVOKABLE void resume();
    // Cancel or Done: nothing while the recovery task runs, else the controller's cancel and a
    // new projection; the sheet closes either way.
    Q_INVOKABLE void cancel();

private:
    bool hasReview() const override { return review() != nullptr; }
    std::string shownReviewId() const override;
    void clearConsents() override;

    bool legacyConsent_ = false;
    bool uncertainConsent_ = false;
};

// ---- input ----

// The unconfirmed desktop actions of a review: its desktop entries, plus one for a pending operation.
int unconfirmedDesktopActions(const input::NativeInputSnapshot& snapshot);
bool canConfirmInputRecovery(const input::NativeInputRecoveryReview* review, bool busy, bool consent);

class InputRecoveryModel final : public RecoverySheetModel {
    Q_OBJECT
    Q_PROPERTY(int keyCount READ keyCount NOTIFY changed)
    Q_PROPERTY(int buttonCount READ buttonCount NOTIFY changed)
    Q_PROPERTY(int desktopCount READ desktopCount NOTIFY changed)
    Q_PROPERTY(bool showsInstances READ showsInstances NOTIFY changed)
    Q_PROPERTY(bool showsHeld READ showsHeld NOTIFY changed)
    Q_PROPERTY(bool consent READ consent WRITE setConsent NOTIFY changed)
    Q_PROPERTY(bool acknowledgeDesktop READ acknowledgeDesktop WRITE setAcknowledgeDesktop NOTIFY changed)
public:
    explicit InputRecoveryModel(ShellServices& services, QObject* parent = nullptr);

    QString phase() const override;
    const input::NativeInputRecoveryReview* review() const;
    bool busy() const override;
    bool hasOperation() const override;
    int keyCount() const { return review() ? review()->keyCount() : 0; }
    int buttonCount() const { return review() ? review()->buttonCount() : 0; }
    int desktopCount() const { return review() ? unconfirmedDesktopActions(review()->snapshot) : 0; }
    bool showsInstances() const { return review() && !review()->otherInstances.empty(); }
    bool showsHeld() const { return review() && review()->physicalHeld > 0; }
    bool consent() const { return consent_; }
    void setConsent(bool on);
    bool acknowledgeDesktop() const { return acknowledgeDesktop_; }
    void setAcknowledgeDesktop(bool on);
    bool canConfirm() const override { return canConfirmInputRecovery(review(), busy(), consent_); }
    bool showsRetry() const override { return phase() != QLatin1String("review") && hasOperation(); }

    Q_INVOKABLE void refresh();
    Q_INVOKABLE void confirm();
    Q_INVOKABLE void retry();
    // Cancel or Done: the controller's cancel, then the sheet closes.
    Q_INVOKABLE void cancel();

private:
    bool hasReview() const override { return review() != nullptr; }
    std::string shownReviewId() const override;
    void clearConsents() override;

    bool consent_ = false;
    bool acknowledgeDesktop_ = false;
};

}  // namespace vantorel::ui
