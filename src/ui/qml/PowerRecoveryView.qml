// The review of what an interrupted power session left behind, and the owner's consent to its
// restoration. It only shows the recovery controller's phase and review and reports choices. The
// saved settings stay listed while their restore waits or runs, and the introduction, which
// promises "the settings shown below", shows only while some are.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    id: view
    objectName: "powerRecoveryView"
    // The keep-awake panel: it closes the sheet.
    property var context: null
    readonly property var recovery: shell.newPowerRecovery()
    readonly property bool busy: recovery.busy
    function t(key) { I18n.currentLanguage; return I18n.text(key) }

    width: 470
    implicitWidth: 470
    implicitHeight: column.implicitHeight + 40

    // One item of the review: a labelled row, or a note in orange.
    component ReviewItem: RowLayout {
        required property var modelData
        objectName: modelData.kind === "row" ? "reviewRow" : "reviewNote"
        property string label: modelData.label
        property string value: modelData.value
        Layout.fillWidth: true
        VTText {
            Layout.fillWidth: parent.modelData.kind === "note"
            text: parent.modelData.label
            font.pixelSize: 12
            color: parent.modelData.kind === "note" ? "orange" : VTTheme.onSurface
            wrapMode: Text.WordWrap
        }
        Item { visible: parent.modelData.kind === "row"; Layout.fillWidth: true }
        VTText {
            visible: parent.modelData.kind === "row"
            text: parent.modelData.value
            font.pixelSize: 12
            color: parent.modelData.warning ? "orange" : VTTheme.onSurfaceVariant
        }
    }

    Connections {
        target: view.recovery
        function onCloseRequested() { if (view.context) view.context.recoveryDismissed() }
    }

    ColumnLayout {
        id: column
        x: 20
        y: 20
        width: parent.width - 40
        spacing: 14
        VTText { objectName: "recoveryTitle"; text: view.t("recovery.title"); font.pixelSize: 13; font.weight: Font.DemiBold }
        VTText { objectName: "recoveryIntro"; visible: view.recovery.savedSettings.length > 0; Layout.fillWidth: true; text: view.t("recovery.intro"); font.pixelSize: 12; color: VTTheme.onSurfaceVariant; wrapMode: Text.WordWrap }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: VTTheme.borderLight }

        // The review.
        ColumnLayout {
            objectName: "reviewBlock"
            visible: view.recovery.reviewForm
            Layout.fillWidth: true
            spacing: 14
            Repeater {
                model: view.recovery.items
                ReviewItem {}
            }
            VTText { Layout.fillWidth: true; text: view.t("recovery.respect_manual"); font.pixelSize: 10; color: VTTheme.onSurfaceVariant; wrapMode: Text.WordWrap }
            VTCheckBox {
                objectName: "legacyConsent"
                visible: view.recovery.requiresLegacyConsent
                Layout.fillWidth: true
                label: view.t("recovery.legacy_consent")
                checked: view.recovery.legacyConsent
                onToggleRequested: (on) => view.recovery.legacyConsent = on
            }
            VTCheckBox {
                objectName: "uncertainConsent"
                visible: view.recovery.requiresUncertainConsent
                Layout.fillWidth: true
                label: view.t("recovery.uncertain_consent")
                checked: view.recovery.uncertainConsent
                onToggleRequested: (on) => view.recovery.uncertainConsent = on
            }
        }
        // The status.
        ColumnLayout {
            objectName: "statusBlock"
            visible: !view.recovery.reviewForm
            Layout.fillWidth: true
            spacing: 8
            // What the waiting or running restore will bring back.
            ColumnLayout {
                objectName: "pendingSettings"
                visible: view.recovery.savedSettings.length > 0
                Layout.fillWidth: true
                Layout.bottomMargin: 6
                spacing: 14
                Repeater {
                    model: view.recovery.savedSettings
                    ReviewItem {}
                }
            }
            BusyIndicator { visible: view.busy; running: visible; implicitWidth: 16; implicitHeight: 16 }
            VTText {
                objectName: "phaseText"
                Layout.fillWidth: true
                text: view.recovery.phaseText
                font.pixelSize: 12
                color: view.recovery.phaseIsComplete ? VTTheme.onSurfaceVariant : "orange"
                wrapMode: Text.WordWrap
            }
            VTText {
                visible: view.recovery.phase === "waitingForOwner"
                Layout.fillWidth: true
                text: view.t("recovery.close_instances")
                font.pixelSize: 10
                color: VTTheme.onSurfaceVariant
                wrapMode: Text.WordWrap
            }
        }
        VTText {
            objectName: "staysStopped"
            visible: view.recovery.hasOperation
            Layout.fillWidth: true
            text: view.t("recovery.cancel_stays_stopped")
            font.pixelSize: 10
            color: VTTheme.onSurfaceVariant
            wrapMode: Text.WordWrap
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: VTTheme.borderLight }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            VTButton { objectName: "leadingButton"; bordered: true; text: view.recovery.leadingText; enabled: !view.busy; onClicked: view.recovery.cancel() }
            Item { Layout.fillWidth: true }
            VTButton { objectName: "refreshButton"; visible: view.recovery.phase === "review"; bordered: true; text: view.t("recovery.refresh"); enabled: !view.busy; onClicked: view.recovery.refresh() }
            VTButton { objectName: "confirmButton"; visible: view.recovery.phase === "review"; bordered: true; text: view.t("recovery.confirm"); textColor: VTTheme.primary; enabled: view.recovery.canConfirm; onClicked: view.recovery.confirm() }
            VTButton { objectName: "retryButton"; visible: view.recovery.showsRetry; bordered: true; text: view.t("recovery.retry"); enabled: !view.busy; onClicked: view.recovery.resume() }
            VTButton { objectName: "reviewAgainButton"; visible: view.recovery.phase !== "review" && !view.recovery.phaseIsComplete; bordered: true; text: view.t("recovery.review_again"); enabled: !view.busy; onClicked: view.recovery.refresh() }
        }
    }
}
