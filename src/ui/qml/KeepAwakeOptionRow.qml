// One option line of the keep-awake panel: symbol, label, information symbol with its popover, a
// flexible space and the control (the row's children).
import QtQuick
import QtQuick.Layouts

RowLayout {
    id: row
    property string symbol
    property string label
    property color symbolColor: VTTheme.onSurfaceVariant
    property color labelColor: VTTheme.onSurface
    property color infoColor: VTTheme.onSurfaceVariant
    property string infoTitle
    property string infoBody
    readonly property bool infoShown: infoIcon.shown
    default property alias control: slot.data

    Layout.fillWidth: true
    Layout.topMargin: 4
    spacing: 4
    SymbolIcon { symbol: row.symbol; size: 9; tint: row.symbolColor; Layout.alignment: Qt.AlignVCenter }
    VTText { text: row.label; font.pixelSize: 10; color: row.labelColor; Layout.alignment: Qt.AlignVCenter }
    InfoPopover {
        id: infoIcon
        Layout.alignment: Qt.AlignVCenter
        title: row.infoTitle
        body: row.infoBody
        tint: row.infoColor
    }
    Item { Layout.fillWidth: true }
    Item {
        id: slot
        Layout.alignment: Qt.AlignVCenter
        implicitWidth: childrenRect.width
        implicitHeight: childrenRect.height
        Layout.preferredWidth: implicitWidth
    }
}
