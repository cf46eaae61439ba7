/*
 * Adapts the Qt TeX typesetter to the Markdown view's MathTypesetter interface and registers it.
 * Typesetter creates one QtMathTypesetter the first time it is asked for a formula and reuses it
 * after that. Each QtFormula it gets back is wrapped in a Formula, which passes metrics and
 * drawing straight through. A null result from the TeX typesetter is returned to the view as null.
 */
#include "markdown/view/mathplugin.h"

#include "markdown/math/tex/qt/qtmathtypesetter.h"
#include "markdown/mathtypesetter.h"

namespace Markdown {

namespace {

class Formula final : public TypesetFormula
{
public:
    explicit Formula(std::shared_ptr<const MathQt::QtFormula> formula)
        : _formula(std::move(formula))
    {
    }

    double width() const override { return _formula->width(); }
    double height() const override { return _formula->height(); }
    double depth() const override { return _formula->depth(); }
    void draw(QPainter *painter, QPointF baselineLeft) const override { _formula->draw(painter, baselineLeft); }

private:
    // Shared ownership keeps the typeset formula alive for as long as the view holds this wrapper.
    std::shared_ptr<const MathQt::QtFormula> _formula;
};

class Typesetter final : public MathTypesetter
{
public:
    std::shared_ptr<const TypesetFormula> typeset(const QString &tex, double pixelSize, const QColor &color,
                                                  bool display) override
    {
        Q_UNUSED(display); // formulas are always laid out in display style
        // Created on the first call rather than at install time, so the font work waits until a
        // formula is actually met.
        if (!_typesetter)
            _typesetter = std::make_unique<MathQt::QtMathTypesetter>();
        std::shared_ptr<const MathQt::QtFormula> formula = _typesetter->typeset(tex, pixelSize, color);
        // A formula the TeX typesetter cannot produce stays null, so no empty wrapper reaches the
        // view.
        if (!formula)
            return nullptr;
        return std::make_shared<Formula>(std::move(formula));
    }

private:
    std::unique_ptr<MathQt::QtMathTypesetter> _typesetter;
};

} // namespace

void installMathTypesetter()
{
    setMathTypesetter(std::make_shared<Typesetter>());
}

} // namespace Markdown
