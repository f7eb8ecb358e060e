// One feature of the sign-in screen: a green badge with its symbol and a short text of up to
// two lines, which gives up width when the row is narrower than its texts and then draws them
// smaller rather than cut them short (the Spanish texts are longer).
import QtQuick
import QtQuick.Layouts

RowLayout {
    id: pill
    property string icon
    property string text
    spacing: 6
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
        Layout.fillWidth: true
        Layout.preferredWidth: implicitWidth
        text: pill.text
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: 6
        font.pixelSize: 8
        font.weight: Font.Medium
        color: Qt.rgba(1, 1, 1, 0.9)
        horizontalAlignment: Text.AlignLeft
        maximumLineCount: 2
    }
}
