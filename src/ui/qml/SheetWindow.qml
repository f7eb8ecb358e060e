// A sheet: a modal window of its own, transient for the window that presents it and centred over
// it inside the screen, 470 wide and as tall as its content unless the caller sizes it. While
// `busy` it refuses Escape and the window manager's close; it tells its presenter when it went
// away (`dismissed`).
import QtQuick
import QtQuick.Window

Window {
    id: sheet
    property bool open: false
    property bool busy: false
    property Item presenter: null
    default property alias content: holder.data
    signal dismissed()

    transientParent: presenter ? presenter.Window.window : null
    modality: Qt.WindowModal
    flags: Qt.Dialog
    width: 470
    height: Math.max(1, holder.childrenRect.height)
    color: VTTheme.surfaceContainer

    function present() {
        shell.placeSheet(sheet, sheet.transientParent)
        show()
    }
    onOpenChanged: open ? present() : close()
    Component.onCompleted: if (open) present()
    // Content that grows keeps the sheet inside the screen.
    onHeightChanged: if (visible) shell.placeSheet(sheet, sheet.transientParent)
    onClosing: (close) => { if (sheet.busy) close.accepted = false }
    onVisibleChanged: if (!visible && open) dismissed()

    Item {
        id: holder
        width: sheet.width
        focus: true
        Keys.onEscapePressed: if (!sheet.busy) sheet.close()
    }
}
