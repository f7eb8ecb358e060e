// A capsule around any content: the content in a row 4 apart, inset 8 left and right and 3 above
// and below, on the raised surface colour with a hairline outline.
import QtQuick
import QtQuick.Layouts

Item {
    id: pill
    default property alias content: row.data
    implicitWidth: row.implicitWidth + 16
    implicitHeight: row.implicitHeight + 6
    width: implicitWidth
    height: implicitHeight

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: VTTheme.surfaceHighest
        border.color: VTTheme.borderLight
        border.width: 0.5
    }
    RowLayout {
        id: row
        x: 8
        y: 3
        spacing: 4
    }
}
