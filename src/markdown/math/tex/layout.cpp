// Layout. A math list becomes a horizontal box in three steps, as in
// Appendix G: every atom is turned into a box with its class (rules 5-17:
// symbols, fractions, radicals, accents, delimiters, operators with limits),
// scripts are attached (rule 18), binary operators in the wrong place turn
// ordinary (rules 5-6), and the spacing table between classes puts the
// boxes together (rule 20). Sizes are em of the formula's size; a style
// carries its scale (1, script, scriptscript) and whether it is cramped.
//
// The few places where we follow MathJax rather than TeX's letter (so that
// formulas measure alike): a fraction's rule overhangs its parts by 0.1 em,
// and the limits of operators get 0.1 em of extra clearance (TeX's
// big_op_spacing5).
#include "layout.h"
#include "symbols.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Math {
namespace {

using C = MathConstant;

// A TeX style is a level plus a cramped flag, and its methods give the style of each part of a
// construction. Scripts of display or text style become script, and anything smaller becomes
// scriptscript, so level 3 stays 3. Subscripts and denominators are always cramped, while
// superscripts and numerators inherit crampedness.
struct Style
{
    int level = 0; // 0 display, 1 text, 2 script, 3 scriptscript
    bool cramped = false;

    Style sup() const { return {level <= 1 ? 2 : 3, cramped}; }
    Style sub() const { return {level <= 1 ? 2 : 3, true}; }
    // Numerators drop one level: display becomes text, text becomes script, and script and
    // scriptscript both become scriptscript.
    Style num() const { return {level == 0 ? 1 : level == 1 ? 2 : 3, cramped}; }
    Style denom() const { return {level == 0 ? 1 : level == 1 ? 2 : 3, true}; }
    Style cramp() const { return {level, true}; }
    bool display() const { return level == 0; }
    bool script() const { return level >= 2; }
};

// An entry of a horizontal list between atom conversion and assembly: the finished box plus what
// spacing and script placement still need. cls None marks kerns, which assemble neither spaces nor
// counts as a neighbour.
struct Item
{
    BoxPtr box;
    AtomClass cls = AtomClass::Ord; // None for kerns
    double italic = 0;              // italic correction of a single symbol
    GlyphId glyph = 0;              // the symbol's glyph (kerning), 0 otherwise
    bool isSymbol = false;
    // A \middle stays a zero-size placeholder until leftRight knows the body's size and replaces
    // its box.
    bool isMiddle = false;
    char32_t middle = 0;
    bool overlay = false; // \not: drawn over the next item
};

// The width of a '.' delimiter and the padding on each side of an unfenced fraction, in em
// multiplied by the style's scale.
constexpr double kNullDelimiter = 0.12;
constexpr double kRuleOverhang = 0.1;
constexpr double kLimitClearance = 0.1;
constexpr double kDelimiterFactor = 0.901;
constexpr double kDelimiterShortfall = 0.3;
// TeX's sub1: the drop of a subscript without a superscript. Latin Modern's
// SubscriptShiftDown is TeX's sub2, meant for a subscript under a
// superscript.
constexpr double kSubscriptAloneShift = 0.15;
// TeX's sub_drop (cmsy: 0.05 of the script size): how far below a boxed
// nucleus's depth a subscript's baseline at least sits. Latin Modern's
// SubscriptBaselineDropMin (0.2 em) sinks subscripts of \log and friends
// by a fifth of an em more than TeX does.
constexpr double kSubscriptDrop = 0.05;

// Symbols in these two ranges keep their scripts at the side in display style unless \limits is
// given.
bool isIntegral(char32_t c)
{
    return (c >= 0x222B && c <= 0x2233) || (c >= 0x2A0B && c <= 0x2A1C);
}

// Turns math lists into boxes for one font and one pixel size. Every result is in em with the
// style's scale already applied, so a parent places its children without rescaling them.
class Layout
{
public:
    // The math font is held by reference and must outlive the layout. The text font may be null,
    // and text then falls back to the math font's own letters.
    Layout(const MathFont &font, const TextFont *text, double sizePx) : _font(font), _text(text), _sizePx(sizePx) {}

    // Display and text use full size, while script and scriptscript use the font's two scale-down
    // constants.
    double scale(Style s) const
    {
        return s.level <= 1 ? 1.0
               : s.level == 2 ? _font.constant(C::ScriptPercentScaleDown)
                              : _font.constant(C::ScriptScriptPercentScaleDown);
    }
    // A font constant at the given style's size, which makes metrics shrink consistently in
    // scripts.
    double k(C c, Style s) const { return _font.constant(c) * scale(s); }
    double axis(Style s) const { return k(C::AxisHeight, s); }

    // Style atoms in the list change `style` in place, so assemble spaces the items with the style
    // in force at the list's end.
    BoxPtr list(const MathList &atoms, Style style)
    {
        std::vector<Item> items = itemsOf(atoms, style);
        return assemble(items, style);
    }

    // --- glyphs ---
    GlyphId glyphOf(char32_t cp, Style s)
    {
        // Asks the font for the glyph with a second argument of 0 in display and text, 1 in script
        // and 2 in scriptscript. Callers treat a zero result as a missing glyph.
        const GlyphId g = _font.glyph(cp, s.level >= 2 ? s.level - 1 : 0);
        return g;
    }

    // Font metrics are in em at size 1, so every dimension and the optional italic correction are
    // multiplied by sc.
    BoxPtr glyphBox(GlyphId g, double sc, double *italic = nullptr)
    {
        const GlyphMetrics &m = _font.metrics(g);
        if (italic)
            *italic = m.italic * sc;
        return Box::glyph(g, sc, m.advance * sc, m.height * sc, m.depth * sc);
    }

    BoxPtr textBox(const std::string &utf8, int style, Style s)
    {
        const double sc = scale(s);
        // With a text font, the run is measured at the scaled pixel size and kept as one text box.
        if (_text) {
            const TextExtents e = _text->measure(utf8, style, _sizePx * sc);
            return Box::text(utf8, style, sc, e.width * sc, e.height * sc, e.depth * sc);
        }
        // Without a text font: the math font's upright letters.
        BoxPtr g = Box::group(0, 0, 0);
        // Decodes UTF-8 by hand: the lead byte gives the number of continuation bytes, and the
        // mask keeps its payload bits. For é (C3 A9), C3 is below E0, so there is one
        // continuation; 0xC3 & 0x1F = 3, and (3 << 6) | 0x29 = 0xE9. A sequence cut short by the
        // string's end uses only the bytes that remain.
        double x = 0, h = 0, d = 0;
        size_t i = 0;
        while (i < utf8.size()) {
            char32_t c = uint8_t(utf8[i]);
            int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
            c &= extra == 0 ? 0x7F : extra == 1 ? 0x1F : extra == 2 ? 0x0F : 0x07;
            for (int j = 1; j <= extra && i + size_t(j) < utf8.size(); ++j)
                c = (c << 6) | (uint8_t(utf8[i + size_t(j)]) & 0x3F);
            i += size_t(extra) + 1;
            // A no-break space becomes a plain space, and an em space is left as it is; the
            // missing-glyph branch below handles both when the font lacks them.
            if (c == 0xA0 || c == 0x2003)
                c = c == 0xA0 ? U' ' : c;
            // Styles 1 and 3 map ASCII letters and digits onto the Unicode mathematical bold and
            // monospace alphabets, which store capitals and then small letters back to back. Bold
            // 'c' becomes 0x1D400 + 26 + 2 = 0x1D41C, and other characters pass through unchanged.
            if (style == 1 || style == 3) {
                // Bold and monospace from the math alphabets.
                const char32_t base = style == 1 ? 0x1D400 : 0x1D670;
                const char32_t digits = style == 1 ? 0x1D7CE : 0x1D7F6;
                if (c >= 'A' && c <= 'Z')
                    c = base + (c - 'A');
                else if (c >= 'a' && c <= 'z')
                    c = base + 26 + (c - 'a');
                else if (c >= '0' && c <= '9')
                    c = digits + (c - '0');
            }
            GlyphId gl = _font.glyph(c);
            // A space without a glyph becomes a bare advance of 0.333 em or 1 em (scaled) with no
            // box. Any other missing character throws std::runtime_error.
            if (!gl) {
                if (c == ' ' || c == 0x2003) {
                    x += (c == ' ' ? 0.333 : 1.0) * sc;
                    continue;
                }
                throw std::runtime_error("No glyph for a character in the math font");
            }
            BoxPtr b = glyphBox(gl, sc);
            h = std::max(h, b->height());
            d = std::max(d, b->depth());
            const double w = b->width();
            g->add(std::move(b), x, 0);
            x += w;
        }
        // Height and depth come from the tallest and deepest glyph, so a run made only of spaces
        // has zero height and depth.
        g->setSize(x, h, d);
        return g;
    }

    // A vertical (or horizontal) glyph at least `size` long: the first size
    // variant that reaches it, else an assembly of parts, else the largest.
    BoxPtr stretchy(char32_t cp, double size, bool horizontal, Style s, double *italic = nullptr,
                    bool preferAssembly = false)
    {
        // size is in scaled em, while variant advances and assembly targets are in unscaled font
        // units, hence the multiplications by sc and size / sc.
        const double sc = scale(s);
        const GlyphId base = _font.glyph(cp);
        if (!base)
            throw std::runtime_error("No glyph for a delimiter");
        // When preferAssembly is set and the base glyph alone falls short, the assembly is tried
        // before any variant.
        if (preferAssembly && _font.metrics(base).advance * sc < size) {
            // Arrows stretch to the exact width when they can.
            double ic = 0;
            const auto parts = _font.assembly(base, horizontal, &ic);
            if (!parts.empty())
                return assembly(parts, size / sc, horizontal, sc);
        }
        // A horizontal glyph that is already wide enough is used as it is; vertical requests
        // always go through the variant list.
        if (horizontal && _font.metrics(base).advance * sc >= size)
            return glyphBox(base, sc, italic);
        const auto variants = _font.variants(base, horizontal);
        // best follows the last variant tried. When none reaches size and there is no assembly,
        // the last listed variant is used, and with no variants at all the base glyph stands.
        GlyphId best = base;
        // The variant's advance in the MATH table is its designed size.
        for (const auto &[g, adv] : variants) {
            best = g;
            if (adv * sc >= size)
                return glyphBox(g, sc, italic);
        }
        double ic = 0;
        const auto parts = _font.assembly(base, horizontal, &ic);
        if (parts.empty())
            return glyphBox(best, sc, italic);
        // Only the assembly path reports the assembly's italic correction; glyph paths report the
        // chosen glyph's own.
        if (italic)
            *italic = ic * sc;
        return assembly(parts, size / sc, horizontal, sc);
    }

    // Builds an assembly at least target long, in unscaled units. It takes the fewest extender
    // repeats r whose longest length, fixed + r·ext less minimum overlaps, reaches target (capped
    // at 1000), then spreads the surplus over the joints. Example: bottom 0.5, extender 0.4, top
    // 0.5, minimum overlap 0.1, target 2.0. Then r = 4 gives 2.6 − 0.5 = 2.1, which yields six
    // parts, a total of 2.6, an overlap of (2.6 − 2.0)/5 = 0.12, and a length of exactly 2.0.
    BoxPtr assembly(const std::vector<GlyphPart> &parts, double target, bool horizontal, double sc)
    {
        const double minOverlap = _font.minConnectorOverlap(horizontal);
        int extenders = 0;
        double fixed = 0, ext = 0;
        for (const GlyphPart &p : parts) {
            if (p.extender) {
                ++extenders;
                ext += p.fullAdvance;
            } else {
                fixed += p.fullAdvance;
            }
        }
        const int fixedCount = int(parts.size()) - extenders;
        int repeats = 0;
        auto count = [&](int r) { return fixedCount + r * extenders; };
        auto maxLength = [&](int r) { return fixed + r * ext - (count(r) - 1) * minOverlap; };
        // Without extenders, the fixed parts are used once each, whatever their length.
        if (extenders > 0) {
            while (maxLength(repeats) < target && repeats < 1000)
                ++repeats;
        }
        std::vector<GlyphPart> seq;
        for (const GlyphPart &p : parts) {
            const int n = p.extender ? repeats : 1;
            for (int i = 0; i < n; ++i)
                seq.push_back(p);
        }
        // If every part is an extender and no repeat is needed, the sequence would be empty; one
        // part keeps it drawable. parts must not be empty here.
        if (seq.empty())
            seq.push_back(parts.front());
        double total = 0;
        // The overlap may not exceed the shorter connector of any neighbouring pair; 1e9 leaves it
        // unbounded when there is a single part.
        double maxOverlap = 1e9;
        for (size_t i = 0; i < seq.size(); ++i) {
            total += seq[i].fullAdvance;
            if (i > 0)
                maxOverlap = std::min(maxOverlap, std::min(seq[i - 1].endConnector, seq[i].startConnector));
        }
        double overlap = minOverlap;
        if (seq.size() > 1) {
            overlap = (total - target) / double(seq.size() - 1);
            // The upper bound never falls below minOverlap, so short connectors cannot push the
            // overlap under the minimum. Once the clamp bites, the length differs from target.
            overlap = std::clamp(overlap, minOverlap, std::max(minOverlap, maxOverlap));
        }
        const double length = total - overlap * double(seq.size() - 1);
        BoxPtr g = Box::group(0, 0, 0);
        // h and d start very low so the first part's metrics win. Only horizontal assemblies use h
        // and d, and only vertical ones use thick.
        double pos = 0, thick = 0, h = -1e9, d = -1e9;
        for (const GlyphPart &p : seq) {
            const GlyphMetrics &m = _font.metrics(p.glyph);
            if (horizontal) {
                g->add(Box::glyph(p.glyph, sc, m.advance * sc, m.height * sc, m.depth * sc), pos * sc, 0);
                h = std::max(h, m.height);
                d = std::max(d, m.depth);
            } else {
                // Parts run bottom to top; each part's baseline at its bottom.
                g->add(Box::glyph(p.glyph, sc, m.advance * sc, m.height * sc, m.depth * sc), 0, -(pos + m.depth) * sc);
                thick = std::max(thick, m.advance);
            }
            pos += p.fullAdvance - overlap;
        }
        // A vertical assembly has its baseline at its bottom, so all of its length is height and
        // its depth is zero. delimiter and radical shift it into place.
        if (horizontal)
            g->setSize(length * sc, h * sc, d * sc);
        else
            g->setSize(thick * sc, length * sc, 0);
        return g;
    }

    // A delimiter of total size at least `size`, centred on the axis.
    BoxPtr delimiter(char32_t cp, double size, Style s)
    {
        // '.' and 0 give an empty box of null-delimiter width, so \left. still takes up room.
        if (cp == '.' || cp == 0)
            return Box::group(kNullDelimiter * scale(s), 0, 0);
        BoxPtr d = stretchy(cp, size, false, s);
        // Moves the glyph so the midpoint of its height and depth lies on the math axis. With
        // height 1.2, depth 0.4 and axis 0.25, the shift is 0.15 downward, giving height 1.05 and
        // depth 0.55, whose midpoint is 0.25.
        const double shift = (d->height() - d->depth()) / 2 - axis(s);
        const double w = d->width(), h = d->height() - shift, dp = d->depth() + shift;
        BoxPtr g = Box::group(w, h, dp);
        g->add(std::move(d), 0, shift);
        return g;
    }

    // --- atoms to items ---
    std::vector<Item> itemsOf(const MathList &atoms, Style &style)
    {
        std::vector<Item> items;
        items.reserve(atoms.size());
        for (const Atom &a : atoms) {
            if (a.kind == AtomKind::Style) {
                // A style change sets only the level and keeps the current crampedness.
                style = Style{a.style, style.cramped};
                continue;
            }
            if (a.kind == AtomKind::Space) {
                Item it;
                it.cls = AtomClass::None;
                // With flag set, a space is in mu, 1/18 em scaled by the style, so 3 mu at a
                // script scale of 0.7 is about 0.117 em. Without the flag, it is in plain em and
                // unscaled.
                const double w = a.flag ? a.size / 18.0 * scale(style) : a.size;
                it.box = Box::group(w, 0, 0);
                items.push_back(std::move(it));
                continue;
            }
            items.push_back(atomItem(a, style));
        }
        return items;
    }

    Item atomItem(const Atom &a, Style s)
    {
        // Each kind builds its own box, and most then go through scripts. Operators go through
        // opItem instead, and an operator OverUnder with \limits goes through limitsItem.
        Item it;
        it.cls = a.cls;
        switch (a.kind) {
        case AtomKind::Symbol: {
            const GlyphId g = glyphOf(a.cp, s);
            // A symbol missing from the math font becomes a style-0 text run. It then counts as no
            // symbol for italic correction or kerning, and textBox throws if neither font has it.
            if (!g) {
                // Not in the math font: the text font's, when there is one.
                std::string utf8;
                appendUtf8(utf8, a.cp);
                it.box = textBox(utf8, 0, s);
                break;
            }
            it.glyph = g;
            it.isSymbol = true;
            // Operator symbols are enlarged and centred on the axis in opItem, so they skip the
            // plain glyph box.
            if (a.cls == AtomClass::Op)
                return opItem(a, s, std::move(it));
            it.box = glyphBox(g, scale(s), &it.italic);
            // Symbols in upright text take no italic correction, so their scripts sit right after
            // the advance.
            if (a.textSymbol)
                it.italic = 0;
            if (a.cp == 0x22EE || a.cp == 0x22F1) {
                // TeX's \vdots and \ddots carry 6 pt of space above the dots.
                BoxPtr b = std::move(it.box);
                // Only the height grows, by 0.6 em scaled; the width, depth and glyph position
                // stay the same.
                BoxPtr pad = Box::group(b->width(), b->height() + 0.6 * scale(s), b->depth());
                pad->add(std::move(b), 0, 0);
                it.box = std::move(pad);
            }
            break;
        }
        case AtomKind::List:
            if (a.cls == AtomClass::Op)
                return opItem(a, s, std::move(it));
            it.box = list(a.nucleus, s);
            if (a.nucleus.size() == 1 && a.nucleus[0].kind == AtomKind::Symbol && !a.nucleus[0].hasSup
                && !a.nucleus[0].hasSub && !a.nucleus[0].textSymbol) {
                // A braced single letter keeps its italic correction for scripts.
                double ic = 0;
                // The glyph box is built only to read its italic correction and is then discarded;
                // the nucleus box from list is kept.
                glyphBox(glyphOf(a.nucleus[0].cp, s), scale(s), &ic);
                it.italic = ic;
            }
            if (a.flag && a.cls == AtomClass::Ord && a.nucleus.size() == 1 && a.nucleus[0].kind == AtomKind::Symbol)
                it.cls = a.nucleus[0].cls; // \mathrm{+} stays binary
            break;
        case AtomKind::Frac:
            it.box = fraction(a, s);
            break;
        case AtomKind::Radical:
            it.box = radical(a, s);
            break;
        case AtomKind::Accent:
            it.box = accent(a, s);
            break;
        case AtomKind::Overline:
        case AtomKind::Underline:
            it.box = bar(a, s);
            break;
        case AtomKind::LeftRight:
            it.box = leftRight(a, s);
            break;
        case AtomKind::Middle:
            it.isMiddle = true;
            it.middle = a.cp;
            it.box = Box::group(0, 0, 0);
            break;
        case AtomKind::BigDelim:
            // size is in em and is scaled by the style before the delimiter grows to it.
            it.box = delimiter(a.cp, a.size * scale(s), s);
            break;
        case AtomKind::Array:
            it.box = array(*a.array, s);
            break;
        case AtomKind::Text: {
            it.box = textBox(a.text, a.style, s);
            break;
        }
        case AtomKind::Color: {
            BoxPtr inner = list(a.nucleus, s);
            BoxPtr g = Box::group(inner->width(), inner->height(), inner->depth());
            g->add(std::move(inner), 0, 0);
            // The colour sits on a wrapper group, and draw hands it down to every child that has
            // none of its own.
            g->setColor(a.color);
            it.box = std::move(g);
            break;
        }
        case AtomKind::ColorBox:
        case AtomKind::Boxed: {
            const bool boxed = a.kind == AtomKind::Boxed;
            // \colorbox sets its body in non-cramped text style whatever surrounds it, while
            // \boxed keeps the current style. A body 1 wide, 0.7 high and 0.2 deep with a frame
            // gives width 1 + 2 × 0.34 = 1.68, height 1.04 and depth 0.54.
            BoxPtr inner = list(a.nucleus, boxed ? s : Style{1, false});
            const double pad = 0.3, rule = (boxed || a.color) ? 0.04 : 0;
            const double w = inner->width() + 2 * (pad + rule), h = inner->height() + pad + rule,
                         d = inner->depth() + pad + rule;
            BoxPtr g = Box::group(w, h, d);
            if (a.kind == AtomKind::ColorBox)
                g->setBackground(a.color2);
            if (rule > 0) {
                // A rule's height is measured up from y, so each side starts at a y that keeps it
                // inside the box: the top bar spans −h to −h + rule, the bottom bar d − rule to d,
                // and the side bars −h to d.
                auto frame = [&](double x, double y, double fw, double fh) {
                    BoxPtr r = Box::rule(fw, fh, 0);
                    if (a.color)
                        r->setColor(a.color);
                    g->add(std::move(r), x, y);
                };
                frame(0, -h + rule, w, rule);
                frame(0, d, w, rule);
                frame(0, d, rule, h + d);
                frame(w - rule, d, rule, h + d);
            }
            g->add(std::move(inner), pad + rule, 0);
            it.box = std::move(g);
            break;
        }
        // No children are added, so nothing is drawn. Style 3 drops the width, style 2 drops the
        // height and depth, and any other value keeps all three.
        case AtomKind::Phantom: {
            BoxPtr inner = list(a.nucleus, s);
            const double w = a.style == 3 ? 0 : inner->width();
            const double h = a.style == 2 ? 0 : inner->height();
            const double d = a.style == 2 ? 0 : inner->depth();
            it.box = Box::group(w, h, d);
            break;
        }
        case AtomKind::Smash: {
            BoxPtr inner = list(a.nucleus, s);
            // Style 2 keeps only the height, style 1 keeps only the depth, and any other value
            // zeroes both; the body is still drawn in full.
            const double h = a.style == 2 ? inner->height() : 0;
            const double d = a.style == 1 ? inner->depth() : 0;
            BoxPtr g = Box::group(inner->width(), h, d);
            g->add(std::move(inner), 0, 0);
            it.box = std::move(g);
            break;
        }
        case AtomKind::Lap: {
            BoxPtr inner = list(a.nucleus, s);
            const double w = inner->width();
            // With zero width, the next item starts where this one did. The body reaches left of
            // that point (style 0), right of it (style 1), or is centred on it (style 2).
            BoxPtr g = Box::group(0, inner->height(), inner->depth());
            if (a.style == 3) {
                // \not: a slash centred over a relation's width (ink centred).
                it.overlay = true;
                // For a symbol nucleus, the centre of its ink (left bearing plus half the ink
                // width) replaces half the advance. That ink centre lands 0.389 em (scaled) right
                // of the origin.
                double inkCentre = w / 2;
                if (!a.nucleus.empty() && a.nucleus[0].kind == AtomKind::Symbol) {
                    if (const GlyphId sl = glyphOf(a.nucleus[0].cp, s)) {
                        const GlyphMetrics &m = _font.metrics(sl);
                        inkCentre = (m.left + m.inkWidth / 2) * scale(s);
                    }
                }
                g->add(std::move(inner), 0.389 * scale(s) - inkCentre, 0);
            } else {
                g->add(std::move(inner), a.style == 0 ? -w : a.style == 1 ? 0 : -w / 2, 0);
            }
            it.box = std::move(g);
            break;
        }
        case AtomKind::Raise: {
            BoxPtr inner = list(a.nucleus, s);
            // Height grows by size and depth shrinks by it, never below zero: a body 0.7 high and
            // 0.2 deep raised by 0.5 gives height 1.2 and depth 0. A negative size lowers the body
            // instead.
            BoxPtr g = Box::group(inner->width(), inner->height() + a.size, std::max(0.0, inner->depth() - a.size));
            g->add(std::move(inner), 0, -a.size);
            it.box = std::move(g);
            break;
        }
        case AtomKind::Cancel:
            it.box = cancel(a, s);
            break;
        case AtomKind::OverUnder:
            // An operator-class stack with explicit \limits takes its scripts above and below,
            // with no italic shift; otherwise the scripts attach at the side.
            if (a.cls == AtomClass::Op && a.limits == 1) {
                it.box = overUnder(a, s);
                return limitsItem(a, s, std::move(it), 0);
            }
            it.box = overUnder(a, s);
            break;
        case AtomKind::Space:
        case AtomKind::Style:
            break;
        }
        // Every kind that reaches here gets its scripts, or its italic correction when it has
        // none.
        return scripts(a, s, std::move(it));
    }

    // --- operators (rule 13) ---
    Item opItem(const Atom &a, Style s, Item it)
    {
        double italic = 0;
        if (a.kind == AtomKind::Symbol) {
            GlyphId g = it.glyph;
            // In display style, the first vertical variant at least DisplayOperatorMinHeight tall
            // is taken, and if none is, the loop ends on the last one listed. Other styles keep
            // the base glyph.
            if (s.display() && !a.textSymbol) {
                const double minHeight = _font.constant(C::DisplayOperatorMinHeight);
                for (const auto &[v, adv] : _font.variants(g, false)) {
                    g = v;
                    if (adv >= minHeight)
                        break;
                }
            }
            BoxPtr b = glyphBox(g, scale(s), &italic);
            const double shift = (b->height() - b->depth()) / 2 - axis(s);
            BoxPtr c = Box::group(b->width(), b->height() - shift, b->depth() + shift);
            c->add(std::move(b), 0, shift);
            it.box = std::move(c);
            it.glyph = g;
        } else {
            // An operator built from a list keeps its own placement and gets no italic correction.
            it.box = list(a.nucleus, s);
        }
        it.italic = italic;
        it.cls = AtomClass::Op;
        // \limits and \nolimits decide outright. By default, limits go above and below only in
        // display style, and never for an integral symbol.
        bool limits;
        if (a.limits == 1)
            limits = true;
        else if (a.limits == 0)
            limits = false;
        else
            limits = s.display() && !(a.kind == AtomKind::Symbol && isIntegral(a.cp));
        // Without scripts, limits make no difference, and scripts leaves an Op box as it is.
        if (limits && (a.hasSup || a.hasSub))
            return limitsItem(a, s, std::move(it), italic);
        return scripts(a, s, std::move(it));
    }

    Item limitsItem(const Atom &a, Style s, Item it, double italic)
    {
        // Stacks the scripts over and under the nucleus, all centred on the widest of the three,
        // with kLimitClearance added beyond each limit. The italic correction moves the
        // superscript right and the subscript left by half of it, so a correction of 0.2 gives
        // ±0.1.
        BoxPtr nucleus = std::move(it.box);
        BoxPtr sup = a.hasSup ? list(a.sup, s.sup()) : nullptr;
        BoxPtr sub = a.hasSub ? list(a.sub, s.sub()) : nullptr;
        double w = nucleus->width();
        if (sup)
            w = std::max(w, sup->width());
        if (sub)
            w = std::max(w, sub->width());
        double h = nucleus->height(), d = nucleus->depth();
        BoxPtr g = Box::group(w, 0, 0);
        if (sup) {
            const double gap = std::max(k(C::UpperLimitGapMin, s), k(C::UpperLimitBaselineRiseMin, s) - sup->depth());
            const double y = -(nucleus->height() + gap + sup->depth());
            h = -y + sup->height() + kLimitClearance * scale(s);
            const double x = (w - sup->width()) / 2 + italic / 2;
            g->add(std::move(sup), x, y);
        }
        if (sub) {
            // Mirrors the superscript: the subscript's top clears the nucleus bottom by the larger
            // of the two lower-limit constants.
            const double gap = std::max(k(C::LowerLimitGapMin, s), k(C::LowerLimitBaselineDropMin, s) - sub->height());
            const double y = nucleus->depth() + gap + sub->height();
            d = y + sub->depth() + kLimitClearance * scale(s);
            const double x = (w - sub->width()) / 2 - italic / 2;
            g->add(std::move(sub), x, y);
        }
        const double nx = (w - nucleus->width()) / 2;
        g->add(std::move(nucleus), nx, 0);
        g->setSize(w, h, d);
        it.box = std::move(g);
        // The finished stack is no single symbol, so no later italic correction or kerning applies
        // to it.
        it.italic = 0;
        it.isSymbol = false;
        // An atom of class Ord stays Ord; otherwise the item keeps its class, which opItem set to
        // Op.
        it.cls = a.cls == AtomClass::Ord ? AtomClass::Ord : it.cls;
        return it;
    }

    // --- scripts (rule 18) ---
    Item scripts(const Atom &a, Style s, Item it)
    {
        // With no scripts, a symbol other than an operator is widened by its positive italic
        // correction, so the next item clears the slant.
        if (!a.hasSup && !a.hasSub) {
            if (it.isSymbol && it.italic > 0 && it.cls != AtomClass::Op) {
                BoxPtr b = std::move(it.box);
                BoxPtr g = Box::group(b->width() + it.italic, b->height(), b->depth());
                g->add(std::move(b), 0, 0);
                it.box = std::move(g);
            }
            return it;
        }
        BoxPtr nucleus = std::move(it.box);
        // A large operator is a box by now (rule 13), not a character.
        const bool simple = it.isSymbol && it.cls != AtomClass::Op;
        const bool opSymbol = it.isSymbol && it.cls == AtomClass::Op;
        double u = 0, v = 0;
        // A boxed nucleus sets the starting shifts from its size (rule 18a): the superscript
        // baseline sits SuperscriptBaselineDropMax below its top, and the subscript baseline sits
        // kSubscriptDrop below its depth, both at script size. A single character starts from
        // zero.
        if (!simple) {
            u = nucleus->height() - k(C::SuperscriptBaselineDropMax, s.sup());
            v = nucleus->depth() + kSubscriptDrop * scale(s.sub());
        }
        BoxPtr sup = a.hasSup ? list(a.sup, s.sup()) : nullptr;
        BoxPtr sub = a.hasSub ? list(a.sub, s.sub()) : nullptr;
        const double space = k(C::SpaceAfterScript, s);
        if (sup && !sub) {
            // A superscript alone gets at least the standard shift (cramped or not), and sits high
            // enough that its bottom stays SuperscriptBottomMin above the baseline.
            u = std::max({u, s.cramped ? k(C::SuperscriptShiftUpCramped, s) : k(C::SuperscriptShiftUp, s),
                          sup->depth() + k(C::SuperscriptBottomMin, s)});
        } else if (sub && !sup) {
            // A subscript alone takes the smaller of kSubscriptAloneShift and SubscriptShiftDown,
            // and sits low enough that its top does not rise above SubscriptTopMax.
            v = std::max({v, std::min(kSubscriptAloneShift * scale(s), k(C::SubscriptShiftDown, s)),
                          sub->height() - k(C::SubscriptTopMax, s)});
        } else {
            u = std::max({u, s.cramped ? k(C::SuperscriptShiftUpCramped, s) : k(C::SuperscriptShiftUp, s),
                          sup->depth() + k(C::SuperscriptBottomMin, s)});
            v = std::max(v, k(C::SubscriptShiftDown, s));
            // gap is the space between the superscript's bottom and the subscript's top. If it is
            // too small, the subscript drops by the shortfall, and if the superscript's bottom
            // then lies below SuperscriptBottomMaxWithSubscript, both rise by the difference.
            // Example: u 0.4, sup depth 0.1, sub height 0.5, v 0.25, minimum 0.16, maximum 0.344.
            // Then gap is 0.05, v becomes 0.36, psi is 0.044, and the result is u 0.444 and v
            // 0.316.
            const double gap = (u - sup->depth()) - (sub->height() - v);
            if (gap < k(C::SubSuperscriptGapMin, s)) {
                v += k(C::SubSuperscriptGapMin, s) - gap;
                const double psi = k(C::SuperscriptBottomMaxWithSubscript, s) - (u - sup->depth());
                if (psi > 0) {
                    u += psi;
                    v -= psi;
                }
            }
        }
        const double base = nucleus->width();
        // Letters: the superscript after the italic correction. Large
        // operators (OpenType's convention): the subscript pulled in by it.
        double supX = opSymbol ? base : base + it.italic;
        double subX = opSymbol ? base - it.italic : base;
        // Kerning applies only to a bare character with a glyph. Heights go to the font in
        // unscaled em, and the result is scaled back; corner 0 serves the superscript and corner 2
        // the subscript.
        if (it.glyph && simple) {
            // Cut-in kerning at the corners of the base glyph.
            const double sc = scale(s);
            if (sup)
                supX += _font.kerning(it.glyph, 0, (u - sup->depth()) / sc) * sc;
            if (sub)
                subX += _font.kerning(it.glyph, 2, (-v + sub->height()) / sc) * sc;
        }
        // Superscripts sit at −u above the baseline and subscripts at +v below it. The box grows
        // to cover both, plus SpaceAfterScript on the right.
        double w = base, h = nucleus->height(), d = nucleus->depth();
        BoxPtr g = Box::group(0, 0, 0);
        g->add(std::move(nucleus), 0, 0);
        if (sup) {
            w = std::max(w, supX + sup->width() + space);
            h = std::max(h, u + sup->height());
            d = std::max(d, sup->depth() - u);
            g->add(std::move(sup), supX, -u);
        }
        if (sub) {
            w = std::max(w, subX + sub->width() + space);
            h = std::max(h, sub->height() - v);
            d = std::max(d, v + sub->depth());
            g->add(std::move(sub), subX, v);
        }
        g->setSize(w, h, d);
        it.box = std::move(g);
        it.italic = 0;
        it.isSymbol = false;
        return it;
    }

    // --- fractions (rule 15) ---
    BoxPtr fraction(const Atom &a, Style s)
    {
        // A set style (as in \dfrac) overrides the surrounding style. flag (\cfrac) puts the
        // numerator and denominator in display style, with the denominator cramped.
        Style fs = s;
        if (a.style >= 0)
            fs = Style{a.style, s.cramped};
        const double sc = scale(fs);
        BoxPtr num = list(a.nucleus, a.flag ? Style{0, false} : fs.num());
        BoxPtr den = list(a.arg, a.flag ? Style{0, true} : fs.denom());
        // The numerator keeps its width but reaches at least 0.75 em up and 0.25 em down.
        if (a.flag) {
            // \cfrac: struts keep the levels of a continued fraction even.
            const double strutH = 0.75, strutD = 0.25;
            BoxPtr n = Box::group(num->width(), std::max(num->height(), strutH), std::max(num->depth(), strutD));
            const double nw = num->width();
            n->add(std::move(num), 0, 0);
            n->setSize(nw, n->height(), n->depth());
            num = std::move(n);
        }
        const bool d = fs.display();
        // A negative size selects the font's rule thickness; otherwise size is in em and scaled by
        // the style, and 0 takes the stack branch, which has no rule.
        const double theta = a.size < 0 ? k(C::FractionRuleThickness, fs) : a.size * sc;
        const double ax = axis(fs);
        double u, v;
        // With a rule, each part starts at its standard shift and moves outward until it clears
        // the rule's edge (axis ± θ/2) by the gap minimum.
        if (theta > 0) {
            u = d ? k(C::FractionNumeratorDisplayStyleShiftUp, fs) : k(C::FractionNumeratorShiftUp, fs);
            v = d ? k(C::FractionDenominatorDisplayStyleShiftDown, fs) : k(C::FractionDenominatorShiftDown, fs);
            const double gapNum = d ? k(C::FractionNumDisplayStyleGapMin, fs) : k(C::FractionNumeratorGapMin, fs);
            const double gapDen = d ? k(C::FractionDenomDisplayStyleGapMin, fs) : k(C::FractionDenominatorGapMin, fs);
            // With u 0.68, numerator depth 0.2, axis 0.25 and θ 0.04, the clearance is 0.48 − 0.27
            // = 0.21, so any minimum below that leaves u unchanged.
            const double clrNum = (u - num->depth()) - (ax + theta / 2);
            if (clrNum < gapNum)
                u += gapNum - clrNum;
            const double clrDen = (ax - theta / 2) - (den->height() - v);
            if (clrDen < gapDen)
                v += gapDen - clrDen;
        } else {
            u = d ? k(C::StackTopDisplayStyleShiftUp, fs) : k(C::StackTopShiftUp, fs);
            v = d ? k(C::StackBottomDisplayStyleShiftDown, fs) : k(C::StackBottomShiftDown, fs);
            const double gap = d ? k(C::StackDisplayStyleGapMin, fs) : k(C::StackGapMin, fs);
            // Without a rule, only the space between the numerator's bottom and the denominator's
            // top counts, and a shortfall is split evenly between the two shifts.
            const double clr = (u - num->depth()) - (den->height() - v);
            if (clr < gap) {
                u += (gap - clr) / 2;
                v += (gap - clr) / 2;
            }
        }
        const bool delimited = a.cp || a.cp2;
        const double overhang = theta > 0 ? kRuleOverhang * sc : 0;
        const double inner = std::max(num->width(), den->width()) + 2 * overhang;
        const double pad = delimited ? 0 : kNullDelimiter * sc;
        const double h = u + num->height(), dp = v + den->depth();
        BoxPtr body = Box::group(inner, h, dp);
        // The rule is added even at zero thickness, and its halves above and below centre it on
        // the axis.
        body->add(Box::rule(inner, theta / 2, theta / 2), 0, -ax);
        const double nw = num->width(), dw = den->width();
        body->add(std::move(num), (inner - nw) / 2, -u);
        body->add(std::move(den), (inner - dw) / 2, v);
        if (!delimited) {
            BoxPtr g = Box::group(inner + 2 * pad, h, dp);
            g->add(std::move(body), pad, 0);
            return g;
        }
        // \binom and friends: delimiters of TeX's delim1/delim2 size.
        const double size = (d ? 2.39 : 1.01) * sc;
        // A missing side becomes '.', which delimiter turns into an empty box of null-delimiter
        // width.
        BoxPtr left = delimiter(a.cp ? a.cp : '.', size, fs);
        BoxPtr right = delimiter(a.cp2 ? a.cp2 : '.', size, fs);
        std::vector<BoxPtr> parts;
        parts.push_back(std::move(left));
        parts.push_back(std::move(body));
        parts.push_back(std::move(right));
        return hpack(std::move(parts));
    }

    // Places boxes side by side on one baseline. Height and depth are the largest found and never
    // go below zero.
    static BoxPtr hpack(std::vector<BoxPtr> boxes)
    {
        double x = 0, h = 0, d = 0;
        BoxPtr g = Box::group(0, 0, 0);
        for (BoxPtr &b : boxes) {
            h = std::max(h, b->height());
            d = std::max(d, b->depth());
            const double w = b->width();
            g->add(std::move(b), x, 0);
            x += w;
        }
        g->setSize(x, h, d);
        return g;
    }

    // --- radicals (rule 11) ---
    BoxPtr radical(const Atom &a, Style s)
    {
        // The body is cramped, and the surd grows to cover body, gap and rule. When the surd comes
        // out taller, half the excess goes into the gap, so the excess is shared above and below
        // the body. For example, a need of 1.0 and a surd of 1.2 add 0.1 to the gap.
        BoxPtr body = list(a.nucleus, s.cramp());
        const double theta = k(C::RadicalRuleThickness, s);
        double gap = s.display() ? k(C::RadicalDisplayStyleVerticalGap, s) : k(C::RadicalVerticalGap, s);
        const double need = body->height() + body->depth() + gap + theta;
        BoxPtr surd = stretchy(0x221A, need, false, s);
        const double surdTotal = surd->height() + surd->depth();
        if (surdTotal > need)
            gap += (surdTotal - need) / 2;
        const double top = body->height() + gap + theta; // top of the rule
        const double extra = k(C::RadicalExtraAscender, s);
        // Place the surd so its top meets the rule's top.
        const double surdShift = -top + surd->height();
        const double surdW = surd->width();
        double x = 0;
        BoxPtr g = Box::group(0, 0, 0);
        double degreeH = 0;
        // The degree is set in scriptscript style. Its bottom sits RadicalDegreeBottomRaisePercent
        // of the surd's total size above the surd's bottom, and the surd follows it but never
        // starts left of the origin.
        if (!a.arg.empty()) {
            BoxPtr degree = list(a.arg, Style{3, false});
            const double before = k(C::RadicalKernBeforeDegree, s);
            const double after = k(C::RadicalKernAfterDegree, s);
            const double raise = _font.constant(C::RadicalDegreeBottomRaisePercent) * surdTotal;
            const double bottom = (surd->depth() + surdShift) - raise; // below the baseline
            const double dw = degree->width();
            degreeH = -bottom + degree->height();
            g->add(std::move(degree), before, bottom - 0);
            x = std::max(0.0, before + dw + after);
        }
        const double bw = body->width(), bd = body->depth();
        const double surdDepth = surd->depth() + surdShift;
        g->add(std::move(surd), x, surdShift);
        // The rule starts at the surd's right edge, runs the body's width, and has its top at
        // −top.
        g->add(Box::rule(bw, theta, 0), x + surdW, -(top - theta));
        g->add(std::move(body), x + surdW, 0);
        // Height reaches the rule's top plus RadicalExtraAscender, or the degree's top if that is
        // higher; depth covers the lower of the body and the surd.
        const double h = std::max(top + extra, degreeH);
        g->setSize(x + surdW + bw, h, std::max(bd, surdDepth));
        return g;
    }

    // --- accents (rule 12) ---
    BoxPtr accent(const Atom &a, Style s)
    {
        // The base is cramped. A single unscripted symbol supplies the font's attachment point;
        // any other base is centred.
        BoxPtr base = list(a.nucleus, s.cramp());
        const double sc = scale(s);
        GlyphId baseGlyph = 0;
        double baseIc = 0;
        if (a.nucleus.size() == 1 && a.nucleus[0].kind == AtomKind::Symbol && !a.nucleus[0].hasSup
            && !a.nucleus[0].hasSub) {
            baseGlyph = glyphOf(a.nucleus[0].cp, s);
            baseIc = a.nucleus[0].textSymbol ? 0 : _font.metrics(baseGlyph).italic * sc;
        }
        BoxPtr acc;
        GlyphId accGlyph = glyphOf(a.cp, s);
        if (!accGlyph)
            throw std::runtime_error("No glyph for an accent");
        // flag marks a wide accent, which is stretched horizontally to the base's width.
        if (a.flag) {
            acc = stretchy(a.cp, base->width(), true, s);
        } else {
            acc = glyphBox(accGlyph, sc);
        }
        double accAttach = acc->width() / 2;
        // Only a non-stretchy accent uses its font attachment point; a stretchy one, whether glyph
        // or assembly, is aligned by its centre.
        if (!a.flag || acc->kind() == Box::Kind::Glyph) {
            // A single glyph: its own attachment point.
            GlyphId g = a.flag ? 0 : accGlyph;
            if (g)
                accAttach = _font.topAccentAttachment(g) * sc;
        }
        const double baseAttach = baseGlyph ? _font.topAccentAttachment(baseGlyph) * sc : base->width() / 2;
        // The accent rises by whatever the base's height exceeds AccentBaseHeight: a base 0.68
        // high against a constant of 0.45 lifts it 0.23, and a lower base does not lift it at all.
        const double lift = std::max(0.0, base->height() - k(C::AccentBaseHeight, s));
        const double accH = acc->height(), accD = acc->depth();
        const double x = baseAttach - accAttach;
        const double bw = base->width(), bh = base->height(), bd = base->depth();
        BoxPtr g = Box::group(0, 0, 0);
        g->add(std::move(base), 0, 0);
        g->add(std::move(acc), x, -lift);
        // The box keeps the base's width (and its italic correction for
        // scripts is lost, as in TeX).
        (void)baseIc;
        (void)accD;
        g->setSize(bw, std::max(bh, lift + accH), bd);
        return g;
    }

    BoxPtr bar(const Atom &a, Style s)
    {
        // An overline cramps its body and adds gap, rule and extra ascender to the height. An
        // underline hangs its rule below the depth and grows the depth the same way.
        const bool over = a.kind == AtomKind::Overline;
        BoxPtr body = list(a.nucleus, over ? s.cramp() : s);
        const double w = body->width(), h = body->height(), d = body->depth();
        BoxPtr g = Box::group(0, 0, 0);
        g->add(std::move(body), 0, 0);
        if (over) {
            const double theta = k(C::OverbarRuleThickness, s);
            const double gap = k(C::OverbarVerticalGap, s);
            const double extra = k(C::OverbarExtraAscender, s);
            g->add(Box::rule(w, theta, 0), 0, -(h + gap));
            g->setSize(w, h + gap + theta + extra, d);
        } else {
            const double theta = k(C::UnderbarRuleThickness, s);
            const double gap = k(C::UnderbarVerticalGap, s);
            const double extra = k(C::UnderbarExtraDescender, s);
            g->add(Box::rule(w, 0, theta), 0, d + gap);
            g->setSize(w, h, d + gap + theta + extra);
        }
        return g;
    }

    // --- \left … \middle … \right (rule 19) ---
    BoxPtr leftRight(const Atom &a, Style s)
    {
        // The body is laid out in a copy of the style, so style changes inside it stay inside.
        Style inner = s;
        std::vector<Item> items = itemsOf(a.nucleus, inner);
        double h = 0, d = 0;
        // Middles are skipped because their placeholders have no size yet.
        for (const Item &it : items) {
            if (it.isMiddle)
                continue;
            h = std::max(h, it.box->height());
            d = std::max(d, it.box->depth());
        }
        const double ax = axis(s);
        // δ is the body's largest reach from the axis. With height 1.2, depth 0.5 and axis 0.25, δ
        // is 0.95, and the size is max(1.712, 1.6) = 1.712 em.
        const double delta = std::max(h - ax, d + ax);
        const double size = std::max(2 * delta * kDelimiterFactor, 2 * delta - kDelimiterShortfall * scale(s));
        for (Item &it : items) {
            if (it.isMiddle)
                it.box = delimiter(it.middle, size, s);
        }
        std::vector<BoxPtr> parts;
        parts.push_back(delimiter(a.cp, size, s));
        // Zero-width Open and Close items make spacing treat the body's edges like those beside
        // real fences: a leading binary operator turns ordinary, and no space follows the opening.
        Item open;
        open.cls = AtomClass::Open;
        open.box = Box::group(0, 0, 0);
        items.insert(items.begin(), std::move(open));
        Item close;
        close.cls = AtomClass::Close;
        close.box = Box::group(0, 0, 0);
        items.push_back(std::move(close));
        parts.push_back(assemble(items, inner));
        parts.push_back(delimiter(a.cp2, size, s));
        return hpack(std::move(parts));
    }

    // --- arrays ---
    BoxPtr array(const ArrayData &a, Style s)
    {
        // Cells take a fixed style from the array's flags rather than the surrounding one, while
        // struts, gaps and rules use the surrounding scale.
        const Style cellStyle = a.displayCells ? Style{0, false} : a.scriptCells ? Style{2, false} : Style{1, false};
        const double sc = scale(s);
        size_t columns = 0;
        // The column count is the length of the longest row, so shorter rows simply hold fewer
        // cells.
        for (const auto &row : a.rows)
            columns = std::max(columns, row.size());
        std::vector<std::vector<BoxPtr>> cells(a.rows.size());
        std::vector<double> colW(columns, 0), rowH(a.rows.size(), 0), rowD(a.rows.size(), 0);
        for (size_t r = 0; r < a.rows.size(); ++r) {
            // Every row is at least the strut's height and depth, which keeps sparse rows evenly
            // spaced.
            rowH[r] = a.strutHeight * sc;
            rowD[r] = a.strutDepth * sc;
            for (size_t c = 0; c < a.rows[r].size(); ++c) {
                BoxPtr b = list(a.rows[r][c], cellStyle);
                colW[c] = std::max(colW[c], b->width());
                rowH[r] = std::max(rowH[r], b->height());
                rowD[r] = std::max(rowD[r], b->depth());
                cells[r].push_back(std::move(b));
            }
        }
        // Alignments and gaps are indexed modulo their lists: with aligns Left, Right and three
        // columns, the third column is Left again. An empty gap list means 1 em.
        auto alignOf = [&](size_t c) { return a.aligns.empty() ? ColumnAlign::Center : a.aligns[c % a.aligns.size()]; };
        auto gapAfter = [&](size_t c) { return (a.gaps.empty() ? 1.0 : a.gaps[c % a.gaps.size()]) * sc; };
        const double ruleW = 0.06 * sc;
        // A rule at an outer edge stands half a column gap off the cells, as
        // TeX's \arraycolsep keeps it.
        const bool leftRule = !a.vrules.empty() && a.vrules[0];
        const bool rightRule = columns < a.vrules.size() && a.vrules[columns];
        const double edgePad = 0.5 * sc;
        std::vector<double> colX(columns, 0);
        // x runs across: side padding, the left rule and its pad, then for each column an inner
        // rule if set, the column itself and its following gap; the right side mirrors the left.
        double x = a.sidePad * sc + (leftRule ? ruleW + edgePad : 0);
        for (size_t c = 0; c < columns; ++c) {
            if (c > 0 && c < a.vrules.size() && a.vrules[c])
                x += ruleW;
            colX[c] = x;
            x += colW[c];
            if (c + 1 < columns)
                x += gapAfter(c);
        }
        x += a.sidePad * sc + (rightRule ? edgePad + ruleW : 0);
        const double width = x;
        const double gap = a.rowGap * sc;
        // Horizontal rules at the top and bottom get the row gap's room.
        const bool topRule = !a.hrules.empty() && a.hrules[0];
        // hrules[rows] is the rule under the last row. Both outer rules take rulePad, which is
        // half the larger of the row gap and 0.15 em.
        const bool bottomRule = a.rows.size() < a.hrules.size() && a.hrules[a.rows.size()];
        const double rulePad = std::max(gap, 0.15 * sc) / 2;
        double total = (topRule ? ruleW + rulePad : 0) + (bottomRule ? ruleW + rulePad : 0);
        for (size_t r = 0; r < a.rows.size(); ++r)
            total += rowH[r] + rowD[r] + (r > 0 ? gap : 0);
        // The table is centred on the math axis, or on the baseline when alignBaseline is set.
        const double top = total / 2 + (a.alignBaseline ? 0 : axis(s));
        BoxPtr g = Box::group(width, top, total - top);
        // y moves down from the top: each row's baseline lies its height below the row's top, and
        // its depth follows.
        double y = -top;
        if (topRule) {
            g->add(Box::rule(width, 0, ruleW), 0, y);
            y += ruleW + rulePad;
        }
        for (size_t r = 0; r < a.rows.size(); ++r) {
            if (r > 0)
                y += gap;
            // An inner rule sits in the gap above row r; a rule of zero height hangs ruleW
            // downward from its y.
            if (r > 0 && r < a.hrules.size() && a.hrules[r])
                g->add(Box::rule(width, 0, ruleW), 0, y - gap / 2 - ruleW / 2);
            y += rowH[r];
            for (size_t c = 0; c < cells[r].size(); ++c) {
                const double cw = cells[r][c]->width();
                double cx = colX[c];
                if (alignOf(c) == ColumnAlign::Center)
                    cx += (colW[c] - cw) / 2;
                else if (alignOf(c) == ColumnAlign::Right)
                    cx += colW[c] - cw;
                g->add(std::move(cells[r][c]), cx, y);
            }
            y += rowD[r];
        }
        if (bottomRule)
            g->add(Box::rule(width, 0, ruleW), 0, y + rulePad);
        // Vertical rules run the table's full height, and the outer ones sit at its very edges.
        for (size_t c = 0; c <= columns && c < a.vrules.size(); ++c) {
            if (!a.vrules[c])
                continue;
            double vx = 0;
            if (c == 0)
                vx = 0;
            else if (c == columns)
                vx = width - ruleW;
            else
                vx = colX[c] - ruleW - gapAfter(c - 1) / 2 + ruleW / 2; // in the middle of the gap
            g->add(Box::rule(ruleW, top, total - top), vx, 0);
        }
        return g;
    }

    // --- cancel ---
    BoxPtr cancel(const Atom &a, Style s)
    {
        // Strokes use the body's coordinates with y downward and overhang it by half the pad at
        // each end. Style 0 runs bottom-left to top-right, 1 runs top-left to bottom-right, 2
        // draws both, and 3 adds an arrow head and a label to the first.
        BoxPtr body = list(a.nucleus, s);
        const double w = body->width(), h = body->height(), d = body->depth();
        const double t = 0.05 * scale(s);
        const double pad = 0.1 * scale(s);
        // The box keeps the body's size, so strokes can reach past it; only style 3 grows, to fit
        // its label.
        BoxPtr g = Box::group(w, h, d);
        g->add(std::move(body), 0, 0);
        if (a.style == 0 || a.style == 2 || a.style == 3)
            g->add(Box::line(-pad / 2, d + pad / 2, w + pad / 2, -h - pad / 2, t), 0, 0);
        if (a.style == 1 || a.style == 2)
            g->add(Box::line(-pad / 2, -h - pad / 2, w + pad / 2, d + pad / 2, t), 0, 0);
        if (a.style == 3) {
            // The label is set in superscript style at the stroke's top-right end, with its bottom
            // 0.1 em above the padded top.
            BoxPtr to = list(a.arg, s.sup());
            const double tw = to->width();
            const double ty = -h - pad - to->depth() - 0.1 * scale(s);
            const double th = -ty + to->height();
            // Arrow head at the top-right end of the stroke.
            const double ex = w + pad / 2, ey = -h - pad / 2, len = 0.2 * scale(s);
            g->add(Box::line(ex, ey, ex - len, ey + len * 0.2, t), 0, 0);
            g->add(Box::line(ex, ey, ex - len * 0.5, ey + len * 0.9, t), 0, 0);
            g->add(std::move(to), w, ty);
            g->setSize(w + tw, std::max(h, th), d);
        }
        return g;
    }

    // --- over/under stacks: stretchy symbols and labels ---
    BoxPtr overUnder(const Atom &a, Style s)
    {
        const double sc = scale(s);
        // A Rel arrow with flag, a code point and no \limits takes labels on both sides. The arrow
        // is stretched to the wider label plus 0.5 em, preferring an assembly, so a label 1.2 em
        // wide asks for 1.7 em.
        if (a.flag && a.limits != 1 && a.cls == AtomClass::Rel && a.cp) {
            // Extensible arrow with labels (\xrightarrow).
            BoxPtr over = a.arg.empty() ? nullptr : list(a.arg, s.sup());
            BoxPtr under = a.arg2.empty() ? nullptr : list(a.arg2, s.sub());
            double labelW = 0;
            if (over)
                labelW = std::max(labelW, over->width());
            if (under)
                labelW = std::max(labelW, under->width());
            BoxPtr arrow = stretchy(a.cp, labelW + 0.5 * sc, true, s, nullptr, true);
            const double w = std::max(arrow->width(), labelW + 0.5 * sc);
            const double ax = axis(s);
            const double aw = arrow->width(), ah = arrow->height(), ad = arrow->depth();
            // The arrow is centred on the axis like a delimiter, and the labels stand 0.1 em clear
            // of it.
            const double ashift = (ah - ad) / 2 - ax;
            BoxPtr g = Box::group(w, 0, 0);
            const double arrowTop = ah - ashift, arrowBottom = ad + ashift;
            g->add(std::move(arrow), (w - aw) / 2, ashift);
            double h = arrowTop, d = arrowBottom;
            const double gap = 0.1 * sc;
            if (over) {
                const double y = -(arrowTop + gap + over->depth());
                h = -y + over->height();
                const double ow = over->width();
                g->add(std::move(over), (w - ow) / 2, y);
            }
            if (under) {
                const double y = arrowBottom + gap + under->height();
                d = y + under->depth();
                const double uw = under->width();
                g->add(std::move(under), (w - uw) / 2, y);
            }
            g->setSize(w, h, d);
            return g;
        }
        BoxPtr base = list(a.nucleus, s);
        double w = base->width(), h = base->height(), d = base->depth();
        BoxPtr g = Box::group(0, 0, 0);
        const double bw = base->width();
        // Each list holds boxes in stacking order, each with its gap. A stretchy symbol is pushed
        // before its label, so the label lands outside it.
        std::vector<std::pair<BoxPtr, double>> above, below; // box and gap
        // Braces stand 3 pt off their base as in TeX's \overbrace; arrows
        // closer.
        auto isBrace = [](char32_t c) { return c >= 0x23B4 && c <= 0x23E1; };
        // Non-brace symbols prefer an assembly, so they can match the base's width exactly.
        if (a.cp) {
            BoxPtr sym = stretchy(a.cp, bw, true, s, nullptr, !isBrace(a.cp));
            above.emplace_back(std::move(sym), (isBrace(a.cp) ? 0.3 : 0.1) * sc);
        }
        if (a.cp2) {
            BoxPtr sym = stretchy(a.cp2, bw, true, s, nullptr, !isBrace(a.cp2));
            below.emplace_back(std::move(sym), (isBrace(a.cp2) ? 0.3 : 0.1) * sc);
        }
        // \overset and \underset are operators with limits in TeX: the same
        // gaps, and the same clearance beyond the label.
        bool labelAbove = false, labelBelow = false;
        if (!a.arg.empty()) {
            BoxPtr lab = list(a.arg, s.sup());
            const double gap = std::max(k(C::UpperLimitGapMin, s), k(C::UpperLimitBaselineRiseMin, s) - lab->depth());
            above.emplace_back(std::move(lab), gap);
            labelAbove = true;
        }
        if (!a.arg2.empty()) {
            BoxPtr lab = list(a.arg2, s.sub());
            const double gap = std::max(k(C::LowerLimitGapMin, s), k(C::LowerLimitBaselineDropMin, s) - lab->height());
            below.emplace_back(std::move(lab), gap);
            labelBelow = true;
        }
        for (auto &[b, gp] : above)
            w = std::max(w, b->width());
        for (auto &[b, gp] : below)
            w = std::max(w, b->width());
        // The base and each stacked box are centred on the widest of them.
        g->add(std::move(base), (w - bw) / 2, 0);
        for (auto &[b, gp] : above) {
            const double y = -(h + gp + b->depth());
            const double bwid = b->width();
            h = -y + b->height();
            g->add(std::move(b), (w - bwid) / 2, y);
        }
        for (auto &[b, gp] : below) {
            const double y = d + gp + b->height();
            const double bwid = b->width();
            d = y + b->depth();
            g->add(std::move(b), (w - bwid) / 2, y);
        }
        // Only labels get the extra clearance beyond them; bare braces and arrows do not.
        if (labelAbove)
            h += kLimitClearance * sc;
        if (labelBelow)
            d += kLimitClearance * sc;
        g->setSize(w, h, d);
        return g;
    }

    // --- spacing and assembly (rules 5, 6, 20) ---
    static int spaceCode(AtomClass l, AtomClass r)
    {
        // 0 none, 1 thin, 2 medium (not in scripts), 3 thick (not in
        // scripts), -1 thin but not in scripts.
        static const int table[8][8] = {
            /* Ord   */ {0, 1, 2, 3, 0, 0, 0, -1},
            /* Op    */ {1, 1, 0, 3, 0, 0, 0, -1},
            /* Bin   */ {2, 2, 0, 0, 2, 0, 0, 2},
            /* Rel   */ {3, 3, 0, 0, 3, 0, 0, 3},
            /* Open  */ {0, 0, 0, 0, 0, 0, 0, 0},
            /* Close */ {0, 1, 2, 3, 0, 0, 0, -1},
            /* Punct */ {-1, -1, 0, -1, -1, -1, -1, -1},
            /* Inner */ {-1, 1, 2, 3, -1, 0, -1, -1},
        };
        // The table is indexed in AtomClass order from Ord to Inner. None would fall outside it,
        // which is why assemble never passes None. For example, Ord then Rel gives 3: a thick
        // space outside scripts and none inside them.
        return table[int(l)][int(r)];
    }

    BoxPtr assemble(std::vector<Item> &items, Style style)
    {
        // Binary operators that cannot be binary become ordinary.
        AtomClass prev = AtomClass::None;
        // First pass, rules 5 and 6. A binary operator turns ordinary if nothing, a binary, an
        // operator, a relation, an opening or a punctuation precedes it, if a relation, closing or
        // punctuation follows it, or if it ends the list. Kerns are invisible to this pass, so in
        // -x the minus turns ordinary and gets no medium space.
        Item *prevItem = nullptr;
        for (Item &it : items) {
            if (it.cls == AtomClass::None)
                continue;
            if (it.cls == AtomClass::Bin
                && (prev == AtomClass::None || prev == AtomClass::Bin || prev == AtomClass::Op || prev == AtomClass::Rel
                    || prev == AtomClass::Open || prev == AtomClass::Punct))
                it.cls = AtomClass::Ord;
            if ((it.cls == AtomClass::Rel || it.cls == AtomClass::Close || it.cls == AtomClass::Punct) && prevItem
                && prevItem->cls == AtomClass::Bin)
                prevItem->cls = AtomClass::Ord;
            prev = it.cls;
            prevItem = &it;
        }
        if (prevItem && prevItem->cls == AtomClass::Bin)
            prevItem->cls = AtomClass::Ord;

        // mu is 1/18 em at this style's scale: a thin space is 3 mu, a medium space 4 and a thick
        // space 5.
        const double mu = scale(style) / 18.0;
        BoxPtr g = Box::group(0, 0, 0);
        double x = 0, h = 0, d = 0;
        prev = AtomClass::None;
        bool skipNext = false;
        for (Item &it : items) {
            // Second pass: spacing depends on the previous non-kern class, and kerns add only
            // their own width.
            if (it.cls != AtomClass::None && prev != AtomClass::None && !skipNext) {
                const int code = spaceCode(prev, it.cls);
                double space = 0;
                // Thin spaces appear in every style, while medium, thick and the conditional thin
                // (-1) appear only outside script styles.
                if (code == 1)
                    space = 3 * mu;
                else if (!style.script()) {
                    if (code == 2)
                        space = 4 * mu;
                    else if (code == 3)
                        space = 5 * mu;
                    else if (code == -1)
                        space = 3 * mu;
                }
                x += space;
            }
            skipNext = false;
            if (it.overlay) {
                // \not: no space between it and the relation it strikes.
                skipNext = true;
            }
            // After an overlay, prev is Rel, so a kern directly after it still leaves a relation
            // before the next atom.
            if (it.cls != AtomClass::None && !it.overlay)
                prev = it.cls;
            else if (it.overlay)
                prev = AtomClass::Rel;
            h = std::max(h, it.box->height());
            d = std::max(d, it.box->depth());
            const double w = it.box->width();
            g->add(std::move(it.box), x, 0);
            x += w;
        }
        g->setSize(x, h, d);
        return g;
    }

private:
    const MathFont &_font;
    const TextFont *_text;
    // The pixel size is used only to measure text runs, so every box dimension stays in em.
    double _sizePx;
};

} // namespace

// Lays out the formula in non-cramped display style. A tag is set as text in text style,
// parenthesised unless starred, and placed 1 em after the body on the same baseline; the result's
// height and depth cover both.
BoxPtr layoutFormula(const MathList &list, const MathFont &font, const TextFont *textFont, double sizePx,
                     const std::string &tag, bool tagStarred)
{
    Layout layout(font, textFont, sizePx);
    BoxPtr body = layout.list(list, Style{0, false});
    if (tag.empty())
        return body;
    MathList label;
    Atom t;
    t.kind = AtomKind::Text;
    t.text = tagStarred ? tag : "(" + tag + ")";
    label.push_back(std::move(t));
    BoxPtr tagBox = layout.list(label, Style{1, false});
    const double gap = 1.0;
    const double w = body->width() + gap + tagBox->width();
    const double h = std::max(body->height(), tagBox->height());
    const double d = std::max(body->depth(), tagBox->depth());
    const double bw = body->width();
    BoxPtr g = Box::group(w, h, d);
    g->add(std::move(body), 0, 0);
    g->add(std::move(tagBox), bw + gap, 0);
    return g;
}

} // namespace Math
