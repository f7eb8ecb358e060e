// One framed section of the setup page: title, optional status (green when positive), content.
import QtQuick
import QtQuick.Layouts

Rectangle {
    id: section
    property string title
    property string status
    property bool positive: false
    default property alias content: body.data
    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 24
    radius: 10
    color: VTTheme.surfaceContainer

    ColumnLayout {
        id: column
        x: 12
        y: 12
        width: parent.width - 24
        spacing: 7
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            VTText {
                objectName: "sectionTitle"
                text: section.title
                font.pixelSize: 13
                font.weight: Font.DemiBold
                Accessible.role: Accessible.Heading
            }
            Item { Layout.fillWidth: true }
            VTText {
                objectName: "sectionStatus"
                visible: section.status.length > 0
                text: section.status
                font.pixelSize: 11
                font.weight: Font.Medium
                color: section.positive ? VTTheme.secondary : VTTheme.onSurfaceVariant
            }
        }
        ColumnLayout {
            id: body
            Layout.fillWidth: true
            spacing: 7
        }
    }
}
