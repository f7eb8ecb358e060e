// The square icon of a catalogue client: its image when the application has one (a template image
// in the foreground colour), else its symbol at 12 in the primary colour.
import QtQuick

Item {
    id: icon
    property string source
    property string symbol
    property int size: 19
    property color tint: VTTheme.onSurface
    width: size
    height: size
    implicitWidth: size
    implicitHeight: size
    Accessible.ignored: true

    Image {
        id: picture
        anchors.fill: parent
        visible: icon.source.length > 0
        // Template images come from the asset provider, which tints them.
        source: !visible ? ""
              : icon.source.startsWith("image://asset/") ? icon.source + "?color=" + encodeURIComponent(icon.tint.toString())
              : icon.source
        sourceSize: Qt.size(icon.size * 2, icon.size * 2)
        fillMode: Image.PreserveAspectFit
    }
    SymbolIcon {
        objectName: "iconSymbol"
        anchors.centerIn: parent
        visible: icon.source.length === 0
        symbol: icon.source.length === 0 ? icon.symbol : ""
        size: 12
        tint: VTTheme.primary
    }
}
