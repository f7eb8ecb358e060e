// The setup page of the selected client: MCP server, hooks, MCP UI, mobile experience and
// verification, each in its own frame, all read from the sheet's `setup`.
import QtQuick
import QtQuick.Layouts

Column {
    id: page
    property var sheet
    readonly property var setup: sheet.setup
    function t(key, args) { I18n.currentLanguage; return I18n.text(key, args || []) }
    spacing: 14

    AgentSetupSection {
        objectName: "section:mcp"
        title: page.t("agent_integrations.mcp_server")
        status: page.setup.mcp ? page.setup.mcp.status : ""
        positive: page.setup.mcp ? page.setup.mcp.positive : false

        Column {
            visible: page.setup.mcp && page.setup.mcp.hasAlias
            width: parent ? parent.width : 0
            spacing: 4
            VTText { text: page.t("agent_hooks.server_name"); font.weight: Font.Medium }
            VTTextInput {
                objectName: "aliasField"
                accessibleName: page.t("agent_hooks.server_name")
                width: Math.min(210, parent ? parent.width : 210)
                text: page.setup.mcp && page.setup.mcp.hasAlias ? page.setup.mcp.alias : ""
                onEdited: (value) => page.sheet.setServerAlias(page.setup.mcp.aliasClient, value)
            }
            VTText {
                width: parent ? parent.width : 0
                text: page.t("agent_integrations.server_alias_help")
                color: VTTheme.onSurfaceVariant
                wrapMode: Text.Wrap
            }
        }
        AgentSetupRows { sheet: page.sheet; model: page.setup.mcp ? page.setup.mcp.actions : [] }
        AgentCopyableValue {
            sheet: page.sheet
            what: "endpoint"
            value: page.setup.mcp ? page.setup.mcp.endpoint : ""
            buttonText: page.t("agent_hooks.copy_url")
        }
        Loader {
            id: inlineManual
            active: page.setup.mcp && page.setup.mcp.manualInline
            visible: active
            width: parent ? parent.width : 0
            sourceComponent: AgentManualSetup { sheet: page.sheet; block: page.setup.mcp.manual; width: inlineManual.width }
        }
        AgentDisclosure {
            visible: page.setup.mcp && !page.setup.mcp.manualInline
            title: page.t("agent_integrations.manual")
            expanded: page.sheet.showManual
            onToggled: (on) => page.sheet.showManual = on
            Loader {
                id: disclosedManual
                active: page.sheet.showManual
                width: parent ? parent.width : 0
                sourceComponent: AgentManualSetup { sheet: page.sheet; block: page.setup.mcp.manual; width: disclosedManual.width }
            }
        }
        VTText {
            width: parent ? parent.width : 0
            text: page.t("agent_integrations.oauth_consent")
            color: VTTheme.onSurfaceVariant
            wrapMode: Text.Wrap
        }
        VTButton {
            objectName: "action:openMcpReference"
            visible: page.setup.mcp && page.setup.mcp.mcpReference
            text: page.t("agent_integrations.mcp_reference")
            textColor: VTTheme.primary
            onClicked: page.sheet.perform("openMcpReference")
        }
    }

    AgentSetupSection {
        objectName: "section:hooks"
        title: page.t("agent_integrations.hooks")
        status: page.setup.hooks ? page.setup.hooks.status : ""
        positive: page.setup.hooks ? page.setup.hooks.positive : false
        AgentSetupRows { sheet: page.sheet; model: page.setup.hooks ? page.setup.hooks.rows : [] }
    }

    AgentSetupSection {
        objectName: "section:ui"
        title: page.t("agent_integrations.mcp_ui")
        status: page.t("agent_integrations.ui_conditional")
        VTText {
            width: parent ? parent.width : 0
            text: page.t("agent_integrations.ui_description")
            color: VTTheme.onSurfaceVariant
            wrapMode: Text.Wrap
        }
        AgentDisclosure {
            objectName: "compatibility"
            title: page.t("agent_integrations.compatibility")
            expanded: page.sheet.showCompatibility
            onToggled: (on) => page.sheet.showCompatibility = on
            VTText {
                width: parent ? parent.width : 0
                text: page.setup.ui ? page.setup.ui.detail : ""
                color: VTTheme.onSurfaceVariant
                wrapMode: Text.Wrap
            }
            VTButton {
                visible: page.setup.ui && page.setup.ui.reference
                text: page.t("agent_integrations.mcp_ui_reference")
                textColor: VTTheme.primary
                onClicked: page.sheet.perform("openUIReference")
            }
            VTText {
                width: parent ? parent.width : 0
                text: page.t("agent_integrations.compatibility_reviewed")
                color: VTTheme.outline
                wrapMode: Text.Wrap
            }
        }
    }

    AgentSetupSection {
        objectName: "section:mobile"
        title: page.t("agent_integrations.mobile")
        status: page.setup.mobile ? page.setup.mobile.status : ""
        VTText {
            width: parent ? parent.width : 0
            text: page.setup.mobile ? page.setup.mobile.detail : ""
            color: VTTheme.onSurfaceVariant
            wrapMode: Text.Wrap
        }
        VTButton {
            visible: page.setup.mobile && page.setup.mobile.reference
            text: page.t("agent_integrations.mobile_reference")
            textColor: VTTheme.primary
            onClicked: page.sheet.perform("openMobileReference")
        }
    }

    AgentSetupSection {
        objectName: "section:verify"
        title: page.t("agent_integrations.verify")
        VTText {
            objectName: "verifyText"
            width: parent ? parent.width : 0
            text: page.setup.verify ? page.setup.verify.text : ""
            color: VTTheme.onSurfaceVariant
            wrapMode: Text.Wrap
        }
        VTButton {
            objectName: "action:openConnections"
            text: page.t("agent_integrations.view_connections")
            textColor: VTTheme.primary
            onClicked: page.sheet.perform("openConnections")
        }
        VTButton {
            objectName: "action:testConnection"
            visible: page.setup.verify && page.setup.verify.showsTest
            enabled: page.setup.verify ? page.setup.verify.testEnabled : false
            text: page.setup.verify ? page.setup.verify.testText : ""
            bordered: true
            onClicked: page.sheet.perform("testConnection")
        }
    }
}
