// The "info.circle" symbol of an option row; while the pointer rests on it a 300-wide popover
// hangs above it with the option's title and explanation.
import QtQuick
import QtQuick.Controls

Item {
    id: info
    property string title
    property string body
    property color tint: VTTheme.onSurfaceVariant
    readonly property bool shown: area.containsMouse
    implicitWidth: 9
    implicitHeight: 9

    SymbolIcon { anchors.centerIn: parent; symbol: "info.circle"; size: 9; tint: info.tint; opacity: 0.5 }
    MouseArea {
        id: area
        anchors.fill: parent
        anchors.margins: -3
        hoverEnabled: true
        acceptedButtons: Qt.NoButton
    }
    Popup {
        objectName: "infoPopover"
        visible: info.shown
        width: 300
        x: Math.round(info.width / 2 - width / 2)
        y: -height - 6
        padding: 14
        closePolicy: Popup.NoAutoClose
        background: Rectangle { color: VTTheme.surfaceContainer; radius: 8; border.color: VTTheme.borderLight }
        contentItem: Column {
            spacing: 10
            VTText {
                width: 272
                text: info.title
                font.pixelSize: 12
                font.weight: Font.DemiBold
                color: VTTheme.onSurface
                wrapMode: Text.WordWrap
            }
            VTText {
                width: 272
                text: info.body
                font.pixelSize: 11
                lineHeightMode: Text.FixedHeight
                lineHeight: 14 + 3
                color: VTTheme.onSurfaceVariant
                wrapMode: Text.WordWrap
            }
        }
    }
}
