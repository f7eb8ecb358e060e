// A value shown verbatim in monospace (selectable), with the button that copies it.
import QtQuick
import QtQuick.Layouts

Column {
    id: copyable
    property string value
    property string buttonText
    property string what
    property var sheet
    width: parent ? parent.width : 0
    spacing: 5
    VTText {
        objectName: "copyValue:" + copyable.what
        width: parent ? parent.width : 0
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
