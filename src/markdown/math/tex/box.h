// Boxes: the result of layout. A box has a width, a height above its
// baseline and a depth below it (em of the formula's size) and is either a
// group of placed children or a leaf (glyph, rule, line, text run). Boxes
// are built once and only read afterwards.
#pragma once

#include "painter.h"

#include <memory>
#include <string>
#include <vector>

namespace Math {

class Box;
using BoxPtr = std::unique_ptr<Box>;

class Box final
{
public:
    enum class Kind : uint8_t { Group, Glyph, Rule, Line, Text };

    static BoxPtr group(double width, double height, double depth);
    static BoxPtr glyph(GlyphId glyph, double scale, double width, double height, double depth);
    static BoxPtr rule(double width, double height, double depth);
    static BoxPtr line(double x1, double y1, double x2, double y2, double thickness);
    static BoxPtr text(std::string utf8, int style, double scale, double width, double height, double depth);

    Kind kind() const { return _kind; }
    double width() const { return _width; }
    double height() const { return _height; }
    double depth() const { return _depth; }

    // Groups: a child at x to the right of the origin and y below the
    // baseline (negative raises it).
    void add(BoxPtr child, double x, double y);
    void setSize(double width, double height, double depth);
    void setColor(uint32_t argb) { _color = argb; }
    void setBackground(uint32_t argb) { _background = argb; }
    void setHidden(bool hidden) { _hidden = hidden; }

    // Draws at (x, baseline y) in pixels, em scaled by sizePx; color is the
    // inherited colour.
    void draw(Painter &painter, double x, double y, double sizePx, uint32_t color) const;

private:
    struct Placed
    {
        BoxPtr box;
        double x, y;
    };
    Kind _kind = Kind::Group;
    double _width = 0, _height = 0, _depth = 0;
    GlyphId _glyph = 0;
    double _scale = 1;
    double _x1 = 0, _y1 = 0, _x2 = 0, _y2 = 0, _thickness = 0;
    int _textStyle = 0;
    uint32_t _color = 0, _background = 0;
    bool _hidden = false;
    std::string _text;
    std::vector<Placed> _children;
};

} // namespace Math
