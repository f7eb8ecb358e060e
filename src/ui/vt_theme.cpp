#include "ui/vt_theme.h"

#include <QTextBoundaryFinder>
#include <cstdint>

namespace vantorel::ui {

namespace {

int hexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

qsizetype graphemeCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() > 0) ++count;
    return count;
}

}  // namespace

QColor colorFromHex(QStringView text) {
    // Trim whole code points that are neither letters nor digits, from both ends.
    const QString all = text.toString();
    const auto ucs4 = all.toUcs4();
    qsizetype first = 0, last = ucs4.size();
    const auto alnum = [](char32_t c) { return QChar::isLetterOrNumber(c); };
    while (first < last && !alnum(ucs4[first])) ++first;
    while (last > first && !alnum(ucs4[last - 1])) --last;
    const QString trimmed = QString::fromUcs4(reinterpret_cast<const char32_t*>(ucs4.constData()) + first, last - first);

    std::uint64_t value = 0;
    qsizetype i = 0;
    while (i < trimmed.size() && trimmed[i].isSpace()) ++i;
    if (i + 1 < trimmed.size() && trimmed[i] == u'0' && (trimmed[i + 1] == u'x' || trimmed[i + 1] == u'X')) i += 2;
    for (; i < trimmed.size(); ++i) {
        const int digit = hexDigit(trimmed[i]);
        if (digit < 0) break;
        // Past 64 bits the scanner saturates; six characters never get there.
        if (value > (UINT64_MAX >> 4)) {
            value = UINT64_MAX;
            continue;
        }
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    if (graphemeCount(trimmed) != 6) return QColor::fromRgb(0, 0, 0);
    return QColor::fromRgb(static_cast<int>((value >> 16) & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                           static_cast<int>(value & 0xFF));
}

const VTTheme& VTTheme::shared() {
    static const VTTheme* theme = new VTTheme();
    return *theme;
}

}  // namespace vantorel::ui
