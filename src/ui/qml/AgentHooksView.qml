// The agent-hooks window's content: the integration sheet on the picker, without Cancel or Done.
import QtQuick

Item {
    id: hooks
    objectName: "agentHooksView"
    property var sheet: shell.newAgentIntegrationSheet(false, "")
    implicitWidth: 565
    implicitHeight: 530
    AgentIntegrationSheetView {
        anchors.fill: parent
        sheet: hooks.sheet
    }
}
