// A text that changes every second, over an opaque copy of what lies behind it: a new text then
// repaints only this box, not the window's background and every item under it. The copy is the
// window's colour with `underlay` (the translucent fill of an enclosing background) over it, so
// the pixels are those the text would have had without it. It stays away while the window is not
// opaque, or while `backed` is false (an enclosing item fades what it holds).
import QtQuick

VTText {
    id: ticking
    property color underlay: "transparent"
    property bool backed: true

    Rectangle {
        objectName: "tickingBacking"
        readonly property color windowColor: Window.window ? Window.window.color : "transparent"
        z: -1
        anchors.fill: parent
        visible: ticking.backed && windowColor.a === 1
        color: windowColor
        Rectangle {
            anchors.fill: parent
            visible: ticking.underlay.a > 0
            color: ticking.underlay
        }
    }
}
