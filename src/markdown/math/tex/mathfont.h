// An OpenType math font read through HarfBuzz: the MATH table's constants,
// per-glyph italic correction, top-accent attachment, cut-in kerning, size
// variants and glyph assemblies, plus the plain metrics (advance, ink box).
// Every figure is in em (font units divided by units per em), so layout does
// not depend on the size it is drawn at.
//
// A MathFont is immutable after loading except for its glyph caches; it is
// not thread-safe (use one per thread). No Qt here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct hb_blob_t;
struct hb_face_t;
struct hb_font_t;

namespace Math {

using GlyphId = uint32_t;

struct GlyphMetrics
{
    double advance = 0;
    double height = 0; // ink top above the baseline (may be negative)
    double depth = 0;  // ink bottom below the baseline (may be negative)
    double italic = 0; // italic correction
    double left = 0;   // ink left side bearing
    double inkWidth = 0;
};

struct GlyphPart
{
    GlyphId glyph = 0;
    double startConnector = 0;
    double endConnector = 0;
    double fullAdvance = 0;
    bool extender = false;
};

enum class MathConstant {
    ScriptPercentScaleDown, ScriptScriptPercentScaleDown, DelimitedSubFormulaMinHeight,
    DisplayOperatorMinHeight, MathLeading, AxisHeight, AccentBaseHeight, FlattenedAccentBaseHeight,
    SubscriptShiftDown, SubscriptTopMax, SubscriptBaselineDropMin, SuperscriptShiftUp,
    SuperscriptShiftUpCramped, SuperscriptBottomMin, SuperscriptBaselineDropMax, SubSuperscriptGapMin,
    SuperscriptBottomMaxWithSubscript, SpaceAfterScript, UpperLimitGapMin, UpperLimitBaselineRiseMin,
    LowerLimitGapMin, LowerLimitBaselineDropMin, StackTopShiftUp, StackTopDisplayStyleShiftUp,
    StackBottomShiftDown, StackBottomDisplayStyleShiftDown, StackGapMin, StackDisplayStyleGapMin,
    StretchStackTopShiftUp, StretchStackBottomShiftDown, StretchStackGapAboveMin, StretchStackGapBelowMin,
    FractionNumeratorShiftUp, FractionNumeratorDisplayStyleShiftUp, FractionDenominatorShiftDown,
    FractionDenominatorDisplayStyleShiftDown, FractionNumeratorGapMin, FractionNumDisplayStyleGapMin,
    FractionRuleThickness, FractionDenominatorGapMin, FractionDenomDisplayStyleGapMin,
    SkewedFractionHorizontalGap, SkewedFractionVerticalGap, OverbarVerticalGap, OverbarRuleThickness,
    OverbarExtraAscender, UnderbarVerticalGap, UnderbarRuleThickness, UnderbarExtraDescender,
    RadicalVerticalGap, RadicalDisplayStyleVerticalGap, RadicalRuleThickness, RadicalExtraAscender,
    RadicalKernBeforeDegree, RadicalKernAfterDegree, RadicalDegreeBottomRaisePercent,
    Count
};

class MathFont final
{
public:
    // Loads a font file; null with *error set when the file cannot be read
    // or has no MATH table.
    static std::shared_ptr<MathFont> load(const std::string &path, std::string *error);
    // The same from bytes already in memory (copied).
    static std::shared_ptr<MathFont> fromData(const std::string &bytes, std::string *error);
    ~MathFont();
    MathFont(const MathFont &) = delete;
    MathFont &operator=(const MathFont &) = delete;

    // The constant in em; the two percentages and the degree raise are
    // returned as fractions (70 % -> 0.7).
    double constant(MathConstant c) const { return _constants[size_t(c)]; }

    // The glyph for a code point, 0 when the font has none. scriptLevel 1 or
    // 2 picks the font's script-size alternates ('ssty') when it has them.
    GlyphId glyph(char32_t codePoint, int scriptLevel = 0) const;
    const GlyphMetrics &metrics(GlyphId glyph) const;
    double topAccentAttachment(GlyphId glyph) const; // advance/2 when unset
    // Cut-in kerning at a corner (0 top right, 1 top left, 2 bottom right,
    // 3 bottom left) for the given height.
    double kerning(GlyphId glyph, int corner, double height) const;
    // Size variants (the glyph itself first) with their advance in the
    // direction, and the assembly parts with the smallest connector overlap.
    std::vector<std::pair<GlyphId, double>> variants(GlyphId glyph, bool horizontal) const;
    std::vector<GlyphPart> assembly(GlyphId glyph, bool horizontal, double *italic = nullptr) const;
    double minConnectorOverlap(bool horizontal) const;
    double xHeight() const { return _xHeight; }
    double quad() const { return 1.0; }

private:
    MathFont() = default;
    bool init(std::string *error);
    double em(int32_t units) const { return double(units) / _upem; }

    hb_blob_t *_blob = nullptr;
    hb_face_t *_face = nullptr;
    hb_font_t *_font = nullptr;
    std::string _bytes;
    double _upem = 1000;
    double _xHeight = 0.43;
    double _constants[size_t(MathConstant::Count)] = {};
    mutable std::unordered_map<uint64_t, GlyphId> _glyphCache;
    mutable std::unordered_map<GlyphId, GlyphMetrics> _metricsCache;
};

} // namespace Math
