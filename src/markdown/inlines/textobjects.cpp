/*
 * Sizes and paints two kinds of custom text object on the document layouts this one handler is
 * registered on: typeset formulas and images. A formula's size and drawing come from the
 * TypesetFormula stored in the format. An image's look depends on the state of its ImageLoader
 * entry: a fixed placeholder square with an arc while loading, the picture scaled to the requested
 * size and the text width when ready, and a broken-image icon followed by the alt text when
 * failed. intrinsicSize() and drawObject() each look up the entry afresh, and the rectangle the
 * layout reserves from the first is the one the second paints into, so both must follow the same
 * state and measurements.
 */
#include "markdown/inlines/textobjects.h"

#include "markdown/documentbuilder.h"
#include "markdown/inlines/imageloader.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTextDocument>

namespace Markdown {

namespace {

// Side in pixels of the square reserved while an image is still loading.
constexpr double loadingSize = 24;

// Example: a FallbackSizeProperty of 15 gives an 18 px icon.
double fallbackIconSize(const QTextFormat &format)
{
    // Font size × line height 1.2 of the surrounding text.
    return format.doubleProperty(FallbackSizeProperty) * 1.2;
}

QFont fallbackFont(const QTextFormat &format)
{
    QFont font = format.toCharFormat().font();
    // The fallback size is rounded to whole pixels, so 14.6 becomes 15 px.
    font.setPixelSize(qRound(format.doubleProperty(FallbackSizeProperty)));
    return font;
}

// Both positive sizes given: used as they are. Only one given: the other side follows the aspect
// ratio, so a 400×300 image with width 200 becomes 200×150. The result is then narrowed to the
// text width, so 800×600 in a 500-wide document becomes 500×375. A zero-sized image skips the
// division.
QSizeF imageSize(QTextDocument *document, const QTextFormat &format, const QImage &image)
{
    QSizeF size = image.deviceIndependentSize();
    const bool hasW = format.hasProperty(ImageWidthProperty);
    const bool hasH = format.hasProperty(ImageHeightProperty);
    const double w = format.doubleProperty(ImageWidthProperty);
    const double h = format.doubleProperty(ImageHeightProperty);
    if (hasW && hasH && w > 0 && h > 0)
        size = QSizeF(w, h);
    else if (hasW && w > 0 && size.width() > 0)
        size = QSizeF(w, size.height() * w / size.width());
    else if (hasH && h > 0 && size.height() > 0)
        size = QSizeF(size.width() * h / size.height(), h);
    // Never wider than the text.
    const double maxWidth = document->textWidth() > 0 ? document->textWidth() : size.width();
    // When the document has no positive text width, the limit is the image's own width and nothing
    // is scaled.
    if (size.width() > maxWidth && size.width() > 0)
        size = QSizeF(maxWidth, size.height() * maxWidth / size.width());
    return size;
}

} // namespace

TextObjects *TextObjects::instance()
{
    // Function-local static, created on the first call. C++11 makes that first initialisation
    // thread-safe.
    static TextObjects *objects = new TextObjects;
    return objects;
}

void TextObjects::registerOn(QTextDocument *document)
{
    // Both object types go to the same handler, and each method branches on objectType().
    document->documentLayout()->registerHandler(ImageObjectType, this);
    document->documentLayout()->registerHandler(MathObjectType, this);
}

QSizeF TextObjects::intrinsicSize(QTextDocument *document, int, const QTextFormat &format)
{
    if (format.objectType() == MathObjectType) {
        const auto formula = format.property(FormulaProperty).value<std::shared_ptr<const TypesetFormula>>();
        if (!formula)
            return {};
        // The formula's height is above the baseline and its depth below it, so the object spans
        // their sum.
        return QSizeF(formula->width(), formula->height() + formula->depth());
    }
    // Every object that is not a formula is treated as an image.
    const auto entry = ImageLoader::instance()->lookup(format.stringProperty(ImageSourceProperty));
    switch (entry.state) {
    case ImageLoader::State::Loading:
        return QSizeF(loadingSize, loadingSize);
    case ImageLoader::State::Ready:
        return imageSize(document, format, entry.image);
    case ImageLoader::State::Failed:
        // Failed leaves the switch and falls through to the fallback size below.
        break;
    }
    const double icon = fallbackIconSize(format);
    const QString alt = format.stringProperty(ImageAltProperty);
    const QFontMetricsF metrics(fallbackFont(format));
    // Icon, a 2 px gap, then the alt text. Example: an 18 px icon and alt text 30 px wide give a
    // width of 50. The height is the larger of the icon and the font's line height. Empty alt text
    // leaves only the icon.
    return QSizeF(icon + (alt.isEmpty() ? 0 : 2 + metrics.horizontalAdvance(alt)), std::max(icon, metrics.height()));
}

void TextObjects::drawObject(QPainter *painter, const QRectF &rect, QTextDocument *, int, const QTextFormat &format)
{
    // Paired with both restore() calls, so pen, font and hint changes do not leak into the rest of
    // the document. The math branch returns early and restores on its own.
    painter->save();
    if (format.objectType() == MathObjectType) {
        if (const auto formula = format.property(FormulaProperty).value<std::shared_ptr<const TypesetFormula>>())
            formula->draw(painter, QPointF(rect.left(), rect.top() + formula->height()));
        painter->restore();
        return;
    }
    const auto entry = ImageLoader::instance()->lookup(format.stringProperty(ImageSourceProperty));
    const QColor ink = format.toCharFormat().foreground().color();
    switch (entry.state) {
    case ImageLoader::State::Loading: {
        // A quarter arc: the image is on its way.
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(QPen(QColor(0x9E, 0x9E, 0x9E), 2));
        // Qt angles are in sixteenths of a degree. The arc starts at 90° (the top) and sweeps 270°
        // clockwise, inset 4 px on each side.
        painter->drawArc(rect.adjusted(4, 4, -4, -4), 90 * 16, -270 * 16);
        break;
    }
    case ImageLoader::State::Ready:
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        painter->drawImage(rect, entry.image);
        break;
    case ImageLoader::State::Failed: {
        const double icon = fallbackIconSize(format);
        // An error colour set on the format wins; otherwise a fixed red is used.
        const QColor red = format.colorProperty(ErrorColorProperty).isValid() ? format.colorProperty(ErrorColorProperty)
                                                                              : QColor(0xD3, 0x2F, 0x2F);
        // The icon square sits at the left edge, centred vertically, as intrinsicSize() laid it
        // out.
        drawBrokenImage(painter, QRectF(rect.left(), rect.center().y() - icon / 2, icon, icon), red);
        const QString alt = format.stringProperty(ImageAltProperty);
        if (!alt.isEmpty()) {
            painter->setFont(fallbackFont(format));
            painter->setPen(ink.isValid() ? ink : painter->pen().color());
            // The text starts after the icon and the same 2 px gap that intrinsicSize() counted.
            painter->drawText(rect.adjusted(icon + 2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, alt);
        }
        break;
    }
    }
    painter->restore();
}

void TextObjects::drawBrokenImage(QPainter *painter, const QRectF &square, const QColor &color)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Inset by 12% at the sides and 18% at the top and bottom. A 24 px square loses 2.88 px and
    // 4.32 px.
    const QRectF r = square.adjusted(square.width() * 0.12, square.height() * 0.18, -square.width() * 0.12,
                                     -square.height() * 0.18);
    // The pen grows with the icon but is never thinner than 1 px. A 24 px square gives 2 px.
    QPen pen(color, std::max(1.0, square.width() / 12));
    painter->setPen(pen);
    // A picture frame torn along a zig-zag, with a mountain in the lower half.
    QPainterPath left;
    // The left piece runs from 55% along the top, round the left side, to 45% along the bottom,
    // then zig-zags up through 60% at mid-height and 45% at 30% height. The right piece repeats
    // this shape further right, and the gap between the two pieces is the tear.
    left.moveTo(r.left() + r.width() * 0.55, r.top());
    left.lineTo(r.topLeft());
    left.lineTo(r.bottomLeft());
    left.lineTo(r.left() + r.width() * 0.45, r.bottom());
    left.lineTo(r.left() + r.width() * 0.6, r.center().y());
    left.lineTo(r.left() + r.width() * 0.45, r.top() + r.height() * 0.3);
    left.closeSubpath();
    QPainterPath right;
    right.moveTo(r.left() + r.width() * 0.7, r.top());
    right.lineTo(r.topRight());
    right.lineTo(r.bottomRight());
    right.lineTo(r.left() + r.width() * 0.6, r.bottom());
    right.lineTo(r.left() + r.width() * 0.75, r.center().y());
    right.lineTo(r.left() + r.width() * 0.6, r.top() + r.height() * 0.3);
    right.closeSubpath();
    painter->drawPath(left);
    painter->drawPath(right);
    painter->restore();
}

} // namespace Markdown
