// The file manager's consent row: title, then a progress indicator while a request is in flight,
// a green check once granted, or the button; the explanation and the status below. Each showing
// probes the consent again.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: row
    objectName: "finderPermissionView"
    readonly property var permission: shell.newFileManagerPermission()
    function t(key) { I18n.currentLanguage; return I18n.text(key) }
    spacing: 8

    Component.onCompleted: permission.appeared()
    onVisibleChanged: if (visible) permission.appeared()

    RowLayout {
        Layout.fillWidth: true
        SymbolIcon { symbol: "folder"; size: 11; tint: VTTheme.onSurface }
        // Wraps rather than push the button out (the Spanish title is long).
        VTText { objectName: "finderTitle"; Layout.fillWidth: true; wrapMode: Text.WordWrap; text: row.t("finder_access.title"); font.pixelSize: 11; font.weight: Font.DemiBold }
        BusyIndicator { objectName: "finderBusy"; visible: row.permission.busy; running: visible; implicitWidth: 12; implicitHeight: 12 }
        SymbolIcon { objectName: "finderGranted"; visible: !row.permission.busy && row.permission.granted && status === Image.Ready; symbol: "checkmark.circle.fill"; size: 12; tint: "#34C759" }
        VTButton {
            objectName: "finderButton"
            visible: !row.permission.busy && !row.permission.granted
            bordered: true
            fontSize: 10
            text: row.permission.buttonText
            onClicked: row.permission.press()
        }
    }
    VTText {
        Layout.fillWidth: true
        text: row.t("finder_access.detail")
        font.pixelSize: 10
        color: VTTheme.onSurfaceVariant
        wrapMode: Text.WordWrap
    }
    VTText {
        objectName: "finderStatus"
        Layout.fillWidth: true
        text: row.permission.statusText
        font.pixelSize: 10
        color: row.permission.statusIsWarning ? "orange" : VTTheme.onSurfaceVariant
        wrapMode: Text.WordWrap
    }
}
