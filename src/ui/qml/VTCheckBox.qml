// A checkbox with a wrapping plain-text label; it asks for the other value and the model decides.
import QtQuick
import QtQuick.Layouts

RowLayout {
    id: box
    property bool checked: false
    property string label
    signal toggleRequested(bool on)
    spacing: 6
    opacity: enabled ? 1.0 : 0.45

    Accessible.role: Accessible.CheckBox
    Accessible.name: label
    Accessible.checkable: true
    Accessible.checked: checked
    Accessible.onToggleAction: if (box.enabled) box.toggleRequested(!box.checked)
    Accessible.onPressAction: if (box.enabled) box.toggleRequested(!box.checked)

    Rectangle {
        Layout.alignment: Qt.AlignTop
        implicitWidth: 14
        implicitHeight: 14
        radius: 3
        color: box.checked ? VTTheme.primaryContainer : "transparent"
        border.color: VTTheme.onSurfaceVariant
        border.width: 1
        SymbolIcon { anchors.centerIn: parent; visible: box.checked && status === Image.Ready; symbol: "checkmark"; size: 10; tint: "white" }
        MouseArea { anchors.fill: parent; enabled: box.enabled; onClicked: box.toggleRequested(!box.checked) }
    }
    VTText {
        Layout.fillWidth: true
        text: box.label
        font.pixelSize: 12
        wrapMode: Text.WordWrap
        MouseArea { anchors.fill: parent; enabled: box.enabled; onClicked: box.toggleRequested(!box.checked) }
    }
}
