// One entry of the account menu: a symbol in a 16-wide frame, the label and a spacer; the whole
// padded row takes the click.
import QtQuick
import QtQuick.Layouts

VTButton {
    id: entry
    property string label
    property string icon
    property color color: VTTheme.onSurfaceVariant
    Layout.fillWidth: true
    implicitWidth: content.implicitWidth + 16
    implicitHeight: content.implicitHeight + 12
    Accessible.name: label

    Rectangle {
        anchors.fill: parent
        radius: 5
        color: entry.hovered ? Qt.rgba(1, 1, 1, 0.06) : "transparent"
    }
    RowLayout {
        id: content
        x: 8
        y: 6
        width: parent.width - 16
        spacing: 8
        Item {
            implicitWidth: 16
            implicitHeight: 14
            SymbolIcon { anchors.centerIn: parent; symbol: entry.icon; tint: entry.color; size: 12 }
        }
        VTText {
            text: entry.label
            color: entry.color
            font.pixelSize: 12
            font.weight: Font.Medium
        }
        Item { Layout.fillWidth: true }
    }
}
