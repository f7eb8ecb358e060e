// One framed section of the setup page: title, optional status (green when positive), content.
import QtQuick
import QtQuick.Layouts

Rectangle {
    id: section
    property string title
    property string status
    property bool positive: false
    default property alias content: body.data
    width: parent ? parent.width : 0
    implicitHeight: column.implicitHeight + 24
    radius: 10
    color: VTTheme.surfaceContainer

    Column {
        id: column
        x: 12
        y: 12
        width: parent.width - 24
        spacing: 7
        RowLayout {
            width: parent ? parent.width : 0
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
        Column {
            id: body
            width: parent ? parent.width : 0
            spacing: 7
        }
    }
}
