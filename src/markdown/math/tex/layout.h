// Math list to boxes by the rules of The TeXbook's Appendix G, with the
// parameters taken from the font's MATH table.
#pragma once

#include "atoms.h"
#include "box.h"
#include "mathfont.h"

#include <string>

namespace Math {

// Lays out a parsed formula in display style. textFont may be null: \text
// runs then use the math font's own upright letters. sizePx is only passed
// to the text font (hinting); the boxes are in em. Throws std::runtime_error
// for what cannot be laid out (a character missing from every font).
BoxPtr layoutFormula(const MathList &list, const MathFont &font, const TextFont *textFont, double sizePx,
                     const std::string &tag, bool tagStarred);

} // namespace Math
