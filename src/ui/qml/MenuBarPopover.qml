// The root of the tray popover and of the main window, 320 wide in both: onboarding while signed
// out without both permissions, else sign-in while signed out, else the control surface, each
// inside a container that scrolls only when the screen is taller than the cap, and below it the
// way into input recovery while a review is pending.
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
        // Every screen scrolls once it is taller than the screen allows (the cap), so the window
        // that hosts it stays inside the screen: the control surface of the main window, and in
        // both hosts the onboarding pages and the sign-in screen.
        Flickable {
            id: scroller
            objectName: "fitOrScroll"
            readonly property real cap: root.popover.heightCap(root.visibleHeight)
            readonly property real wanted: screen.item ? screen.item.implicitHeight : 0
            readonly property bool overflows: wanted > cap
            Layout.preferredWidth: 320
            Layout.preferredHeight: Math.min(wanted, cap)
            contentWidth: 320
            contentHeight: wanted
            clip: true
            interactive: overflows
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {
                objectName: "mainScrollBar"
                visible: scroller.overflows
                policy: scroller.overflows ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }
            Loader {
                id: screen
                objectName: "screen:" + root.popover.route
                width: 320
                height: item ? item.implicitHeight : 0
                // A new screen starts at its top.
                onLoaded: scroller.contentY = 0
                sourceComponent: {
                    switch (root.popover.route) {
                    case "onboarding": return onboarding
                    case "signIn": return signIn
                    default: return surface
                    }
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
        ControlSurfaceView { surface: shell.newControlSurface(root.popover.showsAgentMonitoring) }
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
