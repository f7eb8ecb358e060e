// A plain button. It names itself to assistive technology by its text, else by its help text
// (icon-only buttons), and answers the "Press" action. With `text` it draws its own label;
// `bordered` gives the small bordered look.
import QtQuick

Item {
    id: button
    property string text
    property string helpText
    property bool bordered: false
    property color textColor: VTTheme.onSurface
    property int fontSize: 11
    readonly property bool hovered: area.containsMouse
    readonly property bool pressed: area.pressed
    signal clicked()

    implicitWidth: label.visible ? label.implicitWidth + (bordered ? 14 : 0) : 0
    implicitHeight: label.visible ? label.implicitHeight + (bordered ? 6 : 0) : 0
    opacity: enabled ? 1.0 : 0.45

    Accessible.role: Accessible.Button
    Accessible.name: text.length > 0 ? text : helpText
    Accessible.description: helpText
    Accessible.onPressAction: if (button.enabled) button.clicked()

    Rectangle {
        anchors.fill: parent
        visible: button.bordered
        radius: 4
        color: button.pressed ? Qt.rgba(1, 1, 1, 0.16) : Qt.rgba(1, 1, 1, 0.09)
        border.color: Qt.rgba(1, 1, 1, 0.18)
        border.width: 0.5
    }
    VTText {
        id: label
        anchors.centerIn: parent
        visible: button.text.length > 0
        text: button.text
        color: button.textColor
        font.pixelSize: button.fontSize
    }
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: button.enabled
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
    VTToolTip {
        tipText: button.helpText
        visible: button.helpText.length > 0 && area.containsMouse
    }
}
