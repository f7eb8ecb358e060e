// One row of pills, 6 apart, inset 2 above and below, scrolled sideways by the owner's gestures;
// never shows a scroll bar.
import QtQuick
import QtQuick.Layouts

Flickable {
    id: carousel
    default property alias content: row.data
    flickableDirection: Flickable.HorizontalFlick
    boundsBehavior: Flickable.StopAtBounds
    clip: true
    contentWidth: row.implicitWidth
    contentHeight: row.implicitHeight + 4
    implicitHeight: contentHeight
    interactive: contentWidth > width

    RowLayout {
        id: row
        y: 2
        spacing: 6
    }
}
