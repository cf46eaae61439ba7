// The public face of the math typesetter: TeX source in, a formula with its
// size and a draw call out, or the reason it cannot be typeset. Always
// display style. Knows nothing of Qt or widgets; drawing goes through
// Math::Painter.
//
// Not thread-safe: the font's glyph caches fill while typesetting. Use one
// Typesetter (and one MathFont) per thread.
#pragma once

#include "mathfont.h"
#include "painter.h"

#include <memory>
#include <string>
#include <string_view>

namespace Math {

class Box;

class Formula final
{
public:
    ~Formula();
    Formula(const Formula &) = delete;
    Formula &operator=(const Formula &) = delete;

    // Pixels at the size the formula was typeset at.
    double width() const { return _width; }
    double height() const { return _height; } // above the baseline
    double depth() const { return _depth; }   // below the baseline
    double sizePx() const { return _sizePx; }
    uint32_t color() const { return _color; }

    // Draws with the left end of the baseline at (x, baselineY).
    void draw(Painter &painter, double x, double baselineY) const;

private:
    friend class Typesetter;
    Formula() = default;
    std::unique_ptr<Box> _box;
    double _width = 0, _height = 0, _depth = 0, _sizePx = 16;
    uint32_t _color = 0xFF000000;
};

struct TypesetResult
{
    std::shared_ptr<const Formula> formula; // null on failure
    std::string error;
};

class Typesetter final
{
public:
    // textFont (may be null, else must outlive the typesetter) measures
    // \text runs; without it they use the math font's letters.
    explicit Typesetter(std::shared_ptr<const MathFont> font, const TextFont *textFont = nullptr);

    TypesetResult typeset(std::string_view source, double sizePx, uint32_t argb = 0xFF000000) const;
    const MathFont &font() const { return *_font; }

private:
    std::shared_ptr<const MathFont> _font;
    const TextFont *_textFont;
};

} // namespace Math
