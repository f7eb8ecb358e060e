// The reminders waiting to fire, each with a countdown that ticks every second, then the supervised
// jobs an external agent submitted, each with its status and relative time; every row has a cancel
// button. Below them the error of the last job refresh and the note that the job list was cut.
import QtQuick
import QtQuick.Layouts

Item {
    id: view
    objectName: "scheduledTasksView"
    property var context: null
    readonly property var tasks: shell.newScheduledTasks()
    function t(key) { I18n.currentLanguage; return I18n.text(key) }

    width: parent ? parent.width : 296
    implicitWidth: 296
    implicitHeight: tasks.visible ? column.implicitHeight : 0
    visible: tasks.visible

    ColumnLayout {
        id: column
        width: parent.width
        spacing: 8
        VTText {
            objectName: "tasksTitle"
            Layout.fillWidth: true
            Layout.bottomMargin: 4
            horizontalAlignment: Text.AlignHCenter
            text: view.t("tasks.title")
            font.pixelSize: 13
            color: VTTheme.onSurface
        }
        Repeater {
            model: view.tasks.rows
            Item {
                id: row
                required property var modelData
                required property int index
                // Its countdown text, which moves on only when it reads differently.
                readonly property QtObject clock: view.tasks.countdownOf(index)
                objectName: "reminderRow"
                readonly property color fill: Qt.rgba(1, 1, 1, 0.03)
                Layout.fillWidth: true
                implicitHeight: content.implicitHeight + 16
                Rectangle {
                    anchors.fill: parent
                    radius: 6
                    color: row.fill
                    border.color: VTTheme.borderLight
                    border.width: 1
                }
                RowLayout {
                    id: content
                    x: 8
                    y: 8
                    width: parent.width - 16
                    spacing: 8
                    SymbolIcon { symbol: "timer"; size: 12; tint: VTTheme.primaryContainer }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        VTText {
                            objectName: "reminderHint"
                            Layout.fillWidth: true
                            text: row.modelData.hint
                            font.pixelSize: 12
                            font.weight: Font.Medium
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                        }
                        RowLayout {
                            spacing: 6
                            TickingText {
                                objectName: "reminderCountdown"
                                underlay: row.fill
                                clock: row.clock
                                font.pixelSize: 11
                                font.weight: Font.Medium
                                font.family: "monospace"
                                color: VTTheme.onSurfaceVariant
                            }
                            Rectangle {
                                objectName: "appBadge"
                                visible: row.modelData.appName.length > 0
                                radius: height / 2
                                color: Qt.rgba(VTTheme.primaryContainer.r, VTTheme.primaryContainer.g, VTTheme.primaryContainer.b, 0.15)
                                implicitWidth: badge.implicitWidth + 10
                                implicitHeight: badge.implicitHeight + 2
                                VTText {
                                    id: badge
                                    anchors.centerIn: parent
                                    text: row.modelData.appName
                                    font.pixelSize: 9
                                    font.weight: Font.DemiBold
                                    color: Qt.rgba(VTTheme.primaryContainer.r, VTTheme.primaryContainer.g, VTTheme.primaryContainer.b, 0.8)
                                }
                            }
                        }
                    }
                    VTButton {
                        objectName: "cancelReminder"
                        implicitWidth: 22
                        implicitHeight: 22
                        helpText: view.t("tasks.cancel_help")
                        Rectangle { anchors.fill: parent; radius: 11; color: Qt.rgba(1, 1, 1, 0.05) }
                        SymbolIcon {
                            anchors.centerIn: parent
                            symbol: "xmark"
                            size: 10
                            tint: Qt.rgba(VTTheme.onSurfaceVariant.r, VTTheme.onSurfaceVariant.g, VTTheme.onSurfaceVariant.b, 0.6)
                        }
                        onClicked: view.tasks.cancel(row.modelData.taskId)
                    }
                }
            }
        }
        Repeater {
            model: view.tasks.jobs
            Item {
                id: jobRow
                required property var modelData
                objectName: "jobRow"
                Layout.fillWidth: true
                implicitHeight: jobContent.implicitHeight + 16
                RowLayout {
                    id: jobContent
                    x: 8
                    y: 8
                    width: parent.width - 16
                    spacing: 8
                    SymbolIcon { symbol: "person.crop.circle.badge.clock"; size: 14; tint: VTTheme.primaryContainer }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 3
                        VTText {
                            objectName: "jobHint"
                            Layout.fillWidth: true
                            text: jobRow.modelData.hint
                            font.pixelSize: 12
                            font.weight: Font.Medium
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                        }
                        VTText {
                            objectName: "jobStatus"
                            text: { I18n.currentLanguage; return view.tasks.jobStatusAt(jobRow.modelData.firesAt, view.tasks.jobsNow) }
                            font.pixelSize: 11
                            color: VTTheme.onSurfaceVariant
                        }
                        VTText {
                            objectName: "jobRelative"
                            text: { I18n.currentLanguage; return view.tasks.jobRelativeAt(jobRow.modelData.firesAt, view.tasks.jobsNow) }
                            font.pixelSize: 11
                            font.family: "monospace"
                            color: VTTheme.onSurfaceVariant
                        }
                    }
                    VTButton {
                        objectName: "cancelJob"
                        implicitWidth: 22
                        implicitHeight: 22
                        helpText: view.t("tasks.cancel_help")
                        SymbolIcon { anchors.centerIn: parent; symbol: "xmark"; size: 12; tint: VTTheme.onSurface }
                        onClicked: view.tasks.cancel(jobRow.modelData.cancelId)
                    }
                }
            }
        }
        VTText {
            objectName: "tasksError"
            visible: view.tasks.error.length > 0
            Layout.fillWidth: true
            text: view.tasks.error
            font.pixelSize: 11
            color: "orange"
            wrapMode: Text.WordWrap
        }
        VTText {
            objectName: "tasksTruncated"
            visible: view.tasks.truncated
            Layout.fillWidth: true
            text: view.t("tasks.more")
            font.pixelSize: 11
            color: VTTheme.onSurfaceVariant
        }
    }
}
