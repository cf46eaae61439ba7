// A text style whose attributes may each be unset (inheriting). Merging B
// into A replaces A's attributes by those B sets. Sizes are pixels; line
// height is a multiple of the font size.
#pragma once

#include <QColor>
#include <QString>
#include <QTextCharFormat>

#include <optional>

namespace Markdown {

struct TextStyle
{
    std::optional<double> fontSize;
    std::optional<int> fontWeight;  // 100..900
    std::optional<bool> italic;
    std::optional<double> lineHeight;
    std::optional<QColor> color;
    std::optional<QColor> background;
    std::optional<bool> underline;
    std::optional<bool> lineThrough;
    std::optional<QString> fontFamily;

    // This style with every attribute `other` sets taken from `other`.
    TextStyle merged(const std::optional<TextStyle> &other) const;
    // Writes the set attributes into a character format.
    void applyTo(QTextCharFormat &format) const;
    bool operator==(const TextStyle &other) const = default;
};

// "a merged with b" where a may be absent: absent a yields b.
std::optional<TextStyle> mergeStyles(const std::optional<TextStyle> &a, const std::optional<TextStyle> &b);

} // namespace Markdown
