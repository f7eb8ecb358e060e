// The mini switch: it shows `checked` and asks for the other value; the owner of the value
// decides (the value changes only when the model says so).
import QtQuick

Item {
    id: control
    property bool checked: false
    property color tint: VTTheme.primaryContainer
    property string accessibleName
    signal toggleRequested(bool on)

    implicitWidth: 26
    implicitHeight: 15
    opacity: enabled ? 1.0 : 0.45

    Accessible.role: Accessible.CheckBox
    Accessible.name: accessibleName
    Accessible.checkable: true
    Accessible.checked: checked
    Accessible.onToggleAction: if (control.enabled) control.toggleRequested(!control.checked)
    Accessible.onPressAction: if (control.enabled) control.toggleRequested(!control.checked)

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: control.checked ? control.tint : Qt.rgba(1, 1, 1, 0.15)
        border.color: VTTheme.borderLight
        border.width: 1
        Rectangle {
            width: parent.height - 4
            height: width
            radius: width / 2
            y: 2
            x: control.checked ? parent.width - width - 2 : 2
            color: "white"
        }
    }
    MouseArea {
        anchors.fill: parent
        enabled: control.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: control.toggleRequested(!control.checked)
    }
}
