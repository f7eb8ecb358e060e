// The account menu, opened from the connection-status button: who is signed in, the language,
// connect or disconnect, agent hooks, sign-out, clearing the local database, the web site,
// updates and quit. A menu window of its own below the button, moved inside the screen (the
// popover may be shorter than the menu), built fresh (with its own view state) each time it opens.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window

Window {
    id: menu
    objectName: "accountMenu"
    property var model: shell.newAccountMenu()
    function t(key) { I18n.currentLanguage; return I18n.text(key) }
    signal closed()

    flags: Qt.Popup | Qt.FramelessWindowHint | Qt.NoDropShadowWindowHint
    color: VTTheme.surfaceContainer
    width: 220
    height: frame.implicitHeight

    // Below `anchor`, its right edge on the anchor's.
    function openBelow(anchor) {
        model = shell.newAccountMenu()
        transientParent = anchor.Window.window
        shell.placeMenu(menu, anchor.mapToGlobal(anchor.width - width, anchor.height + 6))
        show()
        requestActivate()
    }
    onVisibleChanged: if (!visible) closed()
    Connections {
        target: menu.model
        function onCloseRequested() { menu.close() }
    }

    Rectangle {
        id: frame
        objectName: "accountMenuFrame"
        width: menu.width
        implicitHeight: content.implicitHeight + 16
        height: implicitHeight
        color: VTTheme.surfaceContainer
        border.color: VTTheme.borderLight
        border.width: 1
        focus: true
        Keys.onEscapePressed: menu.close()

        ColumnLayout {
            id: content
            y: 8
            width: parent.width

            spacing: 0
            // Account.
            ColumnLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.topMargin: 6
                Layout.bottomMargin: 6
                spacing: 2
                VTText {
                    text: menu.t("menu.account").toUpperCase()
                    font.pixelSize: 10
                    font.weight: Font.Medium
                    font.letterSpacing: 0.5
                    color: VTTheme.onSurfaceVariant
                    opacity: 0.6
                }
                VTText {
                    objectName: "accountEmail"
                    Layout.fillWidth: true
                    text: menu.model.truncatedEmail
                    font.pixelSize: 12
                    font.weight: Font.Medium
                    elide: Text.ElideRight
                }
            }
            // Language.
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.topMargin: 6
                Layout.bottomMargin: 6
                spacing: 6
                VTText {
                    text: menu.t("menu.language").toUpperCase()
                    font.pixelSize: 10
                    font.weight: Font.Medium
                    font.letterSpacing: 0.5
                    color: VTTheme.onSurfaceVariant
                    opacity: 0.6
                }
                Item { Layout.fillWidth: true }
                Rectangle {
                    implicitWidth: 56
                    implicitHeight: 20
                    radius: 6
                    color: VTTheme.surfaceHighest
                    clip: true
                    Row {
                        LanguageButton {
                            objectName: "languageEN"
                            title: "EN"
                            isSelected: menu.model.language === "en"
                            onClicked: menu.model.chooseLanguage("en")
                        }
                        LanguageButton {
                            objectName: "languageES"
                            title: "ES"
                            isSelected: menu.model.language === "es"
                            onClicked: menu.model.chooseLanguage("es")
                        }
                    }
                }
            }
            Rectangle { Layout.fillWidth: true; Layout.leftMargin: 8; Layout.rightMargin: 8; height: 1; color: VTTheme.borderLight }
            // Actions.
            ColumnLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.topMargin: 6
                Layout.bottomMargin: 6
                spacing: 0
                MenuEntry {
                    objectName: "connectEntry"
                    label: menu.model.offersConnect ? menu.t("popover.connect") : menu.t("popover.disconnect")
                    icon: menu.model.offersConnect ? "bolt.fill" : "bolt.slash"
                    color: menu.model.offersConnect ? VTTheme.primaryContainer : VTTheme.onSurfaceVariant
                    onClicked: menu.model.connectOrDisconnect()
                }
                MenuEntry {
                    objectName: "agentHooksEntry"
                    label: menu.t("agent_hooks.menu")
                    icon: "point.3.connected.trianglepath.dotted"
                    onClicked: menu.model.showAgentHooks()
                }
                MenuEntry {
                    objectName: "signOutEntry"
                    label: menu.t("popover.sign_out")
                    icon: "rectangle.portrait.and.arrow.right"
                    color: VTTheme.error
                    onClicked: menu.model.signOut()
                }
                MenuEntry {
                    objectName: "clearDatabaseEntry"
                    label: menu.t("menu.clear_database")
                    icon: "trash"
                    color: VTTheme.error
                    onClicked: menu.model.askToClearDatabase()
                }
            }
            Rectangle { Layout.fillWidth: true; Layout.leftMargin: 8; Layout.rightMargin: 8; height: 1; color: VTTheme.borderLight }
            // Application.
            ColumnLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.topMargin: 6
                Layout.bottomMargin: 6
                spacing: 0
                MenuEntry {
                    objectName: "aboutEntry"
                    label: menu.t("popover.about")
                    icon: "info.circle"
                    onClicked: menu.model.openAbout()
                }
                RowLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: 8
                    Layout.rightMargin: 8
                    Layout.topMargin: 4
                    Layout.bottomMargin: 4
                    VTText {
                        objectName: "appVersion"
                        text: menu.model.appVersion
                        font.pixelSize: 11
                        color: VTTheme.onSurfaceVariant
                        opacity: 0.4
                    }
                    Item { Layout.fillWidth: true }
                    VTButton {
                        objectName: "checkUpdatesLink"
                        text: menu.t("menu.check_updates")
                        fontSize: 10
                        textColor: VTTheme.primaryContainer
                        onClicked: menu.model.checkForUpdates()
                    }
                }
                MenuEntry {
                    objectName: "quitEntry"
                    label: menu.t("popover.quit")
                    icon: "xmark.circle"
                    onClicked: menu.model.quit()
                }
            }
        }
    }

    // The confirmation before the local database is cleared.
    Popup {
        id: confirmation
        objectName: "clearConfirmation"
        parent: frame
        x: (menu.width - width) / 2
        width: 208
        modal: true
        padding: 12
        visible: menu.model.showingClearConfirmation
        closePolicy: Popup.CloseOnEscape
        onClosed: if (menu.model.showingClearConfirmation) menu.model.cancelClearDatabase()
        background: Rectangle { color: VTTheme.surfaceBright; radius: 8 }
        contentItem: ColumnLayout {
            spacing: 8
            VTText {
                Layout.fillWidth: true
                text: menu.t("menu.clear_database")
                font.pixelSize: 12
                font.weight: Font.DemiBold
                wrapMode: Text.WordWrap
            }
            VTText {
                Layout.fillWidth: true
                text: menu.t("menu.clear_database_confirm")
                font.pixelSize: 11
                wrapMode: Text.WordWrap
                color: VTTheme.onSurfaceVariant
            }
            RowLayout {
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                VTButton {
                    objectName: "clearCancel"
                    bordered: true
                    text: menu.t("menu.clear_database_cancel")
                    onClicked: menu.model.cancelClearDatabase()
                }
                VTButton {
                    objectName: "clearConfirm"
                    bordered: true
                    text: menu.t("menu.clear_database_ok")
                    textColor: "#FF453A"
                    onClicked: menu.model.confirmClearDatabase()
                }
            }
        }
    }
}
