// A hover tooltip whose text is drawn by VTText.
import QtQuick
import QtQuick.Controls

ToolTip {
    id: tip
    property string tipText
    delay: 500
    contentItem: VTText {
        text: tip.tipText
        color: "white"
        font.pixelSize: 11
    }
    background: Rectangle {
        color: "#2B2B2B"
        radius: 4
        border.color: VTTheme.borderLight
    }
}
