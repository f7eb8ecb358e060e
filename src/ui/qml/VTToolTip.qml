// A hover tooltip whose text is drawn by VTText, wrapped to stay inside its window (a folder's
// path can be wider than the popover).
import QtQuick
import QtQuick.Controls

ToolTip {
    id: tip
    property string tipText
    delay: 500
    margins: 6
    readonly property real room: tip.parent && tip.parent.Window.window ? tip.parent.Window.window.width - 2 * margins : 300
    width: Math.min(implicitWidth, room)
    contentItem: VTText {
        text: tip.tipText
        color: "white"
        font.pixelSize: 11
        wrapMode: Text.WrapAnywhere
    }
    background: Rectangle {
        color: "#2B2B2B"
        radius: 4
        border.color: VTTheme.borderLight
    }
}
