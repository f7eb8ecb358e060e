// The one text component of the interface: always plain text, so names, paths and messages from
// outside show literally.
import QtQuick

Text {
    textFormat: Text.PlainText
    // Read by assistive technology as what it says.
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    color: VTTheme.onSurface
    font.pixelSize: 11
}
