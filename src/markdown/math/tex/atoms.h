// The math list a formula parses into: atoms in TeX's sense (ord, op, bin,
// rel, open, close, punct, inner) and the structures that become one atom
// in layout (fractions, radicals, accents, arrays, …). Internal to the
// typesetter: the parser fills it, the layout reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Math {

enum class AtomClass : uint8_t { Ord, Op, Bin, Rel, Open, Close, Punct, Inner, None };

enum class AtomKind : uint8_t {
    Symbol,     // one character of the math font (cp)
    List,       // a braced group (nucleus)
    Frac,       // nucleus = numerator, arg = denominator
    Radical,    // nucleus = body, arg = degree (may be empty)
    Accent,     // nucleus = base, cp = accent, flag = wide/stretchy
    Overline, Underline,
    LeftRight,  // nucleus = body (with Middle atoms), cp = left, cp2 = right
    Middle,     // cp = delimiter, sized by the enclosing LeftRight
    BigDelim,   // cp = delimiter, size = height in em (\big…)
    Space,      // size = width in em, or in mu when flag is set
    Style,      // style change for the rest of the list (style)
    Array,      // rows of cells
    Text,       // text (utf-8) in the text font
    Color,      // nucleus drawn in color
    ColorBox,   // nucleus on a background (color2) with an optional frame (color)
    Phantom,    // nucleus measured, not drawn; style: 1 both, 2 horizontal, 3 vertical
    Smash,      // nucleus drawn, height and depth zero
    Cancel,     // nucleus struck through; style: 0 '/', 1 '\', 2 'X', 3 arrow to arg
    OverUnder,  // nucleus with arg above (over) and arg2 below; cp/cp2 stretchy symbols
    Boxed,      // nucleus in a frame
    Lap,        // nucleus with zero width; style: 0 left, 1 right, 2 centred
    Raise,      // nucleus shifted up by size em
};

struct Atom;
using MathList = std::vector<Atom>;

enum class ColumnAlign : uint8_t { Left, Center, Right };

struct ArrayData
{
    std::vector<std::vector<MathList>> rows;
    std::vector<ColumnAlign> aligns;   // repeated from the last when short
    std::vector<double> gaps;          // em between columns i and i+1 (last repeats)
    std::vector<bool> vrules;          // rule before column i (size columns+1)
    std::vector<bool> hrules;          // rule above row i (size rows+1)
    double rowGap = 0.2;               // em between rows beyond the strut
    double strutHeight = 0.7, strutDepth = 0.3;
    bool displayCells = false;         // cells in display style (aligned, gathered)
    bool scriptCells = false;          // smallmatrix, substack
    double sidePad = 0;                // em on both outer sides
    bool alignBaseline = false;        // top-aligned (subarray) rather than centred
    bool alignPairs = false;           // align/aligned: right cells start with an empty ord
};

struct Atom
{
    AtomKind kind = AtomKind::Symbol;
    AtomClass cls = AtomClass::Ord;
    char32_t cp = 0;
    char32_t cp2 = 0;
    bool flag = false;          // meaning per kind
    bool textSymbol = false;    // a symbol in upright text (no italic correction)
    int8_t limits = -1;         // -1 default, 0 \nolimits, 1 \limits
    int8_t style = -1;          // meaning per kind
    bool hasSup = false, hasSub = false;
    bool primes = false;        // the superscript so far holds only primes
    double size = 0;            // meaning per kind
    uint32_t color = 0, color2 = 0; // 0xAARRGGBB
    MathList nucleus, sup, sub, arg, arg2;
    std::shared_ptr<ArrayData> array;
    std::string text;
};

} // namespace Math
