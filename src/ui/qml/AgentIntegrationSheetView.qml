// The agent integration sheet: header, the picker or the setup page of the selected client (or
// the sign-in hint), the status lines and the footer; dark whatever the system says. The removal
// confirmation covers it while one is pending.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Rectangle {
    id: view
    required property var sheet
    function t(key, args) { I18n.currentLanguage; return I18n.text(key, args || []) }
    objectName: "agentIntegrationSheet"
    implicitWidth: 510
    implicitHeight: 490
    color: VTTheme.surface
    Component.onCompleted: view.sheet.appeared()
    // Each page (the picker, one client's setup) opens at its top, not where the last one was.
    readonly property string page: view.sheet.configuring ? "setup:" + view.sheet.selectedId : "picker"
    onPageChanged: scroller.contentY = 0

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ColumnLayout {
            Layout.fillWidth: true
            Layout.margins: 20
            spacing: 6
            VTText {
                objectName: "sheetTitle"
                Layout.fillWidth: true
                text: view.sheet.title
                font.pixelSize: 17
                font.bold: true
                wrapMode: Text.Wrap
                Layout.preferredWidth: parent ? parent.width : 0
                Accessible.role: Accessible.Heading
            }
            VTText {
                objectName: "sheetSubtitle"
                Layout.fillWidth: true
                text: view.sheet.subtitle
                color: VTTheme.onSurfaceVariant
                font.pixelSize: 12
                wrapMode: Text.Wrap
                Layout.preferredWidth: parent ? parent.width : 0
            }
        }
        Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: VTTheme.borderLight }

        Flickable {
            id: scroller
            objectName: "sheetScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: width
            contentHeight: content.implicitHeight + 40
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            ColumnLayout {
                id: content
                x: 20
                y: 20
                width: scroller.width - 40
                spacing: 14

                Loader {
                    objectName: "picker"
                    active: !view.sheet.configuring
                    visible: active
                    Layout.fillWidth: true
                    sourceComponent: AgentPicker { sheet: view.sheet; width: content.width }
                }
                VTText {
                    objectName: "signInHint"
                    visible: view.sheet.configuring && !view.sheet.hasContext
                    Layout.fillWidth: true
                    text: view.t("agent_hooks.sign_in")
                    color: VTTheme.onSurfaceVariant
                    wrapMode: Text.Wrap
                    Layout.preferredWidth: parent ? parent.width : 0
                }
                Loader {
                    objectName: "setupPage"
                    active: view.sheet.configuring && view.sheet.hasContext
                    visible: active
                    Layout.fillWidth: true
                    sourceComponent: AgentSetupPage { sheet: view.sheet; width: content.width }
                }
            }
        }
        Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: VTTheme.borderLight }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 14
            Layout.bottomMargin: 14
            spacing: 6
            VTText {
                objectName: "sheetError"
                visible: view.sheet.error.length > 0
                Layout.fillWidth: true
                text: view.sheet.error
                color: VTTheme.error
                wrapMode: Text.Wrap
                Layout.preferredWidth: parent ? parent.width : 0
            }
            VTText {
                objectName: "sheetMessage"
                visible: view.sheet.message.length > 0
                Layout.fillWidth: true
                text: view.sheet.message
                color: VTTheme.onSurfaceVariant
                wrapMode: Text.Wrap
                Layout.preferredWidth: parent ? parent.width : 0
            }
            RowLayout {
                objectName: "sheetFooter"
                Layout.fillWidth: true
                VTButton {
                    objectName: "footerBack"
                    visible: view.sheet.footer.back
                    text: view.t("agent_integrations.back")
                    bordered: true
                    onClicked: view.sheet.back()
                }
                VTButton {
                    objectName: "footerDocs"
                    visible: view.sheet.footer.back
                    text: view.t("agent_integrations.docs")
                    textColor: VTTheme.primary
                    onClicked: view.sheet.perform("openDocumentation")
                }
                Item { Layout.fillWidth: true }
                VTButton {
                    objectName: "footerCancel"
                    visible: view.sheet.footer.cancel
                    text: view.t("agent_integrations.cancel")
                    bordered: true
                    onClicked: view.sheet.close()
                }
                VTButton {
                    objectName: "footerDone"
                    visible: view.sheet.footer.done
                    text: view.t("agent_integrations.done")
                    bordered: true
                    onClicked: view.sheet.close()
                }
                VTButton {
                    objectName: "footerSetUp"
                    visible: view.sheet.footer.setUp
                    text: view.sheet.footer.setUpTitle
                    bordered: true
                    textColor: "white"
                    Rectangle { anchors.fill: parent; radius: 4; color: VTTheme.primaryContainer; z: -1 }
                    onClicked: view.sheet.setUpSelected()
                }
            }
        }
    }

    Shortcut {
        sequence: "Escape"
        enabled: view.sheet.footer.cancel && !view.sheet.removal.present
        onActivated: view.sheet.close()
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: (view.sheet.footer.setUp || view.sheet.footer.done) && !view.sheet.removal.present
        onActivated: view.sheet.footer.setUp ? view.sheet.setUpSelected() : view.sheet.close()
    }

    // The removal confirmation, made only while one is pending.
    Loader {
        objectName: "removalDialog"
        anchors.fill: parent
        active: view.sheet.removal.present
        visible: active
        sourceComponent: Rectangle {
            color: Qt.rgba(0, 0, 0, 0.55)
            MouseArea { anchors.fill: parent }
            Rectangle {
                anchors.centerIn: parent
                width: Math.min(parent.width - 60, 340)
                height: dialogColumn.implicitHeight + 32
                radius: 10
                color: VTTheme.surfaceBright
                ColumnLayout {
                    id: dialogColumn
                    x: 16
                    y: 16
                    width: parent.width - 32
                    spacing: 10
                    VTText {
                        objectName: "removalTitle"
                        Layout.fillWidth: true
                        text: view.sheet.removal.label
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        wrapMode: Text.Wrap
                        Layout.preferredWidth: parent ? parent.width : 0
                    }
                    VTText {
                        objectName: "removalDetail"
                        Layout.fillWidth: true
                        text: view.sheet.removal.detail || ""
                        color: VTTheme.onSurfaceVariant
                        wrapMode: Text.Wrap
                        Layout.preferredWidth: parent ? parent.width : 0
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Item { Layout.fillWidth: true }
                        VTButton {
                            objectName: "removalCancel"
                            text: view.t("agent_integrations.cancel")
                            bordered: true
                            onClicked: view.sheet.cancelRemoval()
                        }
                        VTButton {
                            objectName: "removalConfirm"
                            text: view.sheet.removal.label
                            bordered: true
                            textColor: VTTheme.error
                            onClicked: view.sheet.confirmRemoval()
                        }
                    }
                }
                Shortcut {
                    sequence: "Escape"
                    enabled: view.sheet.removal.present
                    onActivated: view.sheet.cancelRemoval()
                }
            }
        }
    }
}
