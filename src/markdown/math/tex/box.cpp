/*
 * Builds the box tree that layout produces and paints it. Each factory starts from an empty group
 * of the given size and turns it into a leaf by setting its kind and fields; groups gather
 * children at offsets in em. draw walks the tree depth first: a hidden box cuts off its whole
 * subtree, and a non-zero colour replaces the inherited one for the box and everything under it.
 * Leaves paint and return, while groups paint their background before their children.
 */
#include "box.h"

namespace Math {

BoxPtr Box::group(double width, double height, double depth)
{
    BoxPtr b(new Box);
    b->setSize(width, height, depth);
    return b;
}

BoxPtr Box::glyph(GlyphId glyph, double scale, double width, double height, double depth)
{
    BoxPtr b = group(width, height, depth);
    b->_kind = Kind::Glyph;
    b->_glyph = glyph;
    b->_scale = scale;
    return b;
}

BoxPtr Box::rule(double width, double height, double depth)
{
    BoxPtr b = group(width, height, depth);
    b->_kind = Kind::Rule;
    return b;
}

BoxPtr Box::line(double x1, double y1, double x2, double y2, double thickness)
{
    BoxPtr b = group(0, 0, 0);
    b->_kind = Kind::Line;
    b->_x1 = x1;
    b->_y1 = y1;
    b->_x2 = x2;
    b->_y2 = y2;
    b->_thickness = thickness;
    return b;
}

BoxPtr Box::text(std::string utf8, int style, double scale, double width, double height, double depth)
{
    BoxPtr b = group(width, height, depth);
    b->_kind = Kind::Text;
    b->_text = std::move(utf8);
    b->_textStyle = style;
    b->_scale = scale;
    return b;
}

void Box::add(BoxPtr child, double x, double y)
{
    _children.push_back({std::move(child), x, y});
}

void Box::setSize(double width, double height, double depth)
{
    _width = width;
    _height = height;
    _depth = depth;
}

void Box::draw(Painter &painter, double x, double y, double sizePx, uint32_t color) const
{
    // Returning here also skips every child, so hiding a group hides everything it holds.
    if (_hidden)
        return;
    // Zero means the box has no colour of its own, so the inherited colour passes through
    // unchanged.
    if (_color)
        color = _color;
    switch (_kind) {
    case Kind::Glyph:
        painter.drawGlyph(_glyph, x, y, sizePx * _scale, color);
        return;
    case Kind::Rule:
        // y is the baseline and pixel y grows downward, so the rule's top lies height above y and
        // the rule runs height plus depth; height 0.04 and depth 0 at 20 px gives a rule 0.8 px
        // tall.
        painter.fillRect(x, y - _height * sizePx, _width * sizePx, (_height + _depth) * sizePx, color);
        return;
    case Kind::Line:
        painter.drawLine(x + _x1 * sizePx, y + _y1 * sizePx, x + _x2 * sizePx, y + _y2 * sizePx, _thickness * sizePx,
                         color);
        return;
    case Kind::Text:
        painter.drawText(_text, _textStyle, x, y, sizePx * _scale, color);
        return;
    case Kind::Group:
        break;
    }
    // Only groups reach this point, and the background goes down first so the children are painted
    // over it.
    if (_background)
        painter.fillRect(x, y - _height * sizePx, _width * sizePx, (_height + _depth) * sizePx, _background);
    for (const Placed &p : _children)
        p.box->draw(painter, x + p.x * sizePx, y + p.y * sizePx, sizePx, color);
}

} // namespace Math
