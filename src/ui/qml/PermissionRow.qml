// One permission: its state icon, its name and, while it is missing, the button that asks for it.
// "Granted" shows only for a granted permission.
import QtQuick
import QtQuick.Layouts

RowLayout {
    id: row
    property string label
    property string state
    property string settingsURL
    property string buttonLabel
    property bool isWarning: false
    signal requested()
    function t(key) { I18n.currentLanguage; return I18n.text(key) }

    spacing: 8
    SymbolIcon {
        size: 14
        symbol: row.state === "granted" ? "checkmark.circle.fill"
                                        : (row.isWarning ? "info.circle.fill" : "xmark.circle.fill")
        tint: row.state === "granted" ? "#34C759" : (row.isWarning ? "#8E8E93" : "#FF3B30")
    }
    VTText {
        text: row.label
        font.pixelSize: 13
    }
    Item { Layout.fillWidth: true }
    VTButton {
        objectName: "permissionButton"
        visible: row.state === "missing"
        bordered: true
        fontSize: 10
        text: row.buttonLabel
        onClicked: row.requested()
    }
    VTText {
        visible: row.state === "granted"
        text: row.t("perm.granted")
        font.pixelSize: 11
        color: Qt.rgba(1, 1, 1, 0.55)
    }
}
