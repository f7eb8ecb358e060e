// The content of the agent-hooks window.
import QtQuick

Item {
    id: root
    objectName: "agentHooksRoot"
    implicitWidth: 565
    implicitHeight: 530
    ViewSlot { name: "agentHooks"; anchors.fill: parent }
}
