// The logo of the signed-out screens: the application image "icon", else the computer symbol,
// swelling to 1.05 and back every 2.5 s for as long as it is shown.
import QtQuick

Item {
    id: logo
    property string source
    implicitWidth: 32
    implicitHeight: 32
    Image {
        anchors.fill: parent
        visible: logo.source.length > 0
        source: logo.source
        sourceSize: Qt.size(64, 64)
        fillMode: Image.PreserveAspectFit
    }
    SymbolIcon {
        objectName: "fallbackLogo"
        anchors.centerIn: parent
        visible: logo.source.length === 0 && status === Image.Ready
        size: 24
        symbol: logo.source.length === 0 ? "desktopcomputer" : ""
        tint: VTTheme.onSurfaceVariant
    }
    SequentialAnimation on scale {
        loops: Animation.Infinite
        running: logo.visible
        NumberAnimation { from: 1.0; to: 1.05; duration: 2500; easing.type: Easing.InOutQuad }
        NumberAnimation { from: 1.05; to: 1.0; duration: 2500; easing.type: Easing.InOutQuad }
    }
}
