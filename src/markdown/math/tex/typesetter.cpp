/*
 * Turns TeX source into a pixel-sized Formula: it checks the size, parses the source, lays the
 * parsed list out as a box tree and scales the box's extents by the pixel size. Parse errors and
 * any runtime_error thrown by layout end up in the result's error instead of propagating.
 */
#include "typesetter.h"

#include "box.h"
#include "layout.h"
#include "parser.h"

#include <algorithm>
#include <stdexcept>

namespace Math {

Formula::~Formula() = default;

void Formula::draw(Painter &painter, double x, double baselineY) const
{
    _box->draw(painter, x, baselineY, _sizePx, _color);
}

Typesetter::Typesetter(std::shared_ptr<const MathFont> font, const TextFont *textFont)
    : _font(std::move(font)), _textFont(textFont)
{
}

TypesetResult Typesetter::typeset(std::string_view source, double sizePx, uint32_t argb) const
{
    TypesetResult result;
    // The test is negated so that NaN, for which every comparison is false, is rejected too.
    if (!(sizePx > 0 && sizePx < 10000)) {
        result.error = "Invalid size";
        return result;
    }
    ParseResult parsed = parseFormula(source);
    if (!parsed.error.empty()) {
        result.error = std::move(parsed.error);
        return result;
    }
    try {
        // Plain new is used because only this friend may call the private constructor; make_shared
        // could not.
        std::shared_ptr<Formula> formula(new Formula);
        formula->_box = layoutFormula(parsed.list, *_font, _textFont, sizePx, parsed.tag, parsed.tagStarred);
        formula->_sizePx = sizePx;
        formula->_color = argb;
        // Box extents are in units of the size, so a width of 2.5 at 16 px becomes 40 px.
        formula->_width = formula->_box->width() * sizePx;
        // Extents above and below the baseline, never negative (a formula
        // wholly above its baseline has depth 0).
        formula->_height = std::max(0.0, formula->_box->height() * sizePx);
        formula->_depth = std::max(0.0, formula->_box->depth() * sizePx);
        result.formula = std::move(formula);
    } catch (const std::runtime_error &e) {
        result.error = e.what();
    }
    return result;
}

} // namespace Math
