/*
 * Builds full Material-style colour sets from a fixed table of seed colours. A scheme name picks a
 * seed row, and generate turns its seeds into hue-and-chroma palettes in CIE LCh. Every role is
 * read as one tone of one palette, with chroma pulled back by bisection whenever a tone falls
 * outside sRGB. A static name-to-member table lets roles be read by name, and toPalette maps the
 * roles onto a QPalette for widgets.
 */
#include "controllers/themegenerator.h"

#include <QHash>

#include <array>
#include <cmath>
#include <numbers>
#include <optional>

namespace {

// One scheme: seed colours and how strongly they are used. A secondary or
// tertiary seed of 0 is derived from the primary (same hue with less chroma,
// or the hue turned by 60 degrees).
struct SchemeSeed
{
    // Must be unique; it is the name stored in settings and listed by schemeNames.
    const char *name;
    QRgb primary;
    QRgb secondary;
    QRgb tertiary;
    // Multiplies the chroma of every palette derived from the seeds, neutrals included, so 0.5
    // halves them all; the error palette is not scaled.
    double chromaScale;  // 0 gives a grey scheme
    // Selects wider tone spacing for the accents and stronger text and outline tones in generate.
    bool highContrast;
};

// Row order is the order of schemeNames. The greenM3 row must stay, because seedFor falls back to
// it.
constexpr std::array seeds{
    SchemeSeed{"material", 0xff6200ee, 0xff03dac6, 0, 1.0, false},
    SchemeSeed{"materialHc", 0xff0000ba, 0xff66fff9, 0, 1.0, true},
    SchemeSeed{"blue", 0xff1565c0, 0xff0277bd, 0, 1.0, false},
    SchemeSeed{"indigo", 0xff303f9f, 0xff1976d2, 0, 1.0, false},
    SchemeSeed{"hippieBlue", 0xff4c8c98, 0xff6b9e96, 0, 1.0, false},
    SchemeSeed{"aquaBlue", 0xff35a0cb, 0xff4dc0d6, 0, 1.0, false},
    SchemeSeed{"brandBlue", 0xff1a3b70, 0xff2f6bb0, 0, 1.0, false},
    SchemeSeed{"deepBlue", 0xff0a2e82, 0xff2c5fc4, 0, 1.0, false},
    SchemeSeed{"sakura", 0xffd55f8a, 0xffe9a0b5, 0, 1.0, false},
    SchemeSeed{"mandyRed", 0xffcd5c6a, 0xffd9949c, 0, 1.0, false},
    SchemeSeed{"red", 0xffc62828, 0xffd84315, 0, 1.0, false},
    SchemeSeed{"redWine", 0xff8b1a2f, 0xffa54a5e, 0, 1.0, false},
    SchemeSeed{"purpleBrown", 0xff5a2d4a, 0xff8a5a44, 0, 1.0, false},
    SchemeSeed{"green", 0xff2e7d32, 0xff558b2f, 0, 1.0, false},
    SchemeSeed{"money", 0xff2b6a3e, 0xff6f8f3a, 0, 1.0, false},
    SchemeSeed{"jungle", 0xff2f5d37, 0xff4f7a3d, 0, 1.0, false},
    SchemeSeed{"greyLaw", 0xff3e4a59, 0xff6c7a86, 0, 0.6, false},
    SchemeSeed{"wasabi", 0xff728a2b, 0xff9aa64a, 0, 1.0, false},
    SchemeSeed{"gold", 0xffb8860b, 0xffd4a52a, 0, 1.0, false},
    SchemeSeed{"mango", 0xffc2601b, 0xffe0913a, 0, 1.0, false},
    SchemeSeed{"amber", 0xffe19a00, 0xffef7a00, 0, 1.0, false},
    SchemeSeed{"vesuviusBurn", 0xffa4420f, 0xffc96f35, 0, 1.0, false},
    SchemeSeed{"deepPurple", 0xff4a148c, 0xff7b1fa2, 0, 1.0, false},
    SchemeSeed{"ebonyClay", 0xff263347, 0xff4b5d73, 0, 0.8, false},
    SchemeSeed{"barossa", 0xff4e1a36, 0xff7d3a5a, 0, 1.0, false},
    SchemeSeed{"shark", 0xff1f2228, 0xff3f4650, 0, 0.5, false},
    SchemeSeed{"bigStone", 0xff1b2f45, 0xff3e5a74, 0, 0.9, false},
    SchemeSeed{"damask", 0xffc46a4f, 0xffd89a74, 0, 1.0, false},
    SchemeSeed{"bahamaBlue", 0xff0b5f8e, 0xff3f8fb8, 0, 1.0, false},
    SchemeSeed{"mallardGreen", 0xff36563a, 0xff5f7a4f, 0, 1.0, false},
    SchemeSeed{"espresso", 0xff4b3024, 0xff7a5644, 0, 1.0, false},
    SchemeSeed{"outerSpace", 0xff2f3d44, 0xff5a6e78, 0, 0.7, false},
    SchemeSeed{"blueWhale", 0xff0b3146, 0xff1f6079, 0, 1.0, false},
    SchemeSeed{"sanJuanBlue", 0xff385875, 0xff5b7f9e, 0, 1.0, false},
    SchemeSeed{"rosewood", 0xff6a1a20, 0xff94464a, 0, 1.0, false},
    SchemeSeed{"blumineBlue", 0xff1d5b79, 0xff4a8aa8, 0, 1.0, false},
    SchemeSeed{"quillDash", 0xff5c6f7a, 0xff8a9aa3, 0, 0.6, false},
    SchemeSeed{"materialBaseline", 0xff6750a4, 0xff625b71, 0xff7d5260, 1.0, false},
    SchemeSeed{"verdunHemlock", 0xff5a6a1f, 0xff8a8f4a, 0, 1.0, false},
    SchemeSeed{"dellGenoa", 0xff3b6b34, 0xff2f7a72, 0, 1.0, false},
    SchemeSeed{"redM3", 0xffd32f2f, 0, 0, 1.0, false},
    SchemeSeed{"pinkM3", 0xffd81b60, 0, 0, 1.0, false},
    SchemeSeed{"purpleM3", 0xff8e24aa, 0, 0, 1.0, false},
    SchemeSeed{"indigoM3", 0xff3949ab, 0, 0, 1.0, false},
    SchemeSeed{"blueM3", 0xff1e88e5, 0, 0, 1.0, false},
    SchemeSeed{"cyanM3", 0xff00acc1, 0, 0, 1.0, false},
    SchemeSeed{"tealM3", 0xff00897b, 0, 0, 1.0, false},
    SchemeSeed{"greenM3", 0xff43a047, 0, 0, 1.0, false},
    SchemeSeed{"limeM3", 0xffc0ca33, 0, 0, 1.0, false},
    SchemeSeed{"yellowM3", 0xfffdd835, 0, 0, 1.0, false},
    SchemeSeed{"orangeM3", 0xfffb8c00, 0, 0, 1.0, false},
    SchemeSeed{"deepOrangeM3", 0xfff4511e, 0, 0, 1.0, false},
    SchemeSeed{"blackWhite", 0xff000000, 0xff404040, 0, 0.0, true},
    SchemeSeed{"greys", 0xff616161, 0xff9e9e9e, 0, 0.0, false},
    SchemeSeed{"sepia", 0xff7b5a3a, 0xffa88a64, 0, 0.45, false},
    SchemeSeed{"custom", 0xff4a6fa5, 0xff6d8fbf, 0, 1.0, false},
};

struct Lch
{
    double l, c, h;
};

// D65 white point.
constexpr double Xn = 0.95047, Yn = 1.0, Zn = 1.08883;

// Undoes the sRGB transfer curve: a channel in 0..1 becomes linear light, with a straight segment
// at and below 0.04045.
double toLinear(double c)
{
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// Inverse of toLinear; 0.0031308 is the linear-light value where the straight segment and the
// power segment meet.
double fromLinear(double c)
{
    return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

// CIE Lab's f: the cube root above (6/29)^3, about 0.008856, and below it a straight line that
// meets the cube root there, keeping the slope finite near black.
double labF(double t)
{
    constexpr double d = 6.0 / 29.0;
    return t > d * d * d ? std::cbrt(t) : t / (3 * d * d) + 4.0 / 29.0;
}

double labFInv(double t)
{
    constexpr double d = 6.0 / 29.0;
    return t > d ? t * t * t : 3 * d * d * (t - 4.0 / 29.0);
}

// Converts sRGB to linear RGB, then to XYZ with the sRGB matrix, to Lab relative to D65, and
// finally to polar form. White gives y 1, fy 1 and so L 100; a negative atan2 hue such as -30 is
// wrapped to 330.
Lch toLch(QColor color)
{
    const double r = toLinear(color.redF()), g = toLinear(color.greenF()), b = toLinear(color.blueF());
    const double x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
    const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
    const double z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
    const double fx = labF(x / Xn), fy = labF(y / Yn), fz = labF(z / Zn);
    const double l = 116 * fy - 16, a = 500 * (fx - fy), bb = 200 * (fy - fz);
    double h = std::atan2(bb, a) * 180.0 / std::numbers::pi;
    if (h < 0)
        h += 360;
    return {l, std::hypot(a, bb), h};
}

// Linear sRGB of an LCh colour; nullopt when it lies outside the gamut.
std::optional<std::array<double, 3>> toLinearRgb(double l, double c, double hDeg)
{
    // Reverses toLch: polar to Lab, Lab to XYZ, XYZ to linear sRGB. Nothing is clamped here, so
    // any channel outside 0..1 marks the colour as unreachable.
    const double h = hDeg * std::numbers::pi / 180.0;
    const double a = c * std::cos(h), b = c * std::sin(h);
    const double fy = (l + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
    const double x = Xn * labFInv(fx), y = Yn * labFInv(fy), z = Zn * labFInv(fz);
    const std::array<double, 3> rgb{3.2404542 * x - 1.5371385 * y - 0.4985314 * z,
                                    -0.9692660 * x + 1.8760108 * y + 0.0415560 * z,
                                    0.0556434 * x - 0.2040259 * y + 1.0572252 * z};
    // Tolerates rounding at the gamut edge: values up to 1e-4 outside 0..1 pass, and fromLinearRgb
    // clamps them.
    constexpr double eps = 1e-4;
    for (double v : rgb)
        if (v < -eps || v > 1 + eps)
            return std::nullopt;
    return rgb;
}

QColor fromLinearRgb(const std::array<double, 3> &rgb)
{
    // Clamps before the curve so pow never sees a negative value, and after it so rounding cannot
    // leave 0..1.
    const auto channel = [](double v) { return std::clamp(fromLinear(std::clamp(v, 0.0, 1.0)), 0.0, 1.0); };
    return QColor::fromRgbF(static_cast<float>(channel(rgb[0])), static_cast<float>(channel(rgb[1])),
                            static_cast<float>(channel(rgb[2])));
}

// One hue in degrees and one chroma; at gives the colour at a chosen tone of that pair.
struct Palette
{
    double hue;
    double chroma;
    QColor at(double t) const { return ThemeGenerator::tone(hue, chroma, t); }
};

// Matches the seed name exactly and case-sensitively. An unknown name gets greenM3, and the first
// row would be used only if greenM3 were absent.
const SchemeSeed &seedFor(const QString &name)
{
    for (const auto &seed : seeds)
        if (name == QLatin1StringView(seed.name))
            return seed;
    for (const auto &seed : seeds)
        if (QLatin1StringView(seed.name) == u"greenM3")
            return seed;
    return seeds.front();
}

} // namespace

QColor ThemeGenerator::tone(double hue, double chroma, double t)
{
    // Tone is Lab lightness. Tones 0 and 100 return black and white directly, whatever the chroma.
    t = std::clamp(t, 0.0, 100.0);
    if (t <= 0.0)
        return QColor(0, 0, 0);
    if (t >= 100.0)
        return QColor(255, 255, 255);
    if (auto rgb = toLinearRgb(t, chroma, hue))
        return fromLinearRgb(*rgb);
    // Keep lightness and hue, give up chroma until the colour fits.
    double lo = 0.0, hi = chroma;
    // Bisection keeps lo inside the gamut and hi outside it; chroma 0 is a grey, which fits for
    // any tone strictly between 0 and 100. Twenty-four halvings shrink the gap to
    // chroma/16,777,216, for example under 3e-6 for chroma 48.
    for (int i = 0; i < 24; ++i) {
        const double mid = (lo + hi) / 2;
        if (toLinearRgb(t, mid, hue))
            lo = mid;
        else
            hi = mid;
    }
    // lo is always in gamut, so the grey built from t/100 in every linear channel is only a last
    // resort.
    return fromLinearRgb(toLinearRgb(t, lo, hue).value_or(std::array<double, 3>{t / 100, t / 100, t / 100}));
}

const QStringList &ThemeGenerator::schemeNames()
{
    // Built once on the first call, from every seed row in table order, "custom" included.
    static const QStringList names = [] {
        QStringList list;
        for (const auto &seed : seeds)
            list.append(QString::fromLatin1(seed.name));
        return list;
    }();
    return names;
}

bool ThemeGenerator::isKnownScheme(const QString &name)
{
    // Exact match against schemeNames. Callers check this first because generate silently
    // substitutes greenM3 for an unknown name.
    return schemeNames().contains(name);
}

// Derives five palettes from the seed, picks the tones for light or dark and for high contrast,
// and reads each role off its palette. Only the seed row, the mode and the fixed tone tables
// decide the result.
ColorScheme ThemeGenerator::generate(const QString &scheme, bool dark)
{
    const SchemeSeed &seed = seedFor(scheme);
    const Lch p = toLch(QColor::fromRgb(seed.primary));
    const double k = seed.chromaScale;

    // Primary chroma is raised to at least 40 before scaling: a seed of chroma 12 with scale 0.6
    // yields 24, while a scale of 0 gives greys.
    const Palette primary{p.h, std::max(p.c, 40.0) * k};
    // A secondary seed supplies its own hue, with chroma capped at 36. A zero seed gives the
    // primary hue at chroma 16. Both are then scaled.
    const Palette secondary = seed.secondary
        ? Palette{toLch(QColor::fromRgb(seed.secondary)).h, std::min(toLch(QColor::fromRgb(seed.secondary)).c, 36.0) * k}
        : Palette{p.h, 16.0 * k};
    // A tertiary seed keeps its own chroma, uncapped. Otherwise the hue turns 60 degrees and
    // wraps, so 330 becomes 30, at chroma 28.
    const Palette tertiary = seed.tertiary
        ? Palette{toLch(QColor::fromRgb(seed.tertiary)).h, toLch(QColor::fromRgb(seed.tertiary)).c * k}
        : Palette{std::fmod(p.h + 60.0, 360.0), 28.0 * k};
    // Surfaces and outlines use the primary hue at very low chroma, so they are faintly tinted,
    // and exactly grey when the scale is 0.
    const Palette neutral{p.h, 4.0 * k};
    const Palette neutralVariant{p.h, 8.0 * k};
    // Fixed and unscaled, so grey schemes still have a coloured error role.
    const Palette errorPalette{30.0, 80.0};

    // Tones of the accents; high-contrast schemes push them further apart.
    const bool hc = seed.highContrast;
    // Light mode without high contrast gives tones 40, 100, 90 and 10 for accent, on-accent,
    // container and on-container; dark mode with high contrast gives 90, 10, 20 and 100.
    const double accent = dark ? (hc ? 90 : 80) : (hc ? 30 : 40);
    const double onAccent = dark ? (hc ? 10 : 20) : 100;
    const double container = dark ? (hc ? 20 : 30) : (hc ? 95 : 90);
    const double onContainer = dark ? (hc ? 100 : 90) : (hc ? 0 : 10);

    ColorScheme s;
    s.dark = dark;
    auto accents = [&](const Palette &pal, QColor &a, QColor &onA, QColor &cont, QColor &onCont) {
        a = pal.at(accent);
        onA = pal.at(onAccent);
        cont = pal.at(container);
        onCont = pal.at(onContainer);
    };
    accents(primary, s.primary, s.onPrimary, s.primaryContainer, s.onPrimaryContainer);
    accents(secondary, s.secondary, s.onSecondary, s.secondaryContainer, s.onSecondaryContainer);
    accents(tertiary, s.tertiary, s.onTertiary, s.tertiaryContainer, s.onTertiaryContainer);
    accents(errorPalette, s.error, s.onError, s.errorContainer, s.onErrorContainer);

    // Surface roles: tone in the light theme, tone in the dark theme.
    const auto tone = [dark](double light, double darkTone) { return dark ? darkTone : light; };
    s.surface = neutral.at(tone(98, 6));
    // High contrast puts text at tone 0 or 100, which tone turns into pure black or pure white.
    s.onSurface = neutral.at(hc ? tone(0, 100) : tone(10, 90));
    s.surfaceVariant = neutralVariant.at(tone(90, 30));
    s.onSurfaceVariant = neutralVariant.at(hc ? tone(20, 95) : tone(30, 80));
    s.surfaceContainerLowest = neutral.at(tone(100, 4));
    s.surfaceContainerLow = neutral.at(tone(96, 10));
    s.surfaceContainer = neutral.at(tone(94, 12));
    s.surfaceContainerHigh = neutral.at(tone(92, 17));
    s.surfaceContainerHighest = neutral.at(tone(90, 22));
    // High contrast moves outlines towards the text tone: 30 in light and 80 in dark instead of 50
    // and 60.
    s.outline = neutralVariant.at(hc ? tone(30, 80) : tone(50, 60));
    s.outlineVariant = neutralVariant.at(tone(80, 30));
    s.inverseSurface = neutral.at(tone(20, 90));
    s.onInverseSurface = neutral.at(tone(95, 20));
    // Uses tones 80 and 40, the normal-contrast primary tones of the opposite mode.
    s.inversePrimary = primary.at(tone(80, 40));
    s.shadow = QColor(0, 0, 0);
    s.scrim = QColor(0, 0, 0);
    return s;
}

namespace {

using RoleMember = QColor ColorScheme::*;

// Names match the field names, and their order is the order of roleNames; the table is built once
// on first use.
const QList<QPair<QString, RoleMember>> &roleTable()
{
    static const QList<QPair<QString, RoleMember>> table{
        {QStringLiteral("primary"), &ColorScheme::primary},
        {QStringLiteral("onPrimary"), &ColorScheme::onPrimary},
        {QStringLiteral("primaryContainer"), &ColorScheme::primaryContainer},
        {QStringLiteral("onPrimaryContainer"), &ColorScheme::onPrimaryContainer},
        {QStringLiteral("secondary"), &ColorScheme::secondary},
        {QStringLiteral("onSecondary"), &ColorScheme::onSecondary},
        {QStringLiteral("secondaryContainer"), &ColorScheme::secondaryContainer},
        {QStringLiteral("onSecondaryContainer"), &ColorScheme::onSecondaryContainer},
        {QStringLiteral("tertiary"), &ColorScheme::tertiary},
        {QStringLiteral("onTertiary"), &ColorScheme::onTertiary},
        {QStringLiteral("tertiaryContainer"), &ColorScheme::tertiaryContainer},
        {QStringLiteral("onTertiaryContainer"), &ColorScheme::onTertiaryContainer},
        {QStringLiteral("error"), &ColorScheme::error},
        {QStringLiteral("onError"), &ColorScheme::onError},
        {QStringLiteral("errorContainer"), &ColorScheme::errorContainer},
        {QStringLiteral("onErrorContainer"), &ColorScheme::onErrorContainer},
        {QStringLiteral("surface"), &ColorScheme::surface},
        {QStringLiteral("onSurface"), &ColorScheme::onSurface},
        {QStringLiteral("surfaceVariant"), &ColorScheme::surfaceVariant},
        {QStringLiteral("onSurfaceVariant"), &ColorScheme::onSurfaceVariant},
        {QStringLiteral("surfaceContainerLowest"), &ColorScheme::surfaceContainerLowest},
        {QStringLiteral("surfaceContainerLow"), &ColorScheme::surfaceContainerLow},
        {QStringLiteral("surfaceContainer"), &ColorScheme::surfaceContainer},
        {QStringLiteral("surfaceContainerHigh"), &ColorScheme::surfaceContainerHigh},
        {QStringLiteral("surfaceContainerHighest"), &ColorScheme::surfaceContainerHighest},
        {QStringLiteral("outline"), &ColorScheme::outline},
        {QStringLiteral("outlineVariant"), &ColorScheme::outlineVariant},
        {QStringLiteral("inverseSurface"), &ColorScheme::inverseSurface},
        {QStringLiteral("onInverseSurface"), &ColorScheme::onInverseSurface},
        {QStringLiteral("inversePrimary"), &ColorScheme::inversePrimary},
        {QStringLiteral("shadow"), &ColorScheme::shadow},
        {QStringLiteral("scrim"), &ColorScheme::scrim},
    };
    return table;
}

} // namespace

QColor ColorScheme::role(QStringView name) const
{
    // A linear, case-sensitive scan over the 32 entries. An unknown name returns a default QColor,
    // which is invalid.
    for (const auto &[roleName, member] : roleTable())
        if (roleName == name)
            return this->*member;
    return {};
}

QStringList ColorScheme::roleNames()
{
    QStringList names;
    for (const auto &entry : roleTable())
        names.append(entry.first);
    return names;
}

QPalette ColorScheme::toPalette() const
{
    QPalette pal;
    // QPalette::All writes the active, inactive and disabled groups at once, so the Disabled
    // overrides below must come after it or they would be overwritten.
    const auto setAll = [&pal](QPalette::ColorRole role, const QColor &c) { pal.setColor(QPalette::All, role, c); };
    setAll(QPalette::Window, surface);
    setAll(QPalette::WindowText, onSurface);
    // Dark mode puts editable fields one step above the window (tone 10 over 6); light mode puts
    // them on the lightest container (tone 100 over 98).
    setAll(QPalette::Base, dark ? surfaceContainerLow : surfaceContainerLowest);
    setAll(QPalette::AlternateBase, surfaceContainer);
    setAll(QPalette::Text, onSurface);
    setAll(QPalette::Button, surfaceContainerHigh);
    setAll(QPalette::ButtonText, onSurface);
    setAll(QPalette::BrightText, error);
    setAll(QPalette::Highlight, primary);
    setAll(QPalette::HighlightedText, onPrimary);
    setAll(QPalette::Link, primary);
    setAll(QPalette::LinkVisited, tertiary);
    setAll(QPalette::PlaceholderText, onSurfaceVariant);
    setAll(QPalette::ToolTipBase, inverseSurface);
    setAll(QPalette::ToolTipText, onInverseSurface);
    // Light is the brightest container in dark mode and the lightest one in light mode, so it
    // stays lighter than Button in both.
    setAll(QPalette::Light, dark ? surfaceContainerHighest : surfaceContainerLowest);
    setAll(QPalette::Midlight, surfaceContainerHigh);
    setAll(QPalette::Mid, outlineVariant);
    setAll(QPalette::Dark, outline);
    setAll(QPalette::Shadow, shadow);
    // Disabled text is on-surface at 38 % opacity.
    QColor disabledText = onSurface;
    disabledText.setAlphaF(0.38f);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText})
        pal.setColor(QPalette::Disabled, role, disabledText);
    // Disabled selections drop the primary colour and show the highest container instead.
    pal.setColor(QPalette::Disabled, QPalette::Highlight, surfaceContainerHighest);
    pal.setColor(QPalette::Disabled, QPalette::HighlightedText, disabledText);
    return pal;
}
