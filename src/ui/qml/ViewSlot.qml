// The place of a view another part of the interface brings (onboarding, sign-in, keep-awake,
// reminders, input recovery, agent monitoring, agent hooks). Empty until that view is registered.
import QtQuick

Loader {
    property string name
    property var context: null
    objectName: "slot:" + name
    source: shell.slot(name)
    // Views that take a context (to close their sheet) get the slot's.
    onLoaded: if (item && item.hasOwnProperty("context")) item.context = Qt.binding(() => context)
}
