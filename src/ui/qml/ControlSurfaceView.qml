// What a signed-in owner sees: the top bar with the computer's name and the connection status
// (which opens the account menu), then the control section (session link and QR code, privacy
// note, permission warning), agent monitoring (main window only), keep-awake, reminders and
// folder access, each under its own condition.
import QtQuick
import QtQuick.Layouts

Item {
    id: view
    required property var surface
    function t(key, args) { I18n.currentLanguage; return I18n.text(key, args || []) }

    width: 320
    implicitWidth: 320
    implicitHeight: topBar.height + 12 + sections.implicitHeight + 16

    Item {
        id: topBar
        objectName: "topBar"
        width: parent.width
        height: 40
        VTText {
            objectName: "deviceName"
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.right: statusButton.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            text: view.surface.displayName
            font.pixelSize: 11
            font.weight: Font.Medium
            font.letterSpacing: 0.3
            color: Qt.rgba(1, 1, 1, 0.8)
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        VTButton {
            id: statusButton
            objectName: "statusButton"
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            implicitWidth: statusRow.implicitWidth + 16
            implicitHeight: statusRow.implicitHeight + 8
            width: implicitWidth
            height: implicitHeight
            Accessible.name: view.surface.statusLabel
            Rectangle {
                anchors.fill: parent
                radius: 6
                color: Qt.rgba(1, 1, 1, 0.06)
                border.color: Qt.rgba(1, 1, 1, 0.1)
                border.width: 0.5
            }
            Row {
                id: statusRow
                x: 8
                y: 4
                spacing: 5
                Image {
                    objectName: "statusImage"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: view.surface.statusImage.length > 0
                    source: view.surface.statusImage
                    width: 14
                    height: 14
                    sourceSize: Qt.size(14, 14)
                    fillMode: Image.PreserveAspectFit
                }
                VTText {
                    objectName: "statusLabel"
                    anchors.verticalCenter: parent.verticalCenter
                    text: view.surface.statusLabel
                    font.pixelSize: 10
                    font.weight: Font.Medium
                    font.letterSpacing: -0.2
                    color: view.surface.statusColor
                }
                SymbolIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    symbol: "chevron.down"
                    size: 7
                    tint: Qt.rgba(1, 1, 1, 0.35)
                }
            }
            onClicked: {
                view.surface.showingMenu = true
                accountMenu.openBelow(statusButton)
            }
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: VTTheme.borderLight
        }
    }
    AccountMenuView {
        id: accountMenu
        onClosed: view.surface.showingMenu = false
    }

    ColumnLayout {
        id: sections
        x: 12
        y: topBar.height + 12
        width: parent.width - 24
        spacing: 16

        // Control section: only while connected with a session.
        ColumnLayout {
            objectName: "controlSection"
            visible: view.surface.showsControlSection
            Layout.fillWidth: true
            spacing: 12
            // The QR block, centred on the surface: a positioner, so it is placed again when the
            // section comes and goes with the session.
            Column {
                objectName: "qrBlock"
                Layout.fillWidth: true
                spacing: 12
                VTText {
                    objectName: "controlTitle"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: view.t("popover.control_this_mac")
                    font.pixelSize: 13
                }
                QRCodeView {
                    objectName: "qrCode"
                    surface: view.surface
                    compact: true
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 140
                }
                VTButton {
                    id: copyButton
                    objectName: "copyLinkButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    implicitWidth: 140
                    implicitHeight: 26
                    width: 140
                    height: 26
                    enabled: view.surface.canCopyLink
                    Accessible.name: copyText.text
                    Rectangle {
                        objectName: "copyLinkBackground"
                        anchors.fill: parent
                        radius: 6
                        color: view.surface.copied ? VTTheme.secondaryContainer : VTTheme.surfaceBright
                    }
                    Row {
                        anchors.centerIn: parent
                        spacing: 4
                        SymbolIcon {
                            anchors.verticalCenter: parent.verticalCenter
                            symbol: view.surface.copied ? "checkmark" : "link"
                            size: 11
                            tint: "white"
                        }
                        VTText {
                            id: copyText
                            objectName: "copyLinkText"
                            anchors.verticalCenter: parent.verticalCenter
                            text: view.surface.copied ? view.t("popover.copied") : view.t("popover.copy_link")
                            font.pixelSize: 11
                            font.weight: Font.Medium
                            color: "white"
                        }
                    }
                    onClicked: view.surface.copyControlLink()
                }
            }
            VTText {
                Layout.fillWidth: true
                Layout.topMargin: 4
                text: view.t("privacy.microcopy")
                font.pixelSize: 10
                color: VTTheme.onSurfaceVariant
                opacity: 0.6
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }
            ColumnLayout {
                objectName: "permissionWarning"
                visible: view.surface.showsPermissionWarning
                Layout.fillWidth: true
                spacing: 6
                VTText {
                    Layout.fillWidth: true
                    text: view.t("perm.qr_blocked")
                    font.pixelSize: 11
                    color: VTTheme.onSurfaceVariant
                    opacity: 0.7
                    wrapMode: Text.WordWrap
                }
                PermissionRow {
                    objectName: "screenRecordingRow"
                    visible: view.surface.showsScreenRecordingRow
                    Layout.fillWidth: true
                    label: view.t("perm.screen_recording")
                    state: view.surface.screenRecordingState
                    settingsURL: "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"
                    buttonLabel: view.t("perm.open_settings")
                    onRequested: view.surface.permissionRowTapped(label, settingsURL)
                }
                PermissionRow {
                    objectName: "accessibilityRow"
                    visible: view.surface.showsAccessibilityRow
                    Layout.fillWidth: true
                    label: view.t("perm.accessibility")
                    state: view.surface.accessibilityState
                    settingsURL: "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"
                    buttonLabel: view.t("perm.open_settings")
                    onRequested: view.surface.permissionRowTapped(label, settingsURL)
                }
            }
        }

        ViewSlot {
            name: "agentMonitoring"
            context: view.surface
            visible: view.surface.showsAgentMonitoring
            active: view.surface.showsAgentMonitoring
            Layout.fillWidth: true
        }

        // Keep-awake: always.
        ColumnLayout {
            objectName: "keepAwakeSection"
            Layout.fillWidth: true
            spacing: 0
            Rectangle { Layout.fillWidth: true; Layout.bottomMargin: 12; implicitHeight: 1; color: VTTheme.borderFaint }
            ViewSlot { name: "caffeine"; context: view.surface; Layout.fillWidth: true }
        }

        // Reminders: only while one is still scheduled.
        ColumnLayout {
            objectName: "remindersSection"
            visible: view.surface.showsReminders
            Layout.fillWidth: true
            spacing: 0
            Rectangle { Layout.fillWidth: true; Layout.bottomMargin: 12; implicitHeight: 1; color: VTTheme.borderFaint }
            ViewSlot { name: "scheduledTasks"; context: view.surface; active: view.surface.showsReminders; Layout.fillWidth: true }
        }

        // Folder access: with folders, or while Full Disk Access is not granted.
        ColumnLayout {
            objectName: "folderSection"
            visible: view.surface.showsFolderSection
            Layout.fillWidth: true
            spacing: 0
            Rectangle { Layout.fillWidth: true; Layout.bottomMargin: 12; implicitHeight: 1; color: VTTheme.borderFaint }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 8
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    SymbolIcon {
                        objectName: "folderInfoIcon"
                        visible: !view.surface.hasFolders && status === Image.Ready
                        symbol: "info.circle.fill"
                        tint: "#8E8E93"
                        size: 12
                    }
                    VTText {
                        text: view.t("perm.fda")
                        font.pixelSize: 11
                        font.weight: Font.DemiBold
                    }
                    Item { Layout.fillWidth: true }
                    VTButton {
                        objectName: "chooseFoldersButton"
                        bordered: true
                        fontSize: 10
                        text: view.surface.hasFolders ? view.t("perm.reselect_folders") : view.t("perm.choose_folders")
                        onClicked: view.surface.chooseFolders()
                    }
                }
                VTText {
                    Layout.fillWidth: true
                    text: view.surface.hasFolders ? view.t("perm.fda_files_granted") : view.t("perm.fda_files")
                    font.pixelSize: 10
                    color: VTTheme.onSurfaceVariant
                    opacity: 0.6
                    wrapMode: Text.WordWrap
                }
                PopoverPillCarousel {
                    objectName: "folderCarousel"
                    visible: view.surface.hasFolders
                    Layout.fillWidth: true
                    Layout.preferredHeight: implicitHeight
                    Repeater {
                        model: view.surface.folders
                        PopoverPill {
                            objectName: "folderPill"
                            SymbolIcon { symbol: "folder.fill"; size: 10; tint: VTTheme.primary }
                            VTText {
                                text: modelData.name
                                font.pixelSize: 10
                                font.weight: Font.Medium
                                maximumLineCount: 1
                                MouseArea {
                                    id: nameHover
                                    anchors.fill: parent
                                    hoverEnabled: true
                                    acceptedButtons: Qt.NoButton
                                }
                                VTToolTip { tipText: modelData.path; visible: nameHover.containsMouse }
                            }
                            VTButton {
                                objectName: "removeFolderButton"
                                implicitWidth: 11
                                implicitHeight: 11
                                helpText: view.t("perm.remove_folder")
                                SymbolIcon {
                                    anchors.centerIn: parent
                                    symbol: "xmark.circle.fill"
                                    size: 11
                                    tint: Qt.rgba(VTTheme.onSurfaceVariant.r, VTTheme.onSurfaceVariant.g,
                                                  VTTheme.onSurfaceVariant.b, 0.8)
                                }
                                onClicked: view.surface.removeFolder(modelData.path)
                            }
                        }
                    }
                }
            }
        }

        // The file manager's consent: while a folder or Full Disk Access is granted.
        ColumnLayout {
            objectName: "finderSection"
            visible: view.surface.showsFileManagerRow
            Layout.fillWidth: true
            spacing: 0
            Rectangle { Layout.fillWidth: true; Layout.bottomMargin: 12; implicitHeight: 1; color: VTTheme.borderFaint }
            Loader {
                Layout.fillWidth: true
                active: view.surface.showsFileManagerRow
                source: "FileManagerPermissionView.qml"
            }
        }
    }
}
