// The main window's "Agent Monitoring" block: which coding-agent clients reach this computer,
// as pills with a status dot; a pill opens the client's setup (or, for a client outside the
// catalogue, the web application's connections page); "Add agent" opens the picker. The sheet
// is a modal window of its own.
import QtQuick
import QtQuick.Layouts
import QtQuick.Window

Item {
    id: section
    objectName: "agentMonitoringSection"
    property var monitoring: shell.newAgentMonitoring()
    function t(key, args) { I18n.currentLanguage; return I18n.text(key, args || []) }
    width: parent ? parent.width : 320
    implicitWidth: 320
    implicitHeight: block.implicitHeight
    Component.onCompleted: section.monitoring.appeared()

  ColumnLayout {
    id: block
    anchors.left: parent.left
    anchors.right: parent.right
    anchors.top: parent.top
    spacing: 0

    Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: VTTheme.borderFaint }
    Item { Layout.preferredHeight: 12 }
    // A positioner, not a layout: it places the pill row whenever it comes and goes.
    Column {
        Layout.fillWidth: true
        spacing: 8
        RowLayout {
            width: parent.width
            spacing: 6
            VTText {
                objectName: "monitoringHeading"
                text: section.t("agent_integrations.heading")
                font.pixelSize: 11
                font.weight: Font.DemiBold
                Accessible.role: Accessible.Heading
            }
            Item { Layout.fillWidth: true }
            VTButton {
                objectName: "addAgent"
                text: "+ " + section.t("agent_integrations.add")
                bordered: true
                fontSize: 10
                onClicked: section.monitoring.addAgent()
            }
        }
        VTText {
            width: parent.width
            text: section.t("agent_integrations.description")
            font.pixelSize: 10
            color: VTTheme.onSurfaceVariant
            opacity: 0.6
            wrapMode: Text.Wrap
        }
        VTText {
            objectName: "monitoringLine"
            visible: section.monitoring.line.length > 0
            width: parent.width
            text: section.monitoring.line
            font.pixelSize: 10
            color: VTTheme.onSurfaceVariant
            opacity: 0.6
            wrapMode: Text.Wrap
        }
        PopoverPillCarousel {
            objectName: "monitoringPills"
            visible: section.monitoring.pills.length > 0
            width: parent.width
            height: implicitHeight
            Repeater {
                model: section.monitoring.pills
                delegate: PopoverPill {
                    id: pill
                    required property var modelData
                    objectName: "pill:" + modelData.id
                    Accessible.role: modelData.kind === "entry" ? Accessible.Button : Accessible.Link
                    Accessible.name: modelData.name
                    Accessible.description: modelData.status
                    Accessible.onPressAction: pill.activate()
                    function activate() {
                        if (modelData.kind === "entry") section.monitoring.openPill(modelData.id)
                        else section.monitoring.openConnections()
                    }
                    AgentIntegrationIcon { source: pill.modelData.icon; symbol: pill.modelData.symbol; size: 12 }
                    VTText {
                        text: pill.modelData.name
                        font.pixelSize: 10
                        font.weight: Font.Medium
                        maximumLineCount: 1
                    }
                    SymbolIcon {
                        objectName: "dot"
                        symbol: pill.modelData.connected ? "circle.fill" : "circle"
                        tint: pill.modelData.connected ? VTTheme.statusGreen : VTTheme.onSurfaceVariant
                        size: 7
                        Accessible.ignored: true
                    }
                    MouseArea {
                        parent: pill
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: pill.activate()
                        VTToolTip { tipText: pill.modelData.tooltip; visible: parent.containsMouse }
                    }
                }
            }
        }
    }

  }

    // The integration sheet, modal over the main window while a route is set.
    Loader {
        id: sheetLoader
        active: section.monitoring.sheetOpen
        sourceComponent: SheetWindow {
            id: sheetWindow
            objectName: "agentSheetWindow"
            property var sheet: section.monitoring.newSheet()
            presenter: section
            open: true
            title: sheet ? sheet.title : ""
            width: 510
            height: 490
            minimumWidth: 430
            minimumHeight: 385
            modality: Qt.ApplicationModal
            color: VTTheme.surface
            onDismissed: section.monitoring.sheetDismissed()
            Connections {
                target: sheetWindow.sheet
                function onDismissRequested() { section.monitoring.sheetDismissed() }
            }
            AgentIntegrationSheetView {
                width: sheetWindow.width
                height: sheetWindow.height
                sheet: sheetWindow.sheet
            }
        }
    }
}
