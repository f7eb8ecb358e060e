// Rows of a setup section as the model lists them: explanations, buttons, destructive buttons and
// links, each acting through the sheet by its action name.
import QtQuick
import QtQuick.Layouts

Column {
    id: rows
    property var sheet
    property var model: []
    width: parent ? parent.width : 0
    spacing: 7

    Repeater {
        model: rows.model
        delegate: Item {
            id: cell
            required property var modelData
            width: parent ? parent.width : 0
            implicitHeight: modelData.kind === "text" ? label.implicitHeight : button.implicitHeight
            VTText {
                id: label
                visible: cell.modelData.kind === "text"
                width: parent.width
                text: cell.modelData.kind === "text" ? cell.modelData.text : ""
                color: VTTheme.onSurfaceVariant
                wrapMode: Text.Wrap
            }
            VTButton {
                id: button
                objectName: "action:" + cell.modelData.action
                visible: cell.modelData.kind !== "text"
                text: cell.modelData.kind !== "text" ? cell.modelData.text : ""
                bordered: cell.modelData.kind !== "link"
                enabled: cell.modelData.enabled
                textColor: cell.modelData.kind === "destructive" ? VTTheme.error
                         : cell.modelData.kind === "link" ? VTTheme.primary : VTTheme.onSurface
                onClicked: rows.sheet.perform(cell.modelData.action)
            }
        }
    }
}
