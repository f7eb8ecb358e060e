// The manual setup of the selected client: the explanation, the snippet to paste, Codex's
// configuration-file entry and Copilot's VS Code install links.
import QtQuick
import QtQuick.Layouts

Column {
    id: manual
    property var sheet
    property var block: ({})
    function t(key, args) { I18n.currentLanguage; return I18n.text(key, args || []) }
    spacing: 7

    VTText {
        objectName: "manualDescription"
        width: parent ? parent.width : 0
        text: manual.block.description || ""
        color: VTTheme.onSurfaceVariant
        wrapMode: Text.Wrap
    }
    AgentCopyableValue {
        visible: (manual.block.snippet || "").length > 0
        sheet: manual.sheet
        what: "snippet"
        value: manual.block.snippet || ""
        buttonText: manual.t("agent_integrations.copy_setup")
    }
    VTText {
        visible: manual.block.codexNote !== undefined
        width: parent ? parent.width : 0
        text: manual.block.codexNote || ""
        color: VTTheme.onSurfaceVariant
        wrapMode: Text.Wrap
    }
    AgentCopyableValue {
        visible: manual.block.codexConfig !== undefined
        sheet: manual.sheet
        what: "codexConfig"
        value: manual.block.codexConfig || ""
        buttonText: manual.t("agent_integrations.copy_setup")
    }
    VTText {
        visible: manual.block.copilotNote !== undefined
        width: parent ? parent.width : 0
        text: manual.block.copilotNote || ""
        color: VTTheme.onSurfaceVariant
        wrapMode: Text.Wrap
    }
    RowLayout {
        visible: manual.block.copilotNote !== undefined
        VTButton {
            visible: manual.block.vscode === true
            text: manual.t("agent_integrations.add_to_vscode")
            textColor: VTTheme.primary
            onClicked: manual.sheet.perform("openVSCode")
        }
        VTButton {
            visible: manual.block.vscodeInsiders === true
            text: manual.t("agent_integrations.add_to_vscode_insiders")
            textColor: VTTheme.primary
            onClicked: manual.sheet.perform("openVSCodeInsiders")
        }
    }
}
