// The sign-in screen: two browser sign-in buttons (Apple, Google), the last attempt's error word
// for word, and nothing that remembers an attempt is running.
import QtQuick
import QtQuick.Layouts

Item {
    id: view
    objectName: "signInView"
    property var context: null
    readonly property var signIn: shell.newSignIn()
    function t(key) { I18n.currentLanguage; return I18n.text(key) }

    width: 320
    implicitWidth: 320
    implicitHeight: column.implicitHeight + 48

    // Each showing: made in a shown window, or its window shown again.
    Component.onCompleted: if (view.Window.window && view.Window.window.visible) signIn.appeared()
    Connections {
        target: view.Window.window
        function onVisibleChanged() { if (view.Window.window && view.Window.window.visible) view.signIn.appeared() }
    }

    ColumnLayout {
        id: column
        x: 24
        y: 24
        width: parent.width - 48
        spacing: 20

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 8
            WelcomeLogo { source: view.signIn.logoURL }
            VTText { text: "vantorel"; font.pixelSize: 20; font.weight: Font.Medium; color: "white" }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6
            VTText {
                objectName: "signInTitle"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: view.t("signin.title")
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
                text: view.t("signin.subtitle")
                font.pixelSize: 11; color: Qt.rgba(1, 1, 1, 0.8)
            }
        }

        // Centred at its natural width, never wider than the column: the gaps give way first, then
        // both texts are drawn at one smaller size (the Spanish texts are longer). No notarization
        // pill: the agent comes with the system's packages and nothing here notarizes it.
        RowLayout {
            id: features
            objectName: "featureRow"
            readonly property real badges: e2ee.badgeWidth + direct.badgeWidth + 1
            readonly property real texts: e2ee.fullTextWidth + direct.fullTextWidth
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: column.width
            Layout.topMargin: 4
            Layout.bottomMargin: 8
            spacing: Math.max(2, Math.min(8, Math.floor((column.width - badges - texts) / 2)))
            // The one size of both texts: the full one while they fit beside the narrowest gaps.
            readonly property int textSize: Math.max(6, Math.min(e2ee.fullSize,
                Math.floor(e2ee.fullSize * (column.width - badges - 2 * 2 - 4) / texts)))
            FeaturePill { id: e2ee; textSize: features.textSize; icon: "lock.fill"; text: view.t("signin.feature_e2ee") }
            Rectangle { width: 1; height: 24; color: Qt.rgba(1, 1, 1, 0.1) }
            FeaturePill { id: direct; textSize: features.textSize; icon: "bolt.fill"; text: view.t("signin.feature_direct") }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8
            WideButton {
                objectName: "appleButton"
                Layout.fillWidth: true
                title: view.t("signin.button_apple")
                textColor: "white"
                fill: "black"
                borderColor: Qt.rgba(1, 1, 1, 0.2)
                chevronColor: Qt.rgba(1, 1, 1, 0.5)
                icon: SymbolIcon { size: 14; symbol: "applelogo"; tint: "white" }
                onClicked: view.signIn.signIn("apple")
            }
            WideButton {
                objectName: "googleButton"
                Layout.fillWidth: true
                title: view.t("signin.button_google")
                textColor: "black"
                fill: "white"
                borderColor: "transparent"
                chevronColor: Qt.rgba(0, 0, 0, 0.3)
                icon: Image {
                    objectName: view.signIn.googleLogoURL.length > 0 ? "googleLogo" : "googleSymbol"
                    width: 14; height: 14
                    sourceSize: Qt.size(28, 28)
                    fillMode: Image.PreserveAspectFit
                    // Without the image, the symbol in its own three colours.
                    source: view.signIn.googleLogoURL.length > 0 ? view.signIn.googleLogoURL
                                                                 : "qrc:/vantorel/symbols/g-circle-fill.svg"
                }
                onClicked: view.signIn.signIn("google")
            }
        }

        VTText {
            objectName: "authError"
            visible: view.signIn.hasAuthError
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: view.signIn.authError
            font.pixelSize: 11
            color: "#FF3B30"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        RowLayout {
            Layout.fillWidth: true
            Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(1, 1, 1, 0.1) }
            SymbolIcon { size: 12; symbol: "checkmark.shield"; tint: Qt.rgba(1, 1, 1, 0.4) }
            Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(1, 1, 1, 0.1) }
        }

        VTText {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: view.t("signin.footer_new_users")
            font.pixelSize: 11
            color: Qt.rgba(1, 1, 1, 0.8)
        }
    }
}
