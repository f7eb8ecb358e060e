// One symbol of the symbol table, tinted; a name without a row draws nothing.
import QtQuick

Image {
    property string symbol
    property color tint: "white"
    property int size: 12
    width: size
    height: size
    sourceSize: Qt.size(size, size)
    fillMode: Image.PreserveAspectFit
    source: symbol.length > 0 ? "image://symbol/" + symbol + "?color=" + encodeURIComponent(tint.toString()) : ""
    visible: status === Image.Ready
}
