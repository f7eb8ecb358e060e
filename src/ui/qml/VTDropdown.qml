// A compact pop-up field: the current value's title and the up-down chevron. Pressing it opens a
// menu window of its own just below the field (above it where the screen ends; the popover does
// not clip it and stays open), inside the screen, with one checked item; a choice is written only
// after the menu closed, dismissing it writes nothing.
import QtQuick
import QtQuick.Window

Item {
    id: field
    // Each opening asks the panel for a fresh selection object.
    required property var panel
    property var titles: []
    property int currentIndex: -1
    property string accessibleName
    readonly property alias menu: menuWindow
    signal chose(int index)

    implicitHeight: 22
    implicitWidth: 100
    opacity: enabled ? 1.0 : 0.45

    Accessible.role: Accessible.ComboBox
    Accessible.name: accessibleName
    Accessible.description: current.text
    Accessible.onPressAction: if (field.enabled) field.openMenu()

    function openMenu() {
        menuWindow.selection = field.panel.newMenuSelection()
        shell.placeMenuAtField(menuWindow, field)
        menuWindow.show()
        menuWindow.requestActivate()
    }

    Rectangle {
        anchors.fill: parent
        radius: 4
        color: Qt.rgba(VTTheme.surfaceBright.r, VTTheme.surfaceBright.g, VTTheme.surfaceBright.b, 0.5)
        border.color: VTTheme.borderLight
        border.width: 1
    }
    Row {
        x: 6
        width: parent.width - 12
        height: parent.height
        spacing: 4
        VTText {
            id: current
            objectName: "dropdownTitle"
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 13
            text: field.currentIndex >= 0 && field.currentIndex < field.titles.length ? field.titles[field.currentIndex] : ""
            font.pixelSize: 10
            color: VTTheme.onSurface
            elide: Text.ElideRight
        }
        SymbolIcon {
            anchors.verticalCenter: parent.verticalCenter
            symbol: "chevron.up.chevron.down"
            size: 9
            tint: VTTheme.onSurfaceVariant
        }
    }
    MouseArea {
        anchors.fill: parent
        enabled: field.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: field.openMenu()
    }

    Window {
        id: menuWindow
        objectName: "dropdownMenu"
        transientParent: field.Window.window
        property var selection: null
        flags: Qt.Popup | Qt.FramelessWindowHint | Qt.NoDropShadowWindowHint
        color: VTTheme.surfaceContainer
        width: Math.max(120, items.implicitWidth + 8)
        height: items.implicitHeight + 8
        // Read back once the menu is gone: the chosen position, if any and inside the list.
        onVisibleChanged: {
            if (visible || !selection) return
            const chosen = selection.chosen(field.titles.length)
            selection.destroy()
            selection = null
            if (chosen >= 0) field.chose(chosen)
        }
        Item {
            anchors.fill: parent
            focus: true
            Keys.onEscapePressed: menuWindow.close()
            Column {
                id: items
                x: 4
                y: 4
                Repeater {
                    model: field.titles
                    VTButton {
                        id: item
                        required property int index
                        required property string modelData
                        readonly property bool checked: index === field.currentIndex
                        objectName: "menuItem:" + modelData
                        text: ""
                        Accessible.name: modelData
                        Accessible.checkable: true
                        Accessible.checked: checked
                        implicitWidth: itemRow.implicitWidth + 16
                        implicitHeight: 22
                        width: Math.max(implicitWidth, items.width)
                        Rectangle { anchors.fill: parent; radius: 4; color: item.hovered ? VTTheme.primaryContainer : "transparent" }
                        Row {
                            id: itemRow
                            x: 6
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 4
                            Item {
                                width: 12
                                height: 12
                                SymbolIcon { anchors.centerIn: parent; visible: item.checked && status === Image.Ready; symbol: "checkmark"; size: 10; tint: VTTheme.onSurface }
                            }
                            VTText { text: item.modelData; font.pixelSize: 12 }
                        }
                        onClicked: {
                            if (menuWindow.selection) menuWindow.selection.itemSelected(index)
                            menuWindow.close()
                        }
                    }
                }
            }
        }
    }
}
