// A disclosure group: a title with a chevron that shows or hides its content.
import QtQuick
import QtQuick.Layouts

Column {
    id: group
    property string title
    property bool expanded: false
    signal toggled(bool expanded)
    default property alias content: body.data
    width: parent ? parent.width : 0
    spacing: 6
    VTButton {
        objectName: "disclosure:" + group.title
        text: (group.expanded ? "\u25BE " : "\u25B8 ") + group.title
        Accessible.role: Accessible.Button
        onClicked: group.toggled(!group.expanded)
    }
    Column {
        id: body
        visible: group.expanded
        width: parent ? parent.width : 0
        spacing: 7
    }
}
