// The drawing side of the typesetter: a formula draws itself through this
// interface, and a text font measures the runs of \text. The Qt adapter
// implements both; the typesetter itself draws nothing.
//
// Coordinates are pixels with y growing downwards; glyph and text positions
// are baseline origins. Colours are 0xAARRGGBB.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Math {

using GlyphId = uint32_t;

class Painter
{
public:
    virtual ~Painter() = default;
    // A glyph of the math font at sizePx pixels per em.
    virtual void drawGlyph(GlyphId glyph, double x, double y, double sizePx, uint32_t argb) = 0;
    virtual void fillRect(double x, double y, double width, double height, uint32_t argb) = 0;
    virtual void drawLine(double x1, double y1, double x2, double y2, double width, uint32_t argb) = 0;
    // A run of \text in the text font; style 0 regular, 1 bold, 2 italic,
    // 3 monospace, 4 sans serif.
    virtual void drawText(std::string_view utf8, int style, double x, double y, double sizePx, uint32_t argb) = 0;
};

struct TextExtents
{
    double width = 0, height = 0, depth = 0; // em of the size asked for
};

class TextFont
{
public:
    virtual ~TextFont() = default;
    virtual TextExtents measure(std::string_view utf8, int style, double sizePx) const = 0;
};

} // namespace Math
