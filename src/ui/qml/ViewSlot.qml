// The place of a view another part of the interface brings (onboarding, sign-in, keep-awake,
// reminders, input recovery, agent monitoring, agent hooks). Empty until that view is registered.
import QtQuick

Loader {
    property string name
    property var context: null
    objectName: "slot:" + name
    source: shell.slot(name)
}
