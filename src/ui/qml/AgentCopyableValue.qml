// A value shown verbatim in monospace (selectable), with the button that copies it.
import QtQuick
import QtQuick.Layouts

ColumnLayout {
    id: copyable
    property string value
    property string buttonText
    property string what
    property var sheet
    Layout.fillWidth: true
    spacing: 5
    VTText {
        objectName: "copyValue:" + copyable.what
        Layout.fillWidth: true
        text: copyable.value
        font.family: "monospace"
        font.pixelSize: 10
        wrapMode: Text.WrapAnywhere
    }
    VTButton {
        objectName: "copy:" + copyable.what
        text: copyable.buttonText
        bordered: true
        onClicked: copyable.sheet.copy(copyable.what)
    }
}
