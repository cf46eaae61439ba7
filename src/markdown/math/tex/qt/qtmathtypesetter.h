// The Qt side of the math typesetter: finds the math font at run time,
// draws formulas with QPainter (glyphs through QRawFont at any size, rules,
// and \text runs in the application's UI font) and keeps a cache of the
// formulas typeset so far, keyed by source, pixel size and colour.
//
// UI thread only (QRawFont and QFont are not shared across threads).
#pragma once

#include <QColor>
#include <QHash>
#include <QLoggingCategory>
#include <QPointF>
#include <QString>

#include <memory>

class QPainter;

namespace Math {
class Formula;
class MathFont;
class Typesetter;
}

Q_DECLARE_LOGGING_CATEGORY(lcMath)

namespace MathQt {

class QtTextFont;
struct FontData;

// One typeset formula, ready to draw any number of times.
class QtFormula final
{
public:
    QtFormula(std::shared_ptr<const Math::Formula> formula, std::shared_ptr<const FontData> font);
    // Pixels: advance width, extent above and below the baseline.
    double width() const;
    double height() const;
    double depth() const;
    // Draws with the baseline's left end at baselineLeft; leaves the
    // painter's state as it found it.
    void draw(QPainter *painter, QPointF baselineLeft) const;

private:
    std::shared_ptr<const Math::Formula> _formula;
    std::shared_ptr<const FontData> _font;
};

class QtMathTypesetter final
{
public:
    // Loads the math font from fontPath, or finds Latin Modern Math when it
    // is empty; isValid() is false (and a warning is logged) when no math
    // font could be loaded, and every typeset() then fails.
    explicit QtMathTypesetter(const QString &fontPath = QString());
    ~QtMathTypesetter();

    bool isValid() const;
    QString fontPath() const { return _fontPath; }

    // Null when the formula cannot be typeset; *error (if given) says why.
    std::shared_ptr<const QtFormula> typeset(const QString &tex, double pixelSize, const QColor &color,
                                             QString *error = nullptr);
    // Typesets without looking at or filling the cache (benchmarks).
    std::shared_ptr<const QtFormula> typesetUncached(const QString &tex, double pixelSize, const QColor &color,
                                                     QString *error = nullptr);
    int cacheSize() const { return int(_cache.size()); }

    // The places searched for Latin Modern Math, in order (the environment
    // variable PARVELLO_MATH_FONT first when set).
    static QStringList fontCandidates();
    static QString locateMathFont();

private:
    QString _fontPath;
    std::shared_ptr<FontData> _font;
    std::unique_ptr<QtTextFont> _textFont;
    std::unique_ptr<Math::Typesetter> _typesetter;
    struct Cached
    {
        std::shared_ptr<const QtFormula> formula;
        QString error;
    };
    QHash<QString, Cached> _cache;
};

} // namespace MathQt
