// The full-width 40-high button of the signed-out screens: an optional icon and the title in the
// middle, a chevron at the trailing edge, growing to 1.02 under the pointer.
import QtQuick

VTButton {
    id: wide
    property color fill: "black"
    property color borderColor: Qt.rgba(1, 1, 1, 0.2)
    property color chevronColor: Qt.rgba(1, 1, 1, 0.5)
    property alias icon: iconSlot.data
    property string title
    text: ""

    implicitHeight: 40
    scale: hovered ? 1.02 : 1.0
    Behavior on scale { NumberAnimation { duration: 100; easing.type: Easing.InOutQuad } }
    Accessible.name: title

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: wide.fill
        border.width: wide.borderColor.a > 0 ? 1 : 0
        border.color: wide.borderColor
    }
    Row {
        anchors.centerIn: parent
        spacing: 8
        Item {
            id: iconSlot
            width: childrenRect.width
            height: 14
            anchors.verticalCenter: parent.verticalCenter
        }
        VTText {
            objectName: "wideButtonTitle"
            anchors.verticalCenter: parent.verticalCenter
            text: wide.title
            color: wide.textColor
            font.pixelSize: 13
            font.weight: Font.DemiBold
        }
    }
    SymbolIcon {
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        size: 10
        symbol: "chevron.right"
        tint: wide.chevronColor
    }
}
