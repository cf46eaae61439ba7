// Fuzz target: any bytes as a TeX formula must parse, lay out and draw
// without a crash, a hang, a stack overflow or a sanitizer report, and a
// formula that typesets has finite, non-negative height and depth.
#include "markdown/math/tex/typesetter.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

class NullPainter final : public Math::Painter
{
public:
    void drawGlyph(Math::GlyphId, double x, double y, double, uint32_t) override { check(x, y); }
    void fillRect(double x, double y, double, double, uint32_t) override { check(x, y); }
    void drawLine(double x1, double y1, double, double, double, uint32_t) override { check(x1, y1); }
    void drawText(std::string_view, int, double x, double y, double, uint32_t) override { check(x, y); }

private:
    static void check(double x, double y)
    {
        if (!std::isfinite(x) || !std::isfinite(y))
            __builtin_trap();
    }
};

const Math::Typesetter &typesetter()
{
    static const Math::Typesetter t = [] {
        const char *env = std::getenv("PARVELLO_MATH_FONT");
        std::string error;
        auto font = Math::MathFont::load(env ? env : PARVELLO_DEFAULT_MATH_FONT, &error);
        if (!font)
            std::abort();
        return Math::Typesetter(std::move(font));
    }();
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Math::TypesetResult r = typesetter().typeset(std::string_view(reinterpret_cast<const char *>(data), size), 16);
    if (r.formula) {
        if (!std::isfinite(r.formula->width()) || !std::isfinite(r.formula->height())
            || !std::isfinite(r.formula->depth()) || r.formula->height() < 0 || r.formula->depth() < 0)
            __builtin_trap();
        NullPainter painter;
        r.formula->draw(painter, 0, 0);
    } else if (r.error.empty()) {
        __builtin_trap();
    }
    return 0;
}
