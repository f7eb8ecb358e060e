// The session link as a QR code on a white card, or "No active session" without a network link.
import QtQuick

Item {
    id: view
    required property var surface
    property bool compact: true
    readonly property int side: compact ? 120 : 160
    readonly property bool hasCode: surface.networkSessionURL.length > 0 && code.status === Image.Ready

    implicitWidth: side
    implicitHeight: hasCode ? side : 50

    // Counted each time it comes on screen: its own section shown in an open window, or its window
    // shown; `visible` follows every ancestor's visibility.
    readonly property bool onScreen: view.visible && view.Window.window !== null
                                     && view.Window.visibility !== Window.Hidden
    property bool wasOnScreen: false
    function announce() {
        if (view.onScreen && !view.wasOnScreen) view.surface.qrViewed()
        view.wasOnScreen = view.onScreen
    }
    onOnScreenChanged: announce()
    Component.onCompleted: announce()

    Rectangle {
        // The card's shadow: black at 0.1, 1 down.
        x: card.x
        y: card.y + 1
        width: card.width
        height: card.height
        radius: 12
        color: Qt.rgba(0, 0, 0, 0.1)
        visible: view.hasCode
    }
    Rectangle {
        id: card
        anchors.horizontalCenter: parent.horizontalCenter
        width: view.side
        height: view.side
        radius: 12
        color: "white"
        visible: view.hasCode
        Image {
            id: code
            objectName: "qrImage"
            anchors.fill: parent
            anchors.margins: 10
            smooth: false
            mipmap: false
            cache: false
            fillMode: Image.PreserveAspectFit
            source: view.surface.networkSessionURL.length > 0
                    ? "image://qr/" + encodeURIComponent(view.surface.networkSessionURL) : ""
        }
    }
    VTText {
        anchors.centerIn: parent
        visible: !view.hasCode
        text: "No active session"
        font.pixelSize: 11
        color: VTTheme.onSurfaceVariant
        opacity: 0.5
    }
}
