// A text that changes every second, drawn by itself into an opaque picture of its box: a new text
// then repaints only this box, not the window's background and every item under it, and costs no
// text relayout. The picture's ground is the window's colour with `underlay` (the translucent fill
// of an enclosing background) over it, so the pixels are those the text would have had without
// it. While the window is not opaque, or while `backed` is false (an enclosing item fades what it
// holds), a plain text stands in. Given a `clock` (an object with a `text`) it follows that text
// without running a binding at each tick.
import QtQuick
import Vantorel.Ui

Item {
    id: ticking
    property alias text: label.text
    property alias clock: label.clock
    property font font
    font.pixelSize: 11
    property color color: VTTheme.onSurface
    property color underlay: "transparent"
    property bool backed: true
    readonly property color windowColor: Window.window ? Window.window.color : "transparent"
    readonly property bool opaque: backed && windowColor.a === 1

    implicitWidth: opaque ? label.implicitWidth : fallback.implicitWidth
    implicitHeight: opaque ? label.implicitHeight : fallback.implicitHeight
    // After the implicit size, whose binding it reads: it is then worked out once that is known.
    readonly property bool truncated: width < implicitWidth
    // Read by assistive technology as what it says; the label keeps the name current.
    Accessible.role: Accessible.StaticText

    TickingLabel {
        id: label
        objectName: "tickingLabel"
        visible: ticking.opaque
        width: ticking.width
        height: ticking.height
        spoken: ticking.Accessible
        font: ticking.font
        color: ticking.color
        backing: ticking.windowColor
        underlay: ticking.underlay
        Accessible.ignored: true
    }
    VTText {
        id: fallback
        objectName: "tickingFallback"
        visible: !ticking.opaque
        width: ticking.width
        height: ticking.height
        text: visible ? label.text : ""
        font: ticking.font
        color: ticking.color
        Accessible.ignored: true
    }
}
