// The one editable text field of the interface: plain text only, one line, rounded border.
import QtQuick

Rectangle {
    id: field
    property alias text: input.text
    property string accessibleName
    signal edited(string text)
    implicitWidth: 210
    implicitHeight: input.implicitHeight + 8
    radius: 5
    color: Qt.rgba(1, 1, 1, 0.06)
    border.color: input.activeFocus ? VTTheme.primary : Qt.rgba(1, 1, 1, 0.18)
    border.width: 1

    TextInput {
        id: input
        anchors.fill: parent
        anchors.leftMargin: 6
        anchors.rightMargin: 6
        verticalAlignment: TextInput.AlignVCenter
        color: VTTheme.onSurface
        selectionColor: VTTheme.primaryContainer
        font.pixelSize: 11
        clip: true
        selectByMouse: true
        Accessible.role: Accessible.EditableText
        Accessible.name: field.accessibleName
        onTextEdited: field.edited(text)
    }
}
