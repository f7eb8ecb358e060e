// The review of the input an unclean stop left recorded, and the owner's approval of its release.
// It only shows the input recovery controller's phase and review and reports choices.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    id: view
    objectName: "inputRecoveryView"
    // The popover root: it closes the sheet.
    property var context: null
    readonly property var recovery: shell.newInputRecovery()
    readonly property bool busy: recovery.busy
    function t(key) { I18n.currentLanguage; return I18n.text(key) }

    width: 470
    implicitWidth: 470
    implicitHeight: column.implicitHeight + 40

    Connections {
        target: view.recovery
        function onCloseRequested() { if (view.context) view.context.recoveryDismissed() }
    }

    component CountRow: RowLayout {
        property string label
        property int count
        Layout.fillWidth: true
        VTText { text: parent.label; font.pixelSize: 12 }
        Item { Layout.fillWidth: true }
        VTText { objectName: "count"; text: String(parent.count); font.pixelSize: 12; color: VTTheme.onSurfaceVariant }
    }

    ColumnLayout {
        id: column
        x: 20
        y: 20
        width: parent.width - 40
        spacing: 14
        VTText { objectName: "inputRecoveryTitle"; text: view.t("input_recovery.title"); font.pixelSize: 13; font.weight: Font.DemiBold }
        VTText { Layout.fillWidth: true; text: view.t("input_recovery.intro"); font.pixelSize: 12; color: VTTheme.onSurfaceVariant; wrapMode: Text.WordWrap }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: VTTheme.borderLight }

        ColumnLayout {
            objectName: "reviewBlock"
            visible: view.recovery.reviewForm
            Layout.fillWidth: true
            spacing: 14
            CountRow { objectName: "keysRow"; label: view.t("input_recovery.keys"); count: view.recovery.keyCount }
            CountRow { objectName: "buttonsRow"; label: view.t("input_recovery.buttons"); count: view.recovery.buttonCount }
            ColumnLayout {
                objectName: "desktopBlock"
                visible: view.recovery.desktopCount >= 1
                Layout.fillWidth: true
                spacing: 8
                CountRow { objectName: "desktopRow"; label: view.t("input_recovery.desktop"); count: view.recovery.desktopCount }
                VTText { Layout.fillWidth: true; text: view.t("input_recovery.desktop_uncertain"); font.pixelSize: 10; color: "orange"; wrapMode: Text.WordWrap }
                VTCheckBox {
                    objectName: "desktopConsent"
                    Layout.fillWidth: true
                    label: view.t("input_recovery.desktop_consent")
                    checked: view.recovery.acknowledgeDesktop
                    onToggleRequested: (on) => view.recovery.acknowledgeDesktop = on
                }
            }
            VTText { objectName: "instancesNote"; visible: view.recovery.showsInstances; Layout.fillWidth: true; text: view.t("input_recovery.instances"); font.pixelSize: 12; color: "orange"; wrapMode: Text.WordWrap }
            VTText { objectName: "heldNote"; visible: view.recovery.showsHeld; Layout.fillWidth: true; text: view.t("input_recovery.held"); font.pixelSize: 12; color: "orange"; wrapMode: Text.WordWrap }
            VTText { Layout.fillWidth: true; text: view.t("input_recovery.uncertain"); font.pixelSize: 10; color: VTTheme.onSurfaceVariant; wrapMode: Text.WordWrap }
            VTCheckBox {
                objectName: "consent"
                Layout.fillWidth: true
                label: view.t("input_recovery.consent")
                checked: view.recovery.consent
                onToggleRequested: (on) => view.recovery.consent = on
            }
        }
        ColumnLayout {
            objectName: "statusBlock"
            visible: !view.recovery.reviewForm
            Layout.fillWidth: true
            spacing: 8
            BusyIndicator { visible: view.busy; running: visible; implicitWidth: 16; implicitHeight: 16 }
            VTText {
                objectName: "phaseText"
                Layout.fillWidth: true
                text: view.recovery.phaseText
                font.pixelSize: 12
                color: view.recovery.phaseIsComplete ? VTTheme.onSurfaceVariant : "orange"
                wrapMode: Text.WordWrap
            }
        }
        VTText {
            objectName: "staysStopped"
            visible: view.recovery.hasOperation
            Layout.fillWidth: true
            text: view.t("input_recovery.stays_stopped")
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
            VTButton { objectName: "refreshButton"; bordered: true; text: view.t("input_recovery.refresh"); enabled: !view.busy; onClicked: view.recovery.refresh() }
            VTButton { objectName: "confirmButton"; visible: view.recovery.phase === "review"; bordered: true; text: view.t("input_recovery.confirm"); textColor: VTTheme.primary; enabled: view.recovery.canConfirm; onClicked: view.recovery.confirm() }
            VTButton { objectName: "retryButton"; visible: view.recovery.showsRetry; bordered: true; text: view.t("input_recovery.retry"); enabled: !view.busy; onClicked: view.recovery.retry() }
        }
    }
}
