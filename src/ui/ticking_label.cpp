#include "ui/ticking_label.h"

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QPainter>
#include <QTextOption>
#include <QtQml/qqml.h>
#include <cmath>
#include <limits>

namespace vantorel::ui {

TickingLabel::TickingLabel(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setRenderTarget(QQuickPaintedItem::Image);
    relayout();
}

void TickingLabel::registerType() { qmlRegisterType<TickingLabel>("Vantorel.Ui", 1, 0, "TickingLabel"); }

void TickingLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    relayout();
    emit textChanged();
}

void TickingLabel::setFont(const QFont& font) {
    if (font == font_) return;
    font_ = font;
    relayout();
    emit fontChanged();
}

void TickingLabel::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    update();
    emit colorChanged();
}

void TickingLabel::setBacking(const QColor& backing) {
    if (backing == backing_) return;
    backing_ = backing;
    // Only a fully opaque box may claim to hide what is under it.
    setOpaquePainting(backing_.alpha() == 255);
    update();
    emit backingChanged();
}

void TickingLabel::setUnderlay(const QColor& underlay) {
    if (underlay == underlay_) return;
    underlay_ = underlay;
    update();
    emit underlayChanged();
}

void TickingLabel::relayout() {
    // As `Text` lays out one unwrapped line of plain text: design metrics, no wrapping.
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setUseDesignMetrics(true);
    layout_.clearLayout();
    layout_.setFont(font_);
    layout_.setText(text_);
    layout_.setTextOption(option);
    layout_.setCacheEnabled(true);
    layout_.beginLayout();
    QTextLine line = layout_.createLine();
    if (line.isValid()) {
        line.setLineWidth(std::numeric_limits<int>::max() / 256);  // unbounded, as an unwrapped line is
        line.setPosition(QPointF(0, 0));
    }
    layout_.endLayout();
    const qreal width = line.isValid() ? line.naturalTextWidth() : 0;
    const qreal height = line.isValid() ? line.height() : QFontMetricsF(font_).height();
    setImplicitSize(std::ceil(width), std::ceil(height));
    update();
}

void TickingLabel::paint(QPainter* painter) {
    painter->fillRect(QRectF(0, 0, width(), height()), backing_);
    if (underlay_.alpha() > 0) painter->fillRect(QRectF(0, 0, width(), height()), underlay_);
    painter->setBrush(QBrush());
    painter->setPen(color_);
    for (const QGlyphRun& run : layout_.glyphRuns()) painter->drawGlyphRun(QPointF(0, 0), run);
}

}  // namespace vantorel::ui
