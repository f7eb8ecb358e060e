#include "ui/ticking_label.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QHash>
#include <QImage>
#include <QRawFont>
#include <QTextLayout>
#include <QTextOption>
#include <QVarLengthArray>
#include <QtQml/qqml.h>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace vantorel::ui {

namespace {

// Pixels beyond a glyph's ink its antialiased edge may touch.
constexpr int kInkMargin = 2;

// As `Text` lays out one unwrapped line of plain text: design metrics, no wrapping. Gives the
// line's natural width and height.
QSizeF layOut(QTextLayout& layout, const QFont& font, const QString& text) {
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setUseDesignMetrics(true);
    layout.setFont(font);
    layout.setText(text);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) {
        line.setLineWidth(std::numeric_limits<int>::max() / 256);  // unbounded, as an unwrapped line is
        line.setPosition(QPointF(0, 0));
    }
    layout.endLayout();
    if (!line.isValid()) return {0, QFontMetricsF(font).height()};
    return {line.naturalTextWidth(), line.height()};
}

}  // namespace

// What each character of one font lays out as alone, and whether two side by side lay out as the
// two alone. Kept for the process's life: the labels of a font come and go with their views.
class TickingGlyphs {
public:
    struct Glyph {
        quint32 index = 0;
        QPointF position;  // where the line puts it
        qreal advance = 0;
        QRectF ink;  // around its origin
    };

    static std::shared_ptr<TickingGlyphs> forFont(const QFont& font) {
        // Never freed: its raw fonts must not outlive the application's font database.
        static auto* everyFont = new QHash<QFont, std::shared_ptr<TickingGlyphs>>();
        auto& glyphs = (*everyFont)[font];
        if (!glyphs) glyphs = std::make_shared<TickingGlyphs>(font);
        return glyphs;
    }

    explicit TickingGlyphs(const QFont& font) : font_(font) {}

    const QRawFont& rawFont() const { return rawFont_; }
    qreal lineHeight() const { return lineHeight_; }

    // A glyph drawn once at its place in a box of `boxHeight` rows over an opaque ground: the
    // pixels it changes, cut to the smallest rectangle holding them, and where that lies in the
    // box. Copying the stamp gives the pixels drawing the glyph there gives, since the glyph's
    // place moved only by whole pixels. A null image: the glyph changes no pixel.
    struct Stamp {
        QImage image;
        QPoint at;
        QRect area() const { return QRect(at, image.size()); }
    };

    // By value (its picture is shared): learning a stamp may move the others in their table.
    Stamp stamp(quint32 glyph, QPointF position, QRgb color, QRgb ground, QImage::Format format, int boxHeight) {
        const StampKey key{glyph, position.x(), position.y(), color, ground, format, boxHeight};
        if (const auto known = stamps_.constFind(key); known != stamps_.cend()) return *known;
        const QRectF ink = rawFont_.boundingRect(glyph).translated(position);
        const int left = int(std::floor(ink.left())) - kInkMargin;
        const int right = int(std::ceil(ink.right())) + kInkMargin;
        Stamp made;
        if (right > left && boxHeight > 0) {
            QImage canvas(right - left, boxHeight, format);
            canvas.fill(QColor::fromRgba(ground));
            const QRgb untouched = canvas.pixel(0, 0);
            {
                QPainter painter(&canvas);
                painter.setPen(QColor::fromRgba(color));
                QGlyphRun run;
                run.setRawFont(rawFont_);
                run.setGlyphIndexes({glyph});
                run.setPositions({position - QPointF(left, 0)});
                painter.drawGlyphRun(QPointF(0, 0), run);
            }
            QRect changed;
            for (int y = 0; y < canvas.height(); ++y)
                for (int x = 0; x < canvas.width(); ++x)
                    if (canvas.pixel(x, y) != untouched) changed |= QRect(x, y, 1, 1);
            if (!changed.isNull()) made = {canvas.copy(changed), QPoint(left + changed.x(), changed.y())};
        }
        return *stamps_.insert(key, made);
    }

    const std::optional<Glyph>& of(QChar c) {
        if (const auto known = glyphs_.constFind(c.unicode()); known != glyphs_.cend()) return *known;
        std::optional<Glyph> glyph;
        // Printable ASCII only: no spaces (a trailing one adds no width), marks or right-to-left text.
        if (c.unicode() > 0x20 && c.unicode() < 0x7f) {
            QTextLayout layout;
            const QSizeF size = layOut(layout, font_, QString(c));
            const auto runs = layout.glyphRuns();
            if (runs.size() == 1 && runs[0].glyphIndexes().size() == 1 && !runs[0].flags()) {
                if (lineHeight_ < 0) {
                    rawFont_ = runs[0].rawFont();
                    lineHeight_ = size.height();
                }
                if (runs[0].rawFont() == rawFont_ && size.height() == lineHeight_)
                    glyph = Glyph{runs[0].glyphIndexes()[0], runs[0].positions()[0], size.width(),
                                  rawFont_.boundingRect(runs[0].glyphIndexes()[0])};
            }
        }
        return *glyphs_.insert(c.unicode(), glyph);
    }

    // Both characters must have glyphs.
    bool pairPlainly(QChar left, QChar right) {
        const quint32 key = (quint32(left.unicode()) << 16) | right.unicode();
        if (const auto known = pairs_.constFind(key); known != pairs_.cend()) return *known;
        if (!clockPairsLearnt_ && isClockCharacter(left) && isClockCharacter(right)) {
            learnClockPairs();
            if (const auto known = pairs_.constFind(key); known != pairs_.cend()) return *known;
        }
        const Glyph a = *of(left);
        const Glyph b = *of(right);
        QTextLayout layout;
        const QSizeF size = layOut(layout, font_, QString(left) + right);
        const auto runs = layout.glyphRuns();
        const bool plain = runs.size() == 1 && runs[0].rawFont() == rawFont_ && !runs[0].flags() &&
                           runs[0].glyphIndexes() == QList<quint32>{a.index, b.index} &&
                           runs[0].positions() ==
                               QList<QPointF>{a.position, QPointF(a.advance + b.position.x(), b.position.y())} &&
                           size == QSizeF(a.advance + b.advance, lineHeight_);
        pairs_.insert(key, plain);
        return plain;
    }

private:
    static constexpr QStringView kClockCharacters = u"0123456789:";

    static bool isClockCharacter(QChar c) { return kClockCharacters.contains(c); }

    // A countdown's seconds meet a new pair of digits almost every tick of their first minute,
    // and shaping each pair on its own cost more than the tick's whole frame. One line holding
    // every ordered pair of the clock's characters is shaped instead, and each pair in it that
    // sits as its two glyphs alone would is known to be plain; any other is still tried on its own.
    void learnClockPairs() {
        clockPairsLearnt_ = true;
        QString line;
        line.reserve(2 * kClockCharacters.size() * kClockCharacters.size());
        for (const QChar left : kClockCharacters)
            for (const QChar right : kClockCharacters) line.append(left).append(right);
        std::vector<Glyph> glyphs;
        glyphs.reserve(std::size_t(line.size()));
        for (const QChar c : std::as_const(line)) {
            const auto& glyph = of(c);
            if (!glyph) return;
            glyphs.push_back(*glyph);
        }
        QTextLayout layout;
        layOut(layout, font_, line);
        const auto runs = layout.glyphRuns();
        if (runs.size() != 1 || runs[0].rawFont() != rawFont_ || runs[0].flags()) return;
        const auto indexes = runs[0].glyphIndexes();
        const auto positions = runs[0].positions();
        if (indexes.size() != line.size() || positions.size() != line.size()) return;
        for (qsizetype i = 0; i < line.size(); ++i)
            if (indexes[i] != glyphs[std::size_t(i)].index) return;
        for (qsizetype i = 1; i < line.size(); ++i) {
            const Glyph& a = glyphs[std::size_t(i - 1)];
            const Glyph& b = glyphs[std::size_t(i)];
            const QPointF step = positions[i] - positions[i - 1];
            if (step == QPointF(a.advance + b.position.x() - a.position.x(), b.position.y() - a.position.y()))
                pairs_.insert((quint32(line[i - 1].unicode()) << 16) | line[i].unicode(), true);
        }
    }

    struct StampKey {
        quint32 glyph;
        qreal x, y;
        QRgb color, ground;
        QImage::Format format;
        int boxHeight;
        bool operator==(const StampKey&) const = default;
        friend size_t qHash(const StampKey& k, size_t seed = 0) {
            return qHashMulti(seed, k.glyph, k.x, k.y, k.color, k.ground, int(k.format), k.boxHeight);
        }
    };

    QFont font_;
    QRawFont rawFont_;
    qreal lineHeight_ = -1;
    QHash<StampKey, Stamp> stamps_;
    bool clockPairsLearnt_ = false;
    QHash<char16_t, std::optional<Glyph>> glyphs_;
    QHash<quint32, bool> pairs_;
};

TickingLabel::TickingLabel(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setRenderTarget(QQuickPaintedItem::Image);
    relayout();
}

void TickingLabel::registerType() { qmlRegisterType<TickingLabel>("Vantorel.Ui", 1, 0, "TickingLabel"); }

void TickingLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    relayout();
    tellSpoken();
    emit textChanged();
}

void TickingLabel::setClock(QObject* clock) {
    if (clock == clock_) return;
    if (clock_) disconnect(clock_, nullptr, this, nullptr);
    clock_ = clock;
    clockText_ = QMetaProperty();
    if (clock) {
        const QMetaObject* type = clock->metaObject();
        clockText_ = type->property(type->indexOfProperty("text"));
        if (clockText_.hasNotifySignal())
            connect(clock, clockText_.notifySignal(), this,
                    staticMetaObject.method(staticMetaObject.indexOfMethod("followClock()")));
        followClock();
    } else {
        // As a text bound to a clock that went away reads.
        setText(QString());
    }
    emit clockChanged();
}

void TickingLabel::followClock() {
    if (clock_ && clockText_.isValid()) setText(clockText_.read(clock_).toString());
}

void TickingLabel::setSpoken(QObject* spoken) {
    if (spoken == spoken_) return;
    spoken_ = spoken;
    spokenName_ = spoken ? spoken->metaObject()->property(spoken->metaObject()->indexOfProperty("name")) : QMetaProperty();
    tellSpoken();
    emit spokenChanged();
}

void TickingLabel::tellSpoken() {
    if (spoken_ && spokenName_.isValid()) spokenName_.write(spoken_, text_);
}

void TickingLabel::setFont(const QFont& font) {
    if (font == font_) return;
    font_ = font;
    glyphs_.reset();
    relayout();
    emit fontChanged();
}

void TickingLabel::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    redrawAll();
    emit colorChanged();
}

void TickingLabel::setBacking(const QColor& backing) {
    if (backing == backing_) return;
    backing_ = backing;
    // Only a fully opaque box may claim to hide what is under it.
    setOpaquePainting(backing_.alpha() == 255);
    groundBlended_ = false;
    redrawAll();
    emit backingChanged();
}

void TickingLabel::setUnderlay(const QColor& underlay) {
    if (underlay == underlay_) return;
    underlay_ = underlay;
    groundBlended_ = false;
    redrawAll();
    emit underlayChanged();
}

bool TickingLabel::layOutFromGlyphs(qreal& width, qreal& height) {
    if (text_.isEmpty()) return false;
    if (!glyphs_) glyphs_ = TickingGlyphs::forFont(font_);
    QList<quint32> indexes;
    QList<QPointF> positions;
    QList<QRectF> inks;
    indexes.reserve(text_.size());
    positions.reserve(text_.size());
    inks.reserve(text_.size());
    qreal x = 0;
    for (qsizetype i = 0; i < text_.size(); ++i) {
        const auto glyph = glyphs_->of(text_[i]);
        if (!glyph || (i > 0 && !glyphs_->pairPlainly(text_[i - 1], text_[i]))) return false;
        indexes.append(glyph->index);
        positions.append(QPointF(x + glyph->position.x(), glyph->position.y()));
        inks.append(glyph->ink.translated(positions.back()));
        x += glyph->advance;
    }
    QGlyphRun run;
    run.setRawFont(glyphs_->rawFont());
    run.setGlyphIndexes(indexes);
    run.setPositions(positions);
    runs_ = {run};
    inks_ = std::move(inks);
    width = x;
    height = glyphs_->lineHeight();
    return true;
}

void TickingLabel::relayout() {
    const QList<QGlyphRun> before = runs_;
    const QList<QRectF> inksBefore = inks_;
    qreal width = 0;
    qreal height = 0;
    if (!layOutFromGlyphs(width, height)) {
        QTextLayout layout;
        const QSizeF size = layOut(layout, font_, text_);
        runs_ = layout.glyphRuns();
        inks_.clear();
        width = size.width();
        height = size.height();
    }
    setImplicitSize(std::ceil(width), std::ceil(height));
    // A hidden label draws nothing: a clock ticking for it must not wake the window.
    if (!isVisible()) return;
    if (const auto changed = changedGlyphs(before, inksBefore)) {
        if (!changed->isEmpty()) update(*changed);
        return;
    }
    redrawAll();
}

void TickingLabel::redrawAll() {
    // A rectangle, not update(): a part asked for before the next frame would otherwise replace
    // "all of it", leaving the rest of a new picture undrawn.
    update(QRect(0, 0, 1 << 20, 1 << 20));
}

void TickingLabel::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickPaintedItem::itemChange(change, value);
    // Texts that came while hidden were laid out, not drawn.
    if (change == ItemVisibleHasChanged && value.boolValue) redrawAll();
}

void TickingLabel::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    // A box of another size is a new picture: no part of the old one stays.
    if (newGeometry.size() != oldGeometry.size()) redrawAll();
}

std::optional<QRect> TickingLabel::changedGlyphs(const QList<QGlyphRun>& before, const QList<QRectF>& inksBefore) const {
    // Only the same glyph places in the same font: then a glyph that stayed draws the same pixels.
    if (before.size() != 1 || runs_.size() != 1 || inksBefore.isEmpty() || inks_.size() != inksBefore.size() ||
        before[0].rawFont() != runs_[0].rawFont() || before[0].positions() != runs_[0].positions())
        return std::nullopt;
    const auto& was = before[0].glyphIndexes();
    const auto& is = runs_[0].glyphIndexes();
    QRectF ink;
    for (qsizetype i = 0; i < is.size(); ++i)
        if (was[i] != is[i]) ink |= inksBefore[i] | inks_[i];
    if (ink.isNull()) return QRect();
    // Whole pixels around the ink, with room for antialiasing, over the box's full height.
    return QRect(QPoint(int(std::floor(ink.left())) - kInkMargin, 0),
                 QPoint(int(std::ceil(ink.right())) + kInkMargin, int(std::ceil(height()))));
}

void TickingLabel::updateGround() {
    QImage pixel(1, 1, QImage::Format_RGB32);
    pixel.fill(backing_);
    {
        QPainter painter(&pixel);
        painter.fillRect(QRectF(0, 0, 1, 1), underlay_);
    }
    ground_ = pixel.pixelColor(0, 0);
    groundBlended_ = true;
}

void TickingLabel::paint(QPainter* painter) {
    const QRectF box(0, 0, width(), height());
    // On a box of 32-bit pixels the underlay blended once onto one pixel gives what two fills give.
    const bool blendedGround = backing_.alpha() == 255 && underlay_.alpha() > 0 && painter->device()->depth() == 32;
    if (blendedGround) {
        if (!groundBlended_) updateGround();
        painter->fillRect(box, ground_);
    } else {
        painter->fillRect(box, backing_);
        if (underlay_.alpha() > 0) painter->fillRect(box, underlay_);
    }
    if (inks_.isEmpty()) {
        drawGlyphs(painter, runs_);
        return;
    }
    // The part drawn again: the whole box, or just the glyphs whose ink reaches into the clip.
    const QRectF part =
        painter->hasClipping() ? painter->clipBoundingRect().adjusted(-kInkMargin, 0, kInkMargin, 0) : box;
    const auto& indexes = runs_[0].glyphIndexes();
    const auto& positions = runs_[0].positions();
    QVarLengthArray<qsizetype, 16> reaching;
    for (qsizetype i = 0; i < inks_.size(); ++i)
        if (inks_[i].right() >= part.left() && inks_[i].left() <= part.right()) reaching.append(i);
    if (reaching.isEmpty()) return;
    // Stamps hold the glyphs over one colour: the box's, when the underlay is blended in or absent.
    if ((blendedGround || underlay_.alpha() == 0) && stampGlyphs(painter, reaching, blendedGround ? ground_ : backing_))
        return;
    QList<quint32> someIndexes;
    QList<QPointF> somePositions;
    for (const qsizetype i : reaching) {
        someIndexes.append(indexes[i]);
        somePositions.append(positions[i]);
    }
    QGlyphRun some;
    some.setRawFont(runs_[0].rawFont());
    some.setGlyphIndexes(someIndexes);
    some.setPositions(somePositions);
    drawGlyphs(painter, {some});
}

void TickingLabel::drawGlyphs(QPainter* painter, const QList<QGlyphRun>& runs) const {
    painter->setBrush(QBrush());
    painter->setPen(color_);
    for (const QGlyphRun& run : runs) painter->drawGlyphRun(QPointF(0, 0), run);
}

bool TickingLabel::stampGlyphs(QPainter* painter, const QVarLengthArray<qsizetype, 16>& glyphs,
                               const QColor& ground) const {
    // Stamps copy pixels, so they stand for drawing only onto an opaque colour in a picture of
    // the stamps' own pixel format, and only where no two of them meet.
    if (ground.alpha() != 255 || !glyphs_ || painter->device()->devType() != QInternal::Pixmap ||
        painter->transform().type() != QTransform::TxNone || painter->opacity() != 1.0)
        return false;
    const auto* picture = static_cast<const QPixmap*>(painter->device());
    const QImage::Format format = picture->hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    if (picture->depth() != 32) return false;
    const auto& indexes = runs_[0].glyphIndexes();
    const auto& positions = runs_[0].positions();
    const int boxHeight = int(std::ceil(height()));
    QVarLengthArray<TickingGlyphs::Stamp, 16> stamps;
    for (const qsizetype i : glyphs) {
        auto stamp = glyphs_->stamp(indexes[i], positions[i], color_.rgba(), ground.rgba(), format, boxHeight);
        if (stamp.image.isNull()) continue;
        for (const auto& other : stamps)
            if (other.area().intersects(stamp.area())) return false;
        stamps.append(std::move(stamp));
    }
    for (const auto& stamp : stamps) painter->drawImage(stamp.at, stamp.image);
    return true;
}

}  // namespace vantorel::ui
