// The keep-awake panel: the managed view while an agent's power intent holds the resource, else
// the active view while the owner's session runs, else the inactive view; below it at most one
// notice and always "Review sleep settings". Every control calls one state operation and the
// panel redraws from what the state publishes.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    id: view
    objectName: "caffeineView"
    property var context: null
    readonly property var panel: shell.newKeepAwake()
    function t(key, args) { I18n.currentLanguage; return I18n.text(key, args || []) }
    function withOpacity(c, a) { return Qt.rgba(c.r, c.g, c.b, a) }
    readonly property color switchTint: panel.caffeineActive ? VTTheme.tertiaryContainer : VTTheme.primaryContainer

    width: parent ? parent.width : 296
    implicitWidth: 296
    implicitHeight: column.implicitHeight

    ColumnLayout {
        id: column
        width: parent.width
        spacing: 8

        Loader {
            id: chosen
            objectName: "caffeine:" + view.panel.view
            Layout.fillWidth: true
            Layout.preferredHeight: item ? item.implicitHeight : 0
            enabled: !view.panel.viewDisabled
            opacity: enabled ? 1 : 0.5
            sourceComponent: view.panel.view === "managed" ? managedView
                           : view.panel.view === "active" ? activeView : inactiveView
        }
        VTText {
            objectName: "caffeineNotice"
            visible: view.panel.notice.length > 0
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: view.panel.notice
            font.pixelSize: 10
            color: view.panel.noticeIsWarning ? "orange" : VTTheme.onSurfaceVariant
        }
        VTButton {
            objectName: "reviewSleepSettings"
            Layout.alignment: Qt.AlignHCenter
            text: view.t("recovery.open")
            fontSize: 10
            textColor: VTTheme.primary
            onClicked: view.panel.openRecovery()
        }
    }

    // The recovery sheet: a window of its own over the popover, which stays open. Without a
    // recovery controller it has no content.
    SheetWindow {
        objectName: "powerRecoverySheet"
        presenter: view
        open: view.panel.showingPowerRecovery
        busy: sheetContent.item ? sheetContent.item.busy : false
        onDismissed: view.panel.recoveryDismissed()
        ViewSlot {
            id: sheetContent
            name: "powerRecovery"
            context: view.panel
            active: view.panel.hasRecoveryController && view.panel.showingPowerRecovery
        }
    }

    // ---- the option rows ----
    component LidClosedRow: ColumnLayout {
        id: lid
        property color themeColor
        Layout.fillWidth: true
        spacing: 2
        visible: view.panel.isLaptop
        KeepAwakeOptionRow {
            objectName: "lidClosedRow"
            symbol: "laptopcomputer.and.arrow.down"
            label: view.t("caffeine.keep_lid_closed")
            symbolColor: view.withOpacity(lid.themeColor, 0.7)
            labelColor: view.withOpacity(lid.themeColor, 0.7)
            infoColor: lid.themeColor
            infoTitle: view.t("caffeine.lid_info_title")
            infoBody: view.t("caffeine.lid_info_body")
            VTSwitch {
                objectName: "lidClosedSwitch"
                accessibleName: view.t("caffeine.keep_lid_closed")
                checked: view.panel.prefClamshell
                enabled: !view.panel.isRequestingAdmin
                tint: view.switchTint
                onToggleRequested: (on) => view.panel.setClamshell(on)
            }
        }
        RowLayout {
            objectName: "adminHint"
            visible: view.panel.showsAdminHint
            Layout.fillWidth: true
            spacing: 4
            SymbolIcon { symbol: "lock.shield"; size: 9; tint: view.withOpacity(lid.themeColor, 0.6) }
            VTText { text: view.t("caffeine.admin_req"); font.pixelSize: 10; color: view.withOpacity(lid.themeColor, 0.6) }
            Item { Layout.fillWidth: true }
        }
        RowLayout {
            objectName: "adminProgress"
            visible: view.panel.isRequestingAdmin
            Layout.fillWidth: true
            spacing: 4
            BusyIndicator { implicitWidth: 12; implicitHeight: 12; running: parent.visible }
            VTText { text: view.t("caffeine.req_permission"); font.pixelSize: 10; color: lid.themeColor }
            Item { Layout.fillWidth: true }
        }
    }
    component DisplayOnRow: KeepAwakeOptionRow {
        property color themeColor
        objectName: "displayOnRow"
        symbol: "display"
        label: view.t("caffeine.display_on")
        symbolColor: view.withOpacity(themeColor, 0.8)
        labelColor: view.withOpacity(themeColor, 0.8)
        infoColor: themeColor
        infoTitle: view.t("caffeine.display_on_info_title")
        infoBody: view.t("caffeine.display_on_info_body")
        VTSwitch {
            objectName: "displayOnSwitch"
            accessibleName: view.t("caffeine.display_on")
            checked: view.panel.prefPreventDisplaySleep
            tint: view.switchTint
            onToggleRequested: (on) => view.panel.setPreventDisplaySleep(on)
        }
    }
    component DimWhenIdleRow: KeepAwakeOptionRow {
        objectName: "dimWhenIdleRow"
        symbol: "moon.fill"
        label: view.t("caffeine.dim_when_idle")
        symbolColor: view.withOpacity(VTTheme.onSurfaceVariant, 0.8)
        labelColor: VTTheme.onSurface
        infoColor: VTTheme.onSurfaceVariant
        infoTitle: view.t("caffeine.dim_info_title")
        infoBody: view.t("caffeine.dim_info_body")
        VTDropdown {
            objectName: "dimThresholdDropdown"
            panel: view.panel
            width: 100
            accessibleName: view.t("caffeine.dim_when_idle")
            titles: view.panel.dimThresholdTitles
            currentIndex: view.panel.dimThresholdIndex
            onChose: (index) => view.panel.chooseDimThreshold(index)
        }
    }
    component DurationField: VTDropdown {
        objectName: "durationDropdown"
        panel: view.panel
        Layout.fillWidth: true
        titles: view.panel.durationTitles
        currentIndex: view.panel.durationIndex
        onChose: (index) => view.panel.chooseDuration(index)
    }
    component PanelButton: VTButton {
        fontSize: 10
        implicitHeight: 22
        Rectangle { anchors.fill: parent; radius: 4; color: "transparent"; border.color: VTTheme.borderLight; border.width: 1 }
    }
    component Title: VTText {
        Layout.fillWidth: true
        Layout.bottomMargin: 4
        horizontalAlignment: Text.AlignHCenter
        font.pixelSize: 13
        color: VTTheme.onSurface
    }

    // ---- the three views ----
    Component {
        id: managedView
        ColumnLayout {
            spacing: 8
            Title { text: view.t("caffeine.agent_session") }
            TickingText {
                objectName: "countdown"
                backed: chosen.opacity === 1
                visible: view.panel.caffeineActive
                Layout.alignment: Qt.AlignHCenter
                clock: view.panel.countdownClock
                font.pixelSize: 12
                font.family: "monospace"
            }
            ColumnLayout {
                visible: view.panel.hasAgentStatus
                Layout.fillWidth: true
                spacing: 2
                VTText { objectName: "agentLid"; text: view.panel.agentLidText; font.pixelSize: 11 }
                VTText { objectName: "agentDisplay"; text: view.panel.agentDisplayText; font.pixelSize: 11 }
                VTText { objectName: "agentDim"; text: view.panel.agentDimText; font.pixelSize: 11 }
            }
            VTText {
                Layout.fillWidth: true
                text: view.t("caffeine.agent_hint")
                font.pixelSize: 11
                color: VTTheme.onSurfaceVariant
                wrapMode: Text.WordWrap
            }
            VTButton {
                objectName: "stopButton"
                bordered: true
                Layout.alignment: Qt.AlignHCenter
                text: view.t("caffeine.stop")
                onClicked: view.panel.stop()
            }
        }
    }
    Component {
        id: activeView
        ColumnLayout {
            spacing: 8
            Title { text: view.t("caffeine.title") }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Rectangle {
                    width: 8; height: 8; radius: 4
                    color: VTTheme.tertiaryContainer
                    Rectangle { anchors.centerIn: parent; width: 16; height: 16; radius: 8; z: -1
                                color: view.withOpacity(VTTheme.tertiaryContainer, 0.25) }
                }
                VTText { objectName: "activeStatus"; text: view.t("caffeine.active"); font.pixelSize: 12; font.weight: Font.DemiBold; color: VTTheme.tertiaryContainer }
                Item { Layout.fillWidth: true }
                TickingText { objectName: "countdown"; backed: chosen.opacity === 1; clock: view.panel.countdownClock; font.pixelSize: 12; font.weight: Font.Medium; font.family: "monospace"; color: VTTheme.onSurfaceVariant }
            }
            LidClosedRow { themeColor: VTTheme.tertiaryContainer; enabled: !view.panel.optionRowsDisabled }
            DisplayOnRow { themeColor: VTTheme.tertiaryContainer; enabled: !view.panel.optionRowsDisabled }
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 4
                spacing: 8
                DurationField {}
                PanelButton { objectName: "extendButton"; text: view.t("caffeine.extend"); Layout.preferredWidth: implicitWidth + 16; onClicked: view.panel.extend() }
                PanelButton { objectName: "stopButton"; text: view.t("caffeine.stop"); Layout.fillWidth: true; onClicked: view.panel.stop() }
            }
            DimWhenIdleRow {}
            RowLayout {
                objectName: "dimLine"
                visible: view.panel.dimLine.length > 0
                Layout.fillWidth: true
                spacing: 4
                readonly property color lineColor: view.panel.dimLine === "dimmed" ? view.withOpacity("purple", 0.8)
                                                 : view.panel.dimLine === "audio" ? view.withOpacity("orange", 0.8) : "orange"
                SymbolIcon {
                    visible: view.panel.dimLine !== "unavailable" && status === Image.Ready
                    symbol: view.panel.dimLine === "dimmed" ? "moon.fill" : "speaker.wave.2"
                    size: 9
                    tint: parent.lineColor
                }
                VTText {
                    objectName: "dimLineText"
                    Layout.fillWidth: true
                    text: view.panel.dimLineText
                    font.pixelSize: 10
                    color: parent.lineColor
                    wrapMode: Text.WordWrap
                }
            }
        }
    }
    Component {
        id: inactiveView
        ColumnLayout {
            spacing: 8
            Title { text: view.t("caffeine.title") }
            LidClosedRow { themeColor: VTTheme.onSurfaceVariant }
            DisplayOnRow { themeColor: VTTheme.onSurfaceVariant }
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 4
                spacing: 8
                DurationField {}
                PanelButton { objectName: "stayAwakeButton"; text: view.t("caffeine.stay_awake"); Layout.fillWidth: true; onClicked: view.panel.stayAwake() }
            }
            DimWhenIdleRow {}
        }
    }
}
