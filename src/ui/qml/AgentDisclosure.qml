// A disclosure group: a title with a chevron that shows or hides its content.
import QtQuick
import QtQuick.Layouts

ColumnLayout {
    id: group
    property string title
    property bool expanded: false
    signal toggled(bool expanded)
    default property alias content: body.data
    Layout.fillWidth: true
    spacing: 6
    VTButton {
        objectName: "disclosure:" + group.title
        text: (group.expanded ? "\u25BE " : "\u25B8 ") + group.title
        Accessible.role: Accessible.Button
        onClicked: group.toggled(!group.expanded)
    }
    ColumnLayout {
        id: body
        visible: group.expanded
        Layout.fillWidth: true
        Layout.leftMargin: 4
        spacing: 7
    }
}
