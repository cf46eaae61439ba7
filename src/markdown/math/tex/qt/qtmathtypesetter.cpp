/*
 * Connects the platform-independent math typesetter to Qt. The constructor finds a Latin Modern
 * Math font file, reads it and parses it as a math font, then builds a Typesetter that measures
 * \text runs with Qt's UI font. typeset turns TeX source into a QtFormula and caches each outcome,
 * success or error, by pixel size, colour and source. Each QtFormula shares the font bytes with
 * the typesetter, so it can be drawn later. Its draw wraps the QPainter in an adapter that renders
 * glyphs from a QRawFont at the requested size. When no usable font is found, the typesetter stays
 * invalid and every typeset call returns null with an error.
 */
#include "qtmathtypesetter.h"

#include "markdown/math/tex/typesetter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QPainter>
#include <QRawFont>
#include <QStandardPaths>

#include <cmath>
#include <map>

Q_LOGGING_CATEGORY(lcMath, "parvello.math")

namespace MathQt {

namespace {

// When this many entries are reached, the whole cache is cleared instead of evicting single
// entries, so it never holds more than this.
constexpr int kCacheLimit = 4096;

QColor fromArgb(uint32_t argb)
{
    return QColor::fromRgba(argb);
}

} // namespace

// The font bytes, the QRawFont per pixel size, and the UI font for \text.
struct FontData
{
    QByteArray bytes;
    // Mutable so that a FontData shared as const can still grow this per-size cache.
    mutable std::map<int64_t, QRawFont> raw; // key: pixel size in 1/64 px

    const QRawFont &rawFont(double px) const
    {
        // Sizes are rounded to 1/64 px, so close sizes share one QRawFont. For example, 12.3 px
        // gives key 787, and the font is built at 787/64 = 12.296875 px.
        const auto key = int64_t(std::llround(px * 64));
        auto it = raw.find(key);
        if (it == raw.end()) {
            // Once more than 64 sizes are cached, all of them are dropped before the new one is
            // added.
            if (raw.size() > 64)
                raw.clear();
            it = raw.emplace(key, QRawFont(bytes, double(key) / 64, QFont::PreferNoHinting)).first;
        }
        return it->second;
    }

    // Style codes: 3 uses the system fixed-width font, 1 bold, 2 italic, 4 a sans-serif hint, and
    // any other value the plain UI font. The pixel size is rounded and kept at least 1.
    static QFont textFont(int style, double px)
    {
        QFont f = style == 3 ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QGuiApplication::font();
        f.setPixelSize(std::max(1, int(std::lround(px))));
        f.setHintingPreference(QFont::PreferNoHinting);
        if (style == 1)
            f.setBold(true);
        if (style == 2)
            f.setItalic(true);
        if (style == 4)
            f.setStyleHint(QFont::SansSerif);
        return f;
    }
};

class QtTextFont final : public Math::TextFont
{
public:
    Math::TextExtents measure(std::string_view utf8, int style, double sizePx) const override
    {
        const QString text = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
        const QFontMetricsF fm(FontData::textFont(style, sizePx));
        const QRectF ink = fm.tightBoundingRect(text);
        Math::TextExtents e;
        // Extents are divided by the pixel size, so they are in units of the font size. For
        // example, a 50 px advance at 20 px gives width 2.5. Width uses the advance, while height
        // and depth use the ink above and below the baseline, each clamped at zero.
        e.width = fm.horizontalAdvance(text) / sizePx;
        e.height = std::max(0.0, -ink.top()) / sizePx;
        e.depth = std::max(0.0, ink.bottom()) / sizePx;
        return e;
    }
};

namespace {

class QtPainter final : public Math::Painter
{
public:
    QtPainter(QPainter *p, const FontData &font) : _p(p), _font(font) {}

    void drawGlyph(Math::GlyphId glyph, double x, double y, double sizePx, uint32_t argb) override
    {
        QGlyphRun run;
        run.setRawFont(_font.rawFont(sizePx));
        // The single glyph sits at the run's origin, so the run's draw position (x, y) is the
        // glyph's baseline point.
        run.setGlyphIndexes({quint32(glyph)});
        run.setPositions({QPointF(0, 0)});
        _p->setPen(fromArgb(argb));
        _p->drawGlyphRun(QPointF(x, y), run);
    }
    void fillRect(double x, double y, double w, double h, uint32_t argb) override
    {
        _p->fillRect(QRectF(x, y, w, h), fromArgb(argb));
    }
    void drawLine(double x1, double y1, double x2, double y2, double width, uint32_t argb) override
    {
        QPen pen(fromArgb(argb));
        pen.setWidthF(width);
        // Flat caps keep the stroke from reaching past its endpoints by half its width.
        pen.setCapStyle(Qt::FlatCap);
        _p->setPen(pen);
        _p->drawLine(QPointF(x1, y1), QPointF(x2, y2));
    }
    void drawText(std::string_view utf8, int style, double x, double y, double sizePx, uint32_t argb) override
    {
        _p->setFont(FontData::textFont(style, sizePx));
        _p->setPen(fromArgb(argb));
        _p->drawText(QPointF(x, y), QString::fromUtf8(utf8.data(), qsizetype(utf8.size())));
    }

private:
    QPainter *_p;
    const FontData &_font;
};

} // namespace

QtFormula::QtFormula(std::shared_ptr<const Math::Formula> formula, std::shared_ptr<const FontData> font)
    : _formula(std::move(formula)), _font(std::move(font))
{
}

double QtFormula::width() const
{
    return _formula->width();
}

double QtFormula::height() const
{
    return _formula->height();
}

double QtFormula::depth() const
{
    return _formula->depth();
}

void QtFormula::draw(QPainter *painter, QPointF baselineLeft) const
{
    // save and restore keep the caller's pen, font and render hints unchanged after drawing.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    QtPainter adapter(painter, *_font);
    _formula->draw(adapter, baselineLeft.x(), baselineLeft.y());
    painter->restore();
}

QStringList QtMathTypesetter::fontCandidates()
{
    QStringList out;
    // The environment variable comes first, then the TeX and system paths, then each user font
    // directory, and last a fonts folder beside the executable.
    const QString env = qEnvironmentVariable("PARVELLO_MATH_FONT");
    if (!env.isEmpty())
        out << env;
    out << QStringLiteral("/usr/share/texmf/fonts/opentype/public/lm-math/latinmodern-math.otf")
        << QStringLiteral("/usr/share/texlive/texmf-dist/fonts/opentype/public/lm-math/latinmodern-math.otf")
        << QStringLiteral("/usr/share/fonts/opentype/lmodern/latinmodern-math.otf")
        << QStringLiteral("/usr/local/share/fonts/latinmodern-math.otf");
    for (const QString &dir : QStandardPaths::standardLocations(QStandardPaths::FontsLocation))
        out << QDir(dir).filePath(QStringLiteral("latinmodern-math.otf"));
    out << QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("fonts/latinmodern-math.otf"));
    return out;
}

QString QtMathTypesetter::locateMathFont()
{
    for (const QString &path : fontCandidates()) {
        if (QFileInfo::exists(path))
            return path;
    }
    return QString();
}

QtMathTypesetter::QtMathTypesetter(const QString &fontPath) : _fontPath(fontPath)
{
    // An empty argument means the font is searched for. Every early return below leaves
    // _typesetter null, so isValid reports false.
    if (_fontPath.isEmpty())
        _fontPath = locateMathFont();
    if (_fontPath.isEmpty()) {
        qCWarning(lcMath) << "QtMathTypesetter: no math font found (looked for Latin Modern Math in"
                          << fontCandidates().join(QStringLiteral(", "))
                          << "); formulas are shown as their source";
        return;
    }
    QFile file(_fontPath);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcMath) << "QtMathTypesetter: cannot read the math font" << _fontPath << ":" << file.errorString();
        return;
    }
    auto data = std::make_shared<FontData>();
    data->bytes = file.readAll();
    std::string error;
    // MathFont gets its own std::string copy of the bytes. data->bytes is kept for building the
    // QRawFonts used in drawing.
    auto font = Math::MathFont::fromData(std::string(data->bytes.constData(), size_t(data->bytes.size())), &error);
    if (!font) {
        qCWarning(lcMath) << "QtMathTypesetter: cannot use" << _fontPath << "as a math font:" << error.c_str();
        return;
    }
    qCInfo(lcMath) << "QtMathTypesetter: math font" << _fontPath;
    _font = std::move(data);
    // The text font is owned here and handed to the typesetter as a raw pointer, so it must
    // outlive _typesetter.
    _textFont = std::make_unique<QtTextFont>();
    _typesetter = std::make_unique<Math::Typesetter>(std::move(font), _textFont.get());
}

QtMathTypesetter::~QtMathTypesetter() = default;

bool QtMathTypesetter::isValid() const
{
    return _typesetter != nullptr;
}

std::shared_ptr<const QtFormula> QtMathTypesetter::typesetUncached(const QString &tex, double pixelSize,
                                                                   const QColor &color, QString *error)
{
    if (!_typesetter) {
        if (error)
            *error = QStringLiteral("No math font");
        return nullptr;
    }
    const QByteArray utf8 = tex.toUtf8();
    Math::TypesetResult r = _typesetter->typeset(std::string_view(utf8.constData(), size_t(utf8.size())), pixelSize,
                                                 color.rgba());
    if (!r.formula) {
        if (error)
            *error = QString::fromStdString(r.error);
        return nullptr;
    }
    // The formula keeps a shared reference to the font data, so it can still be drawn if this
    // typesetter is destroyed.
    return std::make_shared<QtFormula>(std::move(r.formula), _font);
}

std::shared_ptr<const QtFormula> QtMathTypesetter::typeset(const QString &tex, double pixelSize, const QColor &color,
                                                           QString *error)
{
    // For example, 16 px in opaque black for x^2 gives "16/ff000000/x^2". The size is printed with
    // 10 significant digits.
    const QString key = QString::number(pixelSize, 'g', 10) + QLatin1Char('/') + QString::number(color.rgba(), 16)
                        + QLatin1Char('/') + tex;
    auto it = _cache.constFind(key);
    if (it != _cache.constEnd()) {
        if (error)
            *error = it->error;
        return it->formula;
    }
    QString why;
    auto formula = typesetUncached(tex, pixelSize, color, &why);
    // Failures are cached too, with their message, so a bad formula is not parsed again on every
    // repaint.
    if (_cache.size() >= kCacheLimit)
        _cache.clear();
    _cache.insert(key, Cached{formula, why});
    if (error)
        *error = why;
    return formula;
}

} // namespace MathQt
