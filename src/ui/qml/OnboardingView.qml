// The first-run screen of a signed-out owner: one page per missing permission (Screen Recording,
// then Accessibility), the button that asks for it, the revoke note and the two step markers.
// The page follows the state; nothing here is stored.
import QtQuick
import QtQuick.Layouts

Item {
    id: view
    objectName: "onboardingView"
    property var context: null
    readonly property var onboarding: shell.newOnboarding()
    readonly property color purple: VTTheme.hex("#A259FF")
    readonly property color green: Qt.rgba(0.2, 0.8, 0.4, 1)
    function t(key) { I18n.currentLanguage; return I18n.text(key) }

    width: 320
    implicitWidth: 320
    implicitHeight: column.implicitHeight + 16

    component Card: Rectangle {
        default property alias content: inner.data
        property real padding: 16
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        implicitHeight: inner.implicitHeight + 2 * padding
        radius: 12
        color: Qt.rgba(1, 1, 1, 0.03)
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.08)
        clip: true
        ColumnLayout {
            id: inner
            x: parent.padding
            y: parent.padding
            width: parent.width - 2 * parent.padding
            spacing: 12
        }
    }
    component Benefit: RowLayout {
        property string icon
        property string title
        property string desc
        property color tone
        Layout.fillWidth: true
        spacing: 12
        Rectangle {
            Layout.alignment: Qt.AlignTop
            width: 26; height: 26; radius: 13
            color: Qt.rgba(parent.tone.r, parent.tone.g, parent.tone.b, 0.15)
            border.width: 1
            border.color: Qt.rgba(parent.tone.r, parent.tone.g, parent.tone.b, 0.3)
            SymbolIcon { anchors.centerIn: parent; size: 11; symbol: parent.parent.icon; tint: parent.parent.tone }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            VTText { objectName: "benefitTitle"; Layout.fillWidth: true; text: parent.parent.title; font.pixelSize: 11; font.bold: true; color: "white"; wrapMode: Text.Wrap }
            VTText { Layout.fillWidth: true; text: parent.parent.desc; font.pixelSize: 10; color: Qt.rgba(1, 1, 1, 0.7); lineHeight: 1.2; wrapMode: Text.Wrap }
        }
    }
    component NoteCard: Card {
        property string icon
        property string title
        property string body
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            SymbolIcon { Layout.alignment: Qt.AlignTop; Layout.topMargin: 2; size: 14; symbol: parent.parent.parent.icon; tint: view.purple }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                VTText { Layout.fillWidth: true; text: parent.parent.parent.parent.title; font.pixelSize: 11; font.bold: true; color: "white"; wrapMode: Text.Wrap }
                VTText { Layout.fillWidth: true; text: parent.parent.parent.parent.body; font.pixelSize: 10; color: Qt.rgba(1, 1, 1, 0.7); lineHeight: 1.5; wrapMode: Text.Wrap }
            }
        }
    }
    component Badge: RowLayout {
        property string icon
        property string label
        spacing: 4
        SymbolIcon { size: 10; symbol: parent.icon; tint: view.green }
        VTText { text: parent.label; font.pixelSize: 9; font.weight: Font.Medium; color: "white" }
    }
    component StepDot: RowLayout {
        property int number
        property string label
        property string mode  // "active", "completed" or "inactive"
        property color tone
        readonly property bool lit: mode !== "inactive"
        spacing: 6
        Rectangle {
            objectName: "stepDot" + parent.number
            width: 16; height: 16; radius: 8
            color: parent.lit ? parent.tone : Qt.rgba(1, 1, 1, 0.1)
            SymbolIcon { anchors.centerIn: parent; visible: parent.parent.mode === "completed"; size: 8; symbol: "checkmark"; tint: "black" }
            VTText {
                anchors.centerIn: parent
                visible: parent.parent.mode !== "completed"
                text: parent.parent.number
                font.pixelSize: 9
                font.weight: parent.parent.lit ? Font.Bold : Font.DemiBold
                color: parent.parent.lit ? "black" : Qt.rgba(1, 1, 1, 0.5)
            }
        }
        VTText {
            objectName: "stepText" + parent.number
            text: parent.label
            font.pixelSize: 10
            font.weight: parent.lit ? Font.Medium : Font.Normal
            color: parent.lit ? "white" : Qt.rgba(1, 1, 1, 0.5)
        }
    }

    ColumnLayout {
        id: column
        width: parent.width
        spacing: 0

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 4
            Layout.bottomMargin: 8
            spacing: 8
            WelcomeLogo { source: view.onboarding.logoURL }
            VTText { text: "vantorel"; font.pixelSize: 20; font.weight: Font.Medium; color: "white" }
        }

        // The page of the current step; none once both are granted.
        ColumnLayout {
            objectName: "onboardingPage"
            visible: view.onboarding.step < 3
            Layout.fillWidth: true
            spacing: 16
            readonly property bool sr: view.onboarding.step === 1
            readonly property color tone: sr ? view.purple : view.green

            ColumnLayout {
                Layout.fillWidth: true
                Layout.bottomMargin: 8
                spacing: 6
                VTText {
                    objectName: "onboardingTitle"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: view.t(parent.parent.sr ? "onboarding.sr.title" : "onboarding.ax.title")
                    font.pixelSize: 18; font.bold: true; color: "white"
                    maximumLineCount: 1
                    fontSizeMode: Text.HorizontalFit
                    minimumPixelSize: 14
                    elide: Text.ElideRight
                }
                VTText {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16; Layout.rightMargin: 16
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: view.t(parent.parent.sr ? "onboarding.sr.subtitle" : "onboarding.ax.subtitle")
                    font.pixelSize: 11; color: Qt.rgba(1, 1, 1, 0.8)
                }
            }

            Card {
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 16
                    Repeater {
                        model: view.onboarding.step === 1
                               ? [["camera", "onboarding.sr.benefit1"], ["video", "onboarding.sr.benefit3"],
                                  ["display", "onboarding.sr.benefit2"], ["lock", "onboarding.sr.benefit4"]]
                               : [["waveform.path.ecg", "onboarding.ax.benefit1"], ["cursorarrow", "onboarding.ax.benefit2"],
                                  ["macwindow", "onboarding.ax.benefit3"], ["doc.on.clipboard", "onboarding.ax.benefit4"]]
                        Benefit {
                            required property var modelData
                            icon: modelData[0]
                            title: view.t(modelData[1] + ".title")
                            desc: view.t(modelData[1] + ".desc")
                            tone: view.onboarding.step === 1 ? view.purple : view.green
                        }
                    }
                }
            }

            // Screen Recording: where the screenshots stay. There is no recording-indicator card:
            // the X display shows no indicator while the screen is captured.
            NoteCard {
                objectName: "screenshotsCard"
                visible: parent.sr
                icon: "checkmark.shield"
                title: view.t("onboarding.sr.card2.title")
                body: view.t("onboarding.sr.card2.body")
            }

            // Accessibility: where the data stays, and three badges.
            Card {
                visible: !parent.sr
                padding: 0
                RowLayout {
                    Layout.fillWidth: true
                    Layout.margins: 16
                    spacing: 12
                    SymbolIcon { Layout.alignment: Qt.AlignTop; Layout.topMargin: 2; size: 14; symbol: "lock"; tint: Qt.rgba(1, 1, 1, 0.6) }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        VTText { Layout.fillWidth: true; wrapMode: Text.Wrap; text: view.t("onboarding.ax.card.title"); font.pixelSize: 11; font.bold: true; color: "white" }
                        VTText { Layout.fillWidth: true; wrapMode: Text.Wrap; text: view.t("onboarding.ax.card.body"); font.pixelSize: 10; color: Qt.rgba(1, 1, 1, 0.7); lineHeight: 1.5 }
                        VTText { Layout.fillWidth: true; Layout.topMargin: 2; wrapMode: Text.Wrap; text: view.t("onboarding.ax.card.green"); font.pixelSize: 10; font.weight: Font.Medium; color: view.green }
                    }
                }
                Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(1, 1, 1, 0.1) }
                RowLayout {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 12; Layout.bottomMargin: 12
                    spacing: 16
                    Badge { icon: "lock"; label: view.t("onboarding.ax.badge1") }
                    Badge { icon: "checkmark.shield"; label: view.t("onboarding.ax.badge2") }
                    Badge { icon: "trash"; label: view.t("onboarding.ax.badge3") }
                }
            }
        }

        Item { Layout.preferredHeight: 16; width: 1 }

        WideButton {
            objectName: "onboardingButton"
            Layout.fillWidth: true
            Layout.leftMargin: 16; Layout.rightMargin: 16
            title: view.onboarding.buttonText
            textColor: "white"
            onClicked: view.onboarding.requestAccess()
        }

        VTText {
            objectName: "revokeNote"
            Layout.fillWidth: true
            Layout.topMargin: 8
            Layout.leftMargin: 24; Layout.rightMargin: 24
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: view.onboarding.revokeText
            font.pixelSize: 10
            color: Qt.rgba(1, 1, 1, 0.4)
        }

        RowLayout {
            objectName: "pagination"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 12
            Layout.bottomMargin: 16
            spacing: 8
            StepDot { number: 1; label: view.onboarding.firstMarkerText; mode: view.onboarding.firstMarker; tone: view.purple }
            Rectangle {
                objectName: "stepBar"
                width: 80; height: 2
                color: view.onboarding.barCompleted ? view.green : Qt.rgba(1, 1, 1, 0.1)
            }
            StepDot { number: 2; label: view.onboarding.secondMarkerText; mode: view.onboarding.secondMarker; tone: view.green }
        }
    }
}
