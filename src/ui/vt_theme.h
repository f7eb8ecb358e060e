#pragma once
// The one colour palette of the tray interface: a dark theme of surfaces, foregrounds, accents,
// three connection-status colours and two translucent border tints, built once from hex strings.
// QML reads it as the context object `VTTheme`.

#include <QColor>
#include <QObject>
#include <QString>
#include <QStringView>

namespace vantorel::ui {

// An opaque sRGB colour from six hex digits, optionally wrapped in non-alphanumeric characters
// ("#131313", " 131313 "). Never fails: anything it cannot read is opaque black. The trimmed text
// must be exactly six characters; its value is scanned from the front (an optional "0x", then hex
// digits up to the first other character), so "12ZZ34" reads 0x12 and "0x1234" reads 0x1234.
QColor colorFromHex(QStringView text);

class VTTheme final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QColor surface MEMBER surface CONSTANT)
    Q_PROPERTY(QColor surfaceContainer MEMBER surfaceContainer CONSTANT)
    Q_PROPERTY(QColor surfaceBright MEMBER surfaceBright CONSTANT)
    Q_PROPERTY(QColor surfaceHighest MEMBER surfaceHighest CONSTANT)
    Q_PROPERTY(QColor onSurface MEMBER onSurface CONSTANT)
    Q_PROPERTY(QColor onSurfaceVariant MEMBER onSurfaceVariant CONSTANT)
    Q_PROPERTY(QColor outline MEMBER outline CONSTANT)
    Q_PROPERTY(QColor primary MEMBER primary CONSTANT)
    Q_PROPERTY(QColor primaryContainer MEMBER primaryContainer CONSTANT)
    Q_PROPERTY(QColor secondary MEMBER secondary CONSTANT)
    Q_PROPERTY(QColor secondaryContainer MEMBER secondaryContainer CONSTANT)
    Q_PROPERTY(QColor tertiaryContainer MEMBER tertiaryContainer CONSTANT)
    Q_PROPERTY(QColor error MEMBER error CONSTANT)
    Q_PROPERTY(QColor statusGreen MEMBER statusGreen CONSTANT)
    Q_PROPERTY(QColor statusOrange MEMBER statusOrange CONSTANT)
    Q_PROPERTY(QColor statusYellow MEMBER statusYellow CONSTANT)
    Q_PROPERTY(QColor borderLight MEMBER borderLight CONSTANT)
    Q_PROPERTY(QColor borderFaint MEMBER borderFaint CONSTANT)

public:
    // The one palette, made on first use.
    static const VTTheme& shared();

    Q_INVOKABLE QColor hex(const QString& text) const { return colorFromHex(text); }

    const QColor surface = colorFromHex(u"#131313");
    const QColor surfaceContainer = colorFromHex(u"#1E1E1E");
    const QColor surfaceBright = colorFromHex(u"#393939");
    const QColor surfaceHighest = colorFromHex(u"#353535");
    const QColor onSurface = colorFromHex(u"#E5E2E1");
    const QColor onSurfaceVariant = colorFromHex(u"#C1C6D7");
    const QColor outline = colorFromHex(u"#8B90A0");
    const QColor primary = colorFromHex(u"#ADC6FF");
    const QColor primaryContainer = colorFromHex(u"#4B8EFF");
    const QColor secondary = colorFromHex(u"#53E16F");
    const QColor secondaryContainer = colorFromHex(u"#05B046");
    const QColor tertiaryContainer = colorFromHex(u"#EF6719");
    const QColor error = colorFromHex(u"#FFB4AB");
    const QColor statusGreen = colorFromHex(u"#34C759");
    const QColor statusOrange = colorFromHex(u"#FF9500");
    const QColor statusYellow = colorFromHex(u"#FFD60A");
    const QColor borderLight = QColor::fromRgbF(1, 1, 1, 0.1f);
    const QColor borderFaint = QColor::fromRgbF(1, 1, 1, 0.05f);

private:
    VTTheme() = default;
};

}  // namespace vantorel::ui
