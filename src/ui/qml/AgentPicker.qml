// The client picker: one cell per catalogue client in a grid of columns at least 175 wide, then
// the fixed summary of the four kinds of integration.
import QtQuick
import QtQuick.Layouts

ColumnLayout {
    id: picker
    property var sheet
    function t(key, args) { I18n.currentLanguage; return I18n.text(key, args || []) }
    spacing: 14

    GridLayout {
        id: grid
        objectName: "pickerGrid"
        Layout.fillWidth: true
        columns: Math.max(1, Math.floor((picker.width + 8) / (175 + 8)))
        columnSpacing: 8
        rowSpacing: 8
        Repeater {
            model: picker.sheet.pickerCells
            delegate: Rectangle {
                id: cell
                required property var modelData
                objectName: "pickerCell:" + modelData.id
                Layout.fillWidth: true
                Layout.preferredWidth: 175
                Layout.minimumHeight: 49
                Layout.fillHeight: true
                implicitHeight: cellColumn.implicitHeight + 20
                radius: 8
                color: VTTheme.surfaceContainer
                border.width: 1
                border.color: modelData.selected ? Qt.rgba(VTTheme.primary.r, VTTheme.primary.g, VTTheme.primary.b, 0.45)
                                                 : "transparent"
                Accessible.role: Accessible.Button
                Accessible.name: modelData.name
                Accessible.selected: modelData.selected
                Accessible.onPressAction: picker.sheet.select(modelData.id)
                ColumnLayout {
                    id: cellColumn
                    x: 10
                    y: 10
                    width: parent.width - 20
                    spacing: 6
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 7
                        AgentIntegrationIcon {
                            source: cell.modelData.icon
                            symbol: cell.modelData.symbol
                            size: 19
                        }
                        VTText {
                            Layout.fillWidth: true
                            text: cell.modelData.name
                            font.pixelSize: 12
                            font.weight: Font.DemiBold
                            wrapMode: Text.Wrap
                            Layout.preferredWidth: parent ? parent.width : 0
                        }
                        SymbolIcon {
                            objectName: "checkmark"
                            visible: cell.modelData.selected
                            symbol: cell.modelData.selected ? "checkmark.circle.fill" : ""
                            tint: VTTheme.primary
                            size: 14
                        }
                    }
                    VTText {
                        text: cell.modelData.publisher
                        color: VTTheme.onSurfaceVariant
                        font.pixelSize: 11
                    }
                    VTText {
                        text: cell.modelData.tag
                        color: VTTheme.primary
                        font.pixelSize: 10
                        font.weight: Font.Medium
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: picker.sheet.select(cell.modelData.id)
                }
            }
        }
    }

    VTText {
        text: picker.t("agent_integrations.capabilities")
        font.pixelSize: 13
        font.weight: Font.DemiBold
        Accessible.role: Accessible.Heading
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 8
        Repeater {
            model: [
                { symbol: "puzzlepiece.extension", title: "mcp_server", description: "mcp_description" },
                { symbol: "point.3.connected.trianglepath.dotted", title: "hooks", description: "hooks_description" },
                { symbol: "rectangle.on.rectangle", title: "mcp_ui", description: "ui_description" },
                { symbol: "iphone", title: "mobile", description: "mobile_description" }
            ]
            delegate: RowLayout {
                required property var modelData
                Layout.fillWidth: true
                spacing: 8
                Item {
                    Layout.preferredWidth: 21
                    Layout.alignment: Qt.AlignTop
                    implicitHeight: 14
                    Accessible.ignored: true
                    SymbolIcon { symbol: modelData.symbol; tint: VTTheme.onSurfaceVariant; size: 14 }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    VTText {
                        text: picker.t("agent_integrations." + modelData.title)
                        font.weight: Font.DemiBold
                    }
                    VTText {
                        Layout.fillWidth: true
                        text: picker.t("agent_integrations." + modelData.description)
                        color: VTTheme.onSurfaceVariant
                        wrapMode: Text.Wrap
                        Layout.preferredWidth: parent ? parent.width : 0
                    }
                }
            }
        }
    }
}
