// HarfBuzz access to an OpenType math font. The font's scale is left at its
// units per em so every HarfBuzz figure is in font units; we divide once.
#include "mathfont.h"

#include <hb-ot.h>
#include <hb.h>

#include <fstream>
#include <iterator>

namespace Math {

std::shared_ptr<MathFont> MathFont::load(const std::string &path, std::string *error)
{
    // Binary mode keeps the font bytes unchanged on every platform; a file that cannot be opened
    // yields null and, when error is given, a message naming the path.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error)
            *error = "cannot read " + path;
        return nullptr;
    }
    // Reads the whole file into one string, which fromData copies into the font it creates.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return fromData(bytes, error);
}

std::shared_ptr<MathFont> MathFont::fromData(const std::string &bytes, std::string *error)
{
    // The font keeps its own copy of the bytes in _bytes, and init reads them in place, so they
    // must stay alive as long as the HarfBuzz objects. On failure init has already filled error,
    // and the half-built font is freed when this shared_ptr goes out of scope.
    std::shared_ptr<MathFont> font(new MathFont);
    font->_bytes = bytes;
    if (!font->init(error))
        return nullptr;
    return font;
}

MathFont::~MathFont()
{
    // Released in the reverse order of creation in init: font, then face, then the blob that reads
    // _bytes.
    hb_font_destroy(_font);
    hb_face_destroy(_face);
    hb_blob_destroy(_blob);
}

bool MathFont::init(std::string *error)
{
    // HB_MEMORY_MODE_READONLY makes the blob point into _bytes without copying, so _bytes must not
    // be changed after this call.
    _blob = hb_blob_create(_bytes.data(), unsigned(_bytes.size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    _face = hb_face_create(_blob, 0);
    if (!hb_ot_math_has_data(_face)) {
        if (error)
            *error = "the font has no MATH table";
        return false;
    }
    _upem = hb_face_get_upem(_face);
    if (_upem <= 0) {
        if (error)
            *error = "the font has no units per em";
        return false;
    }
    _font = hb_font_create(_face);
    hb_ot_font_set_funcs(_font);
    // A scale equal to units per em makes HarfBuzz report raw font units, which em() then turns
    // into em.
    hb_font_set_scale(_font, int(_upem), int(_upem));
    // Each constant is fetched by its index cast to hb_ot_math_constant_t, so MathConstant must
    // list its members in HarfBuzz's order, with Count last.
    for (size_t i = 0; i < size_t(MathConstant::Count); ++i) {
        const int32_t v = hb_ot_math_get_constant(_font, hb_ot_math_constant_t(i));
        const auto c = MathConstant(i);
        // Percent constants become fractions, for example a ScriptPercentScaleDown of 70 becomes
        // 0.7; all other constants are lengths converted to em.
        if (c == MathConstant::ScriptPercentScaleDown || c == MathConstant::ScriptScriptPercentScaleDown
            || c == MathConstant::RadicalDegreeBottomRaisePercent)
            _constants[i] = v / 100.0;
        else if (c == MathConstant::DelimitedSubFormulaMinHeight || c == MathConstant::DisplayOperatorMinHeight)
            _constants[i] = em(v); // unscaled values in font units as well
        else
            _constants[i] = em(v);
    }
    // A font that gives zero or a negative value here would shrink scripts to nothing, so the
    // usual 70% and 50% are used instead.
    if (_constants[size_t(MathConstant::ScriptPercentScaleDown)] <= 0)
        _constants[size_t(MathConstant::ScriptPercentScaleDown)] = 0.7;
    if (_constants[size_t(MathConstant::ScriptScriptPercentScaleDown)] <= 0)
        _constants[size_t(MathConstant::ScriptScriptPercentScaleDown)] = 0.5;
    // The x-height comes from the ink top of 'x'; if the font has no 'x', _xHeight keeps its
    // initial value.
    const GlyphId x = glyph(U'x');
    if (x)
        _xHeight = metrics(x).height;
    return true;
}

GlyphId MathFont::glyph(char32_t codePoint, int scriptLevel) const
{
    // The key packs the code point above the two low bits of scriptLevel, for example 'x' (0x78)
    // at level 1 gives 0x1E1.
    const uint64_t key = (uint64_t(codePoint) << 2) | uint64_t(scriptLevel & 3);
    auto it = _glyphCache.find(key);
    if (it != _glyphCache.end())
        return it->second;
    hb_codepoint_t g = 0;
    // Glyph 0 means the character is missing; it is cached as well, so the lookup is not repeated.
    if (!hb_font_get_nominal_glyph(_font, codePoint, &g))
        g = 0;
    if (g && scriptLevel > 0) {
        // The script alternates come through the font's 'ssty' substitution.
        hb_buffer_t *buffer = hb_buffer_create();
        hb_buffer_add_codepoints(buffer, reinterpret_cast<const hb_codepoint_t *>(&codePoint), 1, 0, 1);
        hb_buffer_set_direction(buffer, HB_DIRECTION_LTR);
        hb_buffer_set_script(buffer, HB_SCRIPT_COMMON);
        hb_buffer_set_language(buffer, hb_language_from_string("en", -1));
        hb_feature_t feature;
        feature.tag = HB_TAG('s', 's', 't', 'y');
        feature.value = unsigned(scriptLevel);
        feature.start = HB_FEATURE_GLOBAL_START;
        feature.end = HB_FEATURE_GLOBAL_END;
        hb_shape(_font, buffer, &feature, 1);
        unsigned n = 0;
        const hb_glyph_info_t *info = hb_buffer_get_glyph_infos(buffer, &n);
        // The shaped glyph replaces the nominal one only when shaping gives exactly one non-zero
        // glyph; otherwise the nominal glyph stays.
        if (n == 1 && info[0].codepoint)
            g = info[0].codepoint;
        hb_buffer_destroy(buffer);
    }
    _glyphCache.emplace(key, g);
    return g;
}

const GlyphMetrics &MathFont::metrics(GlyphId glyph) const
{
    auto it = _metricsCache.find(glyph);
    if (it != _metricsCache.end())
        return it->second;
    GlyphMetrics m;
    m.advance = em(hb_font_get_glyph_h_advance(_font, glyph));
    hb_glyph_extents_t ext;
    if (hb_font_get_glyph_extents(_font, glyph, &ext)) {
        m.height = em(ext.y_bearing);
        // HarfBuzz extents grow upward with a negative height, so y_bearing 700 and height -900
        // give a height of 700 and a depth of 200 font units. A glyph with no extents keeps
        // GlyphMetrics' defaults.
        m.depth = em(-(ext.y_bearing + ext.height));
        m.left = em(ext.x_bearing);
        m.inkWidth = em(ext.width);
    }
    m.italic = em(hb_ot_math_get_glyph_italics_correction(_font, glyph));
    // The returned reference points into the cache map, whose entries do not move when later
    // glyphs are added.
    return _metricsCache.emplace(glyph, m).first->second;
}

double MathFont::topAccentAttachment(GlyphId glyph) const
{
    const int32_t v = hb_ot_math_get_glyph_top_accent_attachment(_font, glyph);
    // HarfBuzz answers with half the advance when the glyph has no entry.
    return em(v);
}

double MathFont::kerning(GlyphId glyph, int corner, double height) const
{
    // The height in em is turned back into font units and truncated, for example 0.5 em at 1000
    // units per em asks for the kern at 500.
    return em(hb_ot_math_get_glyph_kerning(_font, glyph, hb_ot_math_kern_t(corner), int32_t(height * _upem)));
}

std::vector<std::pair<GlyphId, double>> MathFont::variants(GlyphId glyph, bool horizontal) const
{
    std::vector<std::pair<GlyphId, double>> out;
    hb_ot_math_glyph_variant_t buffer[32];
    unsigned offset = 0;
    // Variants are fetched 32 at a time; the loop stops once the count HarfBuzz reports is reached
    // or a call returns none. Vertical variants are asked for with HB_DIRECTION_BTT.
    for (;;) {
        unsigned count = 32;
        const unsigned total = hb_ot_math_get_glyph_variants(_font, glyph, horizontal ? HB_DIRECTION_LTR : HB_DIRECTION_BTT,
                                                             offset, &count, buffer);
        for (unsigned i = 0; i < count; ++i)
            out.emplace_back(buffer[i].glyph, em(buffer[i].advance));
        offset += count;
        if (count == 0 || offset >= total)
            break;
    }
    return out;
}

std::vector<GlyphPart> MathFont::assembly(GlyphId glyph, bool horizontal, double *italic) const
{
    std::vector<GlyphPart> out;
    hb_ot_math_glyph_part_t buffer[32];
    unsigned offset = 0;
    hb_position_t ic = 0;
    for (;;) {
        unsigned count = 32;
        const unsigned total = hb_ot_math_get_glyph_assembly(_font, glyph, horizontal ? HB_DIRECTION_LTR : HB_DIRECTION_BTT,
                                                             offset, &count, buffer, &ic);
        for (unsigned i = 0; i < count; ++i) {
            GlyphPart p;
            p.glyph = buffer[i].glyph;
            p.startConnector = em(buffer[i].start_connector_length);
            p.endConnector = em(buffer[i].end_connector_length);
            p.fullAdvance = em(buffer[i].full_advance);
            p.extender = (buffer[i].flags & HB_OT_MATH_GLYPH_PART_FLAG_EXTENDER) != 0;
            out.push_back(p);
        }
        offset += count;
        if (count == 0 || offset >= total)
            break;
    }
    // The italic correction is the value left by the last paging call.
    if (italic)
        *italic = em(ic);
    return out;
}

double MathFont::minConnectorOverlap(bool horizontal) const
{
    // The overlap that neighbouring assembly parts must share at least, in em, for the given
    // direction.
    return em(hb_ot_math_get_min_connector_overlap(_font, horizontal ? HB_DIRECTION_LTR : HB_DIRECTION_BTT));
}

} // namespace Math
