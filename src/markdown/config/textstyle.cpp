/*
 * Combines text styles whose attributes may each be unset, and writes them into Qt character
 * formats. merged() overlays another style's set attributes on a copy of this one. mergeStyles()
 * does the same when the base may be absent. applyTo() writes only the set attributes into a
 * QTextCharFormat and leaves the rest of it as it was.
 */
#include "markdown/config/textstyle.h"

#include <QFont>

namespace Markdown {

TextStyle TextStyle::merged(const std::optional<TextStyle> &other) const
{
    TextStyle r = *this;
    if (!other)
        return r;
    // Only an attribute the other style sets replaces this style's value. If the other sets only
    // italic, the result is this style with italic replaced and every other attribute kept.
    const auto take = [](auto &mine, const auto &theirs) {
        if (theirs)
            mine = theirs;
    };
    take(r.fontSize, other->fontSize);
    take(r.fontWeight, other->fontWeight);
    take(r.italic, other->italic);
    take(r.lineHeight, other->lineHeight);
    take(r.color, other->color);
    take(r.background, other->background);
    take(r.underline, other->underline);
    take(r.lineThrough, other->lineThrough);
    take(r.fontFamily, other->fontFamily);
    return r;
}

void TextStyle::applyTo(QTextCharFormat &format) const
{
    // The pixel size is rounded, so 15.5 gives 16. lineHeight is not written, since a character
    // format has no line height.
    if (fontSize)
        format.setProperty(QTextFormat::FontPixelSize, qRound(*fontSize));
    if (fontWeight)
        format.setFontWeight(*fontWeight);
    if (italic)
        format.setFontItalic(*italic);
    if (color)
        format.setForeground(*color);
    if (background)
        format.setBackground(*background);
    if (underline)
        format.setFontUnderline(*underline);
    if (lineThrough)
        format.setFontStrikeOut(*lineThrough);
    if (fontFamily)
        format.setFontFamilies({*fontFamily});
}

std::optional<TextStyle> mergeStyles(const std::optional<TextStyle> &a, const std::optional<TextStyle> &b)
{
    if (!a)
        return b;
    return a->merged(b);
}

} // namespace Markdown
