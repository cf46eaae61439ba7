// The code theme: the style of each highlight class (scopeclasses.h), for a
// light code box and for a dark one (0xFF1E1E1E). Colours are 0xAARRGGBB.
// Plain data, so the engine's library needs no GUI types; the renderer turns
// a CodeStyle into its text format.
#pragma once

#include <QtGlobal>

#include <optional>

namespace Highlight {

struct CodeStyle
{
    std::optional<quint32> color;
    std::optional<quint32> background;
    bool italic = false;
    bool bold = false;
};

// The style of a class index (-1: none, the text keeps the body's style).
CodeStyle codeStyle(int classIndex, bool dark);

// The "root" entry: the code's default text colour and background.
CodeStyle codeRootStyle(bool dark);

} // namespace Highlight
