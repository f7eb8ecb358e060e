#pragma once

#include <QColor>
#include <QFont>
#include <QGlyphRun>
#include <QList>
#include <QVarLengthArray>
#include <QMetaProperty>
#include <QPointer>
#include <QQuickPaintedItem>
#include <memory>
#include <optional>

namespace vantorel::ui {

class TickingGlyphs;

// One line of plain text that changes every second, drawn once per change into an opaque picture
// of its own box (the `backing` colour, with `underlay` over it) and shown as that one picture: a
// tick then costs one small paint instead of a text relayout and a glyph node rebuild. Its glyphs
// are laid out and drawn as a `Text` of the same font lays out and draws them. Given a `clock` (an
// object whose `text` announces its changes) it follows that text itself and tells `spoken` (an
// accessible description) what it now says, so a tick runs no script.
class TickingLabel : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QObject* clock READ clock WRITE setClock NOTIFY clockChanged)
    Q_PROPERTY(QObject* spoken READ spoken WRITE setSpoken NOTIFY spokenChanged)
    Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY fontChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(QColor backing READ backing WRITE setBacking NOTIFY backingChanged)
    Q_PROPERTY(QColor underlay READ underlay WRITE setUnderlay NOTIFY underlayChanged)

public:
    explicit TickingLabel(QQuickItem* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);
    QObject* clock() const { return clock_; }
    void setClock(QObject* clock);
    QObject* spoken() const { return spoken_; }
    void setSpoken(QObject* spoken);
    QFont font() const { return font_; }
    void setFont(const QFont& font);
    QColor color() const { return color_; }
    void setColor(const QColor& color);
    QColor backing() const { return backing_; }
    void setBacking(const QColor& backing);
    QColor underlay() const { return underlay_; }
    void setUnderlay(const QColor& underlay);

    void paint(QPainter* painter) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

    // Makes the type known to QML as `TickingLabel` in "Vantorel.Ui".
    static void registerType();

signals:
    void textChanged();
    void clockChanged();
    void spokenChanged();
    void fontChanged();
    void colorChanged();
    void backingChanged();
    void underlayChanged();

private slots:
    void followClock();

private:
    void tellSpoken();
    // Draws the whole box again at the next frame, whatever size it then has.
    void redrawAll();
    void relayout();
    // Lays the text out from the glyphs of its characters, each laid out once per font: a
    // countdown has a dozen characters, so a tick shapes nothing. False when a character or a
    // neighbouring pair does not lay out as its parts alone (kerning, fallback fonts, spaces);
    // the text is then shaped whole.
    bool layOutFromGlyphs(qreal& width, qreal& height);
    // Where the glyphs that differ from `before` draw, before and now, when both were laid out
    // from glyphs in the same places of one font (empty: none differ); none otherwise, and the
    // whole box is drawn again.
    std::optional<QRect> changedGlyphs(const QList<QGlyphRun>& before, const QList<QRectF>& inksBefore) const;
    void updateGround();
    void drawGlyphs(QPainter* painter, const QList<QGlyphRun>& runs) const;
    // Draws `glyphs` of the one run by copying each one's stamp over `ground`; false, drawing
    // nothing, where stamps cannot stand for them.
    bool stampGlyphs(QPainter* painter, const QVarLengthArray<qsizetype, 16>& glyphs, const QColor& ground) const;

    QString text_;
    QPointer<QObject> clock_;
    QMetaProperty clockText_;
    QPointer<QObject> spoken_;
    QMetaProperty spokenName_;
    QFont font_;
    QColor color_{Qt::black};
    QColor backing_{Qt::transparent};
    QColor underlay_{Qt::transparent};
    // The box's colour: the underlay over the backing, blended once rather than at every paint.
    QColor ground_{Qt::transparent};
    bool groundBlended_ = false;
    QList<QGlyphRun> runs_;
    // Where each glyph of the one run inks, when the text was laid out from glyphs; else none.
    QList<QRectF> inks_;
    // Shared by the labels of one font.
    std::shared_ptr<TickingGlyphs> glyphs_;
};

}  // namespace vantorel::ui
