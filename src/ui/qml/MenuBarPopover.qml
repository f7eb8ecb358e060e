// The root of the tray popover and of the main window, 320 wide in both: onboarding while signed
// out without both permissions, else sign-in while signed out, else the control surface (in the
// main window inside a container that scrolls only when the surface is taller than the cap), and
// below it the way into input recovery while a review is pending.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    id: root
    objectName: "menuBarPopover"
    required property var popover
    // The height of the screen's available area, -1 without a screen.
    property real visibleHeight: -1
    function t(key) { I18n.currentLanguage; return I18n.text(key) }

    width: 320
    implicitWidth: 320
    implicitHeight: column.implicitHeight

    Component.onCompleted: popover.appeared()
    Connections {
        target: root.Window.window
        function onVisibleChanged() { if (root.Window.window.visible) root.popover.appeared() }
    }

    ColumnLayout {
        id: column
        width: 320
        spacing: 0
        Loader {
            id: screen
            objectName: "screen:" + root.popover.route
            Layout.preferredWidth: 320
            Layout.preferredHeight: item ? item.implicitHeight : 0
            sourceComponent: {
                switch (root.popover.route) {
                case "onboarding": return onboarding
                case "signIn": return signIn
                case "controlSurface": return surface
                default: return fitOrScroll
                }
            }
        }
        VTButton {
            objectName: "recoveryButton"
            visible: root.popover.showsRecoveryButton
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 12
            bordered: true
            text: root.popover.recoveryButtonText
            onClicked: root.popover.openRecovery()
        }
    }

    Component {
        id: onboarding
        ViewSlot { name: "onboarding"; context: root.popover; width: 320 }
    }
    Component {
        id: signIn
        ViewSlot { name: "signIn"; context: root.popover; width: 320 }
    }
    Component {
        id: surface
        ControlSurfaceView { surface: shell.newControlSurface(false) }
    }
    Component {
        id: fitOrScroll
        Flickable {
            id: scroller
            objectName: "fitOrScroll"
            readonly property real cap: root.popover.heightCap(root.visibleHeight)
            readonly property bool overflows: content.implicitHeight > cap
            width: 320
            implicitWidth: 320
            implicitHeight: Math.min(content.implicitHeight, cap)
            contentWidth: 320
            contentHeight: content.implicitHeight
            clip: true
            interactive: overflows
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {
                objectName: "mainScrollBar"
                visible: scroller.overflows
                policy: scroller.overflows ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }
            ControlSurfaceView {
                id: content
                surface: shell.newControlSurface(true)
            }
        }
    }

    // The input-recovery sheet: a window of its own over the popover, which stays open.
    SheetWindow {
        objectName: "inputRecoverySheet"
        presenter: root
        open: root.popover.showingInputRecovery
        busy: inputSheet.item ? inputSheet.item.busy : false
        onDismissed: root.popover.recoveryDismissed()
        ViewSlot {
            id: inputSheet
            name: "inputRecovery"
            context: root.popover
            active: root.popover.hasRecoveryController && root.popover.showingInputRecovery
        }
    }
}
