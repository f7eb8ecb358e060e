// One of the two language buttons ("EN", "ES").
import QtQuick

VTButton {
    id: button
    property string title
    property bool isSelected: false
    width: 28
    height: 20
    implicitWidth: 28
    implicitHeight: 20
    Accessible.name: title
    Rectangle {
        anchors.fill: parent
        color: button.isSelected ? VTTheme.primaryContainer : "transparent"
    }
    VTText {
        anchors.centerIn: parent
        text: button.title
        font.pixelSize: 10
        font.weight: button.isSelected ? Font.Bold : Font.Medium
        color: button.isSelected ? "white" : VTTheme.onSurfaceVariant
    }
}
