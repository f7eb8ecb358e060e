// The "info.circle" symbol of an option row; while the pointer rests on it a 300-wide popover
// hangs above it with the option's title and explanation, pushed inside the window that holds it
// (the popover and the main window are 320 wide).
import QtQuick
import QtQuick.Controls

Item {
    id: info
    objectName: "infoSymbol"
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
        // Below the symbol when the window has no room above it: over the symbol it would take
        // the pointer's hover and close again.
        onAboutToShow: y = info.mapToItem(null, 0, 0).y - implicitHeight - 6 >= margins ? -implicitHeight - 6 : info.height + 6
        padding: 14
        margins: 6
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
