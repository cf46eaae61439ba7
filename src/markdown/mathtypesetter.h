// The plug-in point for typesetting TeX formulas in Markdown replies.
//
// How to plug in a typesetter:
//   1. Derive from MathTypesetter and TypesetFormula (no widgets needed:
//      QtGui's QPainter is all a formula uses to draw itself).
//   2. Install one instance at start-up, on the UI thread:
//        Markdown::setMathTypesetter(std::make_shared<MyTypesetter>());
//   3. Every formula the Markdown view meets afterwards ("$…$", "$$…$$",
//      "\(…\)", "\[…\]") goes through typeset(). A null result means "cannot
//      be typeset": the view then shows the formula's source, delimiters
//      included, in red at the surrounding size.
// Until a typesetter is installed (mathTypesetter() returns null), formulas
// are shown as their source text in the surrounding style.
//
// Units are device-independent pixels. Formulas are always laid out in
// display style (large operators stay large); `display` only says whether the
// formula stands as a centred block of its own (true) or sits in a line of
// text, vertically centred on it (false). The view keeps the returned object
// as long as it shows the formula and may draw it many times, from the UI
// thread only; typeset() may be called again for the same arguments (the
// view caches results per text, size and colour, but not across runs).
#pragma once

#include <QColor>
#include <QPointF>
#include <QString>

#include <memory>

class QPainter;

namespace Markdown {

class TypesetFormula
{
public:
    virtual ~TypesetFormula() = default;
    // Advance width, extent above the baseline and below it, in pixels.
    virtual double width() const = 0;
    virtual double height() const = 0;
    virtual double depth() const = 0;
    // Draws with the baseline's left end at `baselineLeft` (painter units are
    // pixels). Must leave the painter's state as it found it.
    virtual void draw(QPainter *painter, QPointF baselineLeft) const = 0;
};

class MathTypesetter
{
public:
    virtual ~MathTypesetter() = default;
    // `tex` is the formula without its delimiters; `pixelSize` the font size
    // of the surrounding text; `color` the ink (white in dark mode, black in
    // light mode). Null: the formula cannot be parsed or laid out.
    virtual std::shared_ptr<const TypesetFormula> typeset(const QString &tex, double pixelSize, const QColor &color,
                                                          bool display) = 0;
};

// The installed typesetter (null: none), shared by every Markdown view.
void setMathTypesetter(std::shared_ptr<MathTypesetter> typesetter);
std::shared_ptr<MathTypesetter> mathTypesetter();

} // namespace Markdown
