// One feature of the sign-in screen: a green badge with its symbol and a short text of up to
// two lines. The row sets the text's size, one for all its pills, from their widths at the full
// size, so that a longer text never makes its own pill smaller than its neighbours.
import QtQuick
import QtQuick.Layouts

RowLayout {
    id: pill
    property string icon
    property string text
    // Set by the row; fullSize when there is room.
    property int textSize: 8
    readonly property int fullSize: 8
    // The text's widest line at the full size, and what the badge takes beside it.
    readonly property real fullTextWidth: pill.text.split("\n").reduce((widest, line) => Math.max(widest, Math.ceil(full.advanceWidth(line))), 0)
    readonly property real badgeWidth: 26 + spacing
    spacing: 6
    FontMetrics {
        id: full
        font.pixelSize: pill.fullSize
        font.weight: Font.Medium
    }
    Rectangle {
        Layout.preferredWidth: 26
        Layout.preferredHeight: 26
        Layout.minimumWidth: 26
        width: 26; height: 26; radius: 13
        color: Qt.rgba(0.1, 0.2, 0.1, 1)
        border.width: 1
        border.color: Qt.rgba(0.2, 0.8, 0.4, 0.3)
        SymbolIcon { anchors.centerIn: parent; size: 11; symbol: pill.icon; tint: Qt.rgba(0.2, 0.8, 0.4, 1) }
    }
    VTText {
        objectName: "featureText"
        text: pill.text
        font.pixelSize: pill.textSize
        font.weight: Font.Medium
        color: Qt.rgba(1, 1, 1, 0.9)
        horizontalAlignment: Text.AlignLeft
        maximumLineCount: 2
    }
}
