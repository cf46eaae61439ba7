// The typesetter on its own (no widgets): errors, the layout rules that
// decide a formula's shape, colours as they reach the painter, the bounds
// on bad input, and the Qt adapter (font lookup, cache, drawing).
#include "markdown/math/tex/parser.h"
#include "markdown/math/tex/qt/qtmathtypesetter.h"
#include "markdown/math/tex/typesetter.h"

#include <QImage>
#include <QPainter>
#include <QTest>
#include <QThread>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

// Records what a formula draws.
class RecordingPainter final : public Math::Painter
{
public:
    // One recorded drawGlyph call; size is the pixel size passed in, so a script can be compared
    // with its base glyph.
    struct Glyph
    {
        Math::GlyphId id;
        double x, y, size;
        uint32_t color;
    };
    // Calls are appended in drawing order, which the colour and drawing tests rely on when they
    // index glyphs by position, such as glyph 2 being the superscript of "ab^2".
    void drawGlyph(Math::GlyphId glyph, double x, double y, double sizePx, uint32_t argb) override
    {
        glyphs.push_back({glyph, x, y, sizePx, argb});
    }
    // Only width, height and colour are kept, and the position is dropped. The ARGB colour goes
    // into the third slot as a double. Every 32-bit integer is exact in a double, so converting it
    // back with uint32_t(r[2]) returns the same colour.
    void fillRect(double, double, double w, double h, uint32_t argb) override
    {
        rects.push_back({w, h, double(argb)});
    }
    // Lines and text are only counted, because no test here looks at where they go.
    void drawLine(double, double, double, double, double, uint32_t) override { ++lines; }
    void drawText(std::string_view, int, double, double, double, uint32_t) override { ++texts; }

    std::vector<Glyph> glyphs;
    std::vector<std::array<double, 3>> rects;
    int lines = 0;
    int texts = 0;
};

// The font is loaded on the first call and shared by every test after that. If loading fails, the
// pointer stays null for the rest of the run, since the static is not built again. initTestCase
// checks for that case, and the load error text is discarded.
std::shared_ptr<const Math::MathFont> mathFont()
{
    static std::shared_ptr<const Math::MathFont> font = [] {
        std::string error;
        return std::shared_ptr<const Math::MathFont>(
            Math::MathFont::load(MathQt::QtMathTypesetter::locateMathFont().toStdString(), &error));
    }();
    return font;
}

// Each call builds a new Typesetter on the shared font. The defaults are 16 px and opaque black
// (alpha 0xFF in the top byte of ARGB).
Math::TypesetResult typeset(const QString &tex, double size = 16, uint32_t color = 0xFF000000)
{
    const Math::Typesetter t(mathFont());
    return t.typeset(tex.toStdString(), size, color);
}

} // namespace

// QtTest runs initTestCase before the other slots. If it fails, none of the test functions run.
class TestMathTypesetter final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void errors_data();
    void errors();
    void shape_data();
    void shape();
    void sizeScales();
    void colours();
    void drawing();
    void badInput_data();
    void badInput();
    void adapterCacheAndColour();
    void adapterWithoutFont();
};

void TestMathTypesetter::initTestCase()
{
    QVERIFY2(mathFont(), "Latin Modern Math is installed (fonts-lmodern)");
}

// Each row holds the full message text, so any change to an error's wording makes its row fail.
void TestMathTypesetter::errors_data()
{
    QTest::addColumn<QString>("tex");
    QTest::addColumn<QString>("error");
    QTest::newRow("unknown command") << u"\\foo + 1"_s << u"Undefined control sequence \\foo"_s;
    QTest::newRow("unbalanced open") << u"\\frac{a}{b"_s << u"Missing close brace"_s;
    QTest::newRow("unbalanced close") << u"a}"_s << u"Extra close brace or missing open brace"_s;
    QTest::newRow("left without right") << u"\\left( x"_s << u"Extra \\left or missing \\right"_s;
    QTest::newRow("right without left") << u"x \\right)"_s << u"Missing \\left or extra \\right"_s;
    QTest::newRow("lone ampersand") << u"a & b"_s << u"Misplaced &"_s;
    QTest::newRow("lone dollar") << u"a $ b"_s << u"A lone $ inside math"_s;
    QTest::newRow("def") << u"\\def\\a{b} \\a"_s << u"Definitions are not supported: \\def"_s;
    QTest::newRow("newcommand") << u"\\newcommand{\\R}{\\mathbb{R}}"_s << u"Definitions are not supported: \\newcommand"_s;
    QTest::newRow("double exponent") << u"x^2^3"_s << u"Double exponent: use braces to clarify"_s;
    QTest::newRow("missing argument") << u"\\frac{a}"_s << u"Missing argument for \\frac"_s;
    QTest::newRow("environment mismatch") << u"\\begin{pmatrix} a \\end{bmatrix}"_s
                                          << u"\\begin{pmatrix} ended with \\end{bmatrix}"_s;
    QTest::newRow("unknown environment") << u"\\begin{foo} x \\end{foo}"_s << u"Unknown environment 'foo'"_s;
    QTest::newRow("bad delimiter") << u"\\left x \\right)"_s << u"Missing or unrecognized delimiter for \\left"_s;
    QTest::newRow("unknown colour") << u"\\color{nosuchcolour} x"_s << u"Unknown color 'nosuchcolour'"_s;
    QTest::newRow("limits on a letter") << u"x\\limits_1"_s << u"\\limits is allowed only on operators"_s;
}

// A rejected formula must come with no formula object and with exactly this message.
void TestMathTypesetter::errors()
{
    QFETCH(QString, tex);
    QFETCH(QString, error);
    const Math::TypesetResult r = typeset(tex);
    QVERIFY(!r.formula);
    QCOMPARE(QString::fromStdString(r.error), error);
}

// Each row compares two formulas: a property of the first against the
// second, which the rule in the row's name decides.
void TestMathTypesetter::shape_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<QString>("measure"); // width, height, depth
    QTest::addColumn<int>("order");       // 1: a > b, 0: a == b, -1: a < b

    QTest::newRow("superscript raises the top") << u"x^2"_s << u"x"_s << u"height"_s << 1;
    QTest::newRow("subscript lowers the bottom") << u"x_2"_s << u"x"_s << u"depth"_s << 1;
    // The letters alone barely reach below the baseline. The denominator adds depth, and the
    // numerator and denominator together have the same content as "ab".
    QTest::newRow("fraction: numerator up, denominator down") << u"\\frac{a}{b}"_s << u"ab"_s << u"depth"_s << 1;
    QTest::newRow("display fraction is larger than text fraction") << u"\\dfrac{a}{b}"_s << u"\\tfrac{a}{b}"_s
                                                                  << u"height"_s << 1;
    // Both use the same numerator and denominator stack, so the extra width can only come from the
    // parentheses around the binomial.
    QTest::newRow("binomial has no rule but the same stack") << u"\\binom{n}{k}"_s << u"\\frac{n}{k}"_s
                                                            << u"width"_s << 1;
    // The plain \sum counts as large, so formulas are laid out in display style unless a style
    // command says otherwise.
    QTest::newRow("display operator is large") << u"\\sum"_s << u"\\textstyle\\sum"_s << u"height"_s << 1;
    QTest::newRow("limits go above in display style") << u"\\sum_{i=1}^{n}"_s << u"\\sum\\nolimits_{i=1}^{n}"_s
                                                     << u"height"_s << 1;
    QTest::newRow("nolimits puts them to the side") << u"\\sum\\nolimits_{i=1}^{n}"_s << u"\\sum_{i=1}^{n}"_s
                                                   << u"width"_s << 1;
    QTest::newRow("integrals keep scripts at the side") << u"\\int_0^1"_s << u"\\int\\limits_0^1"_s << u"width"_s
                                                       << 1;
    QTest::newRow("left-right grows with its content") << u"\\left(\\frac{a}{b}\\right)"_s << u"(x)"_s
                                                      << u"height"_s << 1;
    // Order 0 means the \middle bar may not make the pair taller than the pair alone is.
    QTest::newRow("middle grows like its pair") << u"\\left(\\frac{a}{b}\\middle|\\frac{c}{d}\\right)"_s
                                               << u"\\left(\\frac{a}{b}\\right)"_s << u"height"_s << 0;
    QTest::newRow("Bigg is larger than big") << u"\\Bigg("_s << u"\\big("_s << u"height"_s << 1;
    QTest::newRow("radical covers its body") << u"\\sqrt{\\frac{a}{b}}"_s << u"\\frac{a}{b}"_s << u"height"_s << 1;
    // A one-digit index tucks into the surd's kerns (as in TeX); a long one
    // takes room.
    QTest::newRow("radical index tucks in") << u"\\sqrt[3]{x}"_s << u"\\sqrt{x}"_s << u"width"_s << 0;
    QTest::newRow("long radical index takes room") << u"\\sqrt[123]{x}"_s << u"\\sqrt{x}"_s << u"width"_s << 1;
    // \mathord turns the plus into an ordinary symbol, so the width difference is just the two
    // medium spaces that a binary operator gets.
    QTest::newRow("binary operator gets medium spaces") << u"a+b"_s << u"a\\mathord{+}b"_s << u"width"_s << 1;
    // A leading plus has no left operand, so it is already treated as ordinary and both widths
    // must match.
    QTest::newRow("binary at the start is ordinary") << u"+b"_s << u"\\mathord{+}b"_s << u"width"_s << 0;
    QTest::newRow("relation gets thick spaces") << u"a=b"_s << u"a+b"_s << u"width"_s << 1;
    QTest::newRow("thin space") << u"a\\,b"_s << u"ab"_s << u"width"_s << 1;
    QTest::newRow("quad is wider than a thin space") << u"a\\quad b"_s << u"a\\,b"_s << u"width"_s << 1;
    QTest::newRow("negative thin space") << u"a\\!b"_s << u"ab"_s << u"width"_s << -1;
    QTest::newRow("accent raises the top") << u"\\hat{x}"_s << u"x"_s << u"height"_s << 1;
    QTest::newRow("wide accent spans its base") << u"\\widehat{xyz}"_s << u"xyz"_s << u"width"_s << 0;
    QTest::newRow("overline raises the top") << u"\\overline{x}"_s << u"x"_s << u"height"_s << 1;
    QTest::newRow("underbrace label below") << u"\\underbrace{a+b}_{n}"_s << u"a+b"_s << u"depth"_s << 1;
    QTest::newRow("overset puts the label above") << u"\\overset{!}{=}"_s << u"="_s << u"height"_s << 1;
    QTest::newRow("matrix rows add up") << u"\\begin{pmatrix}a\\\\b\\\\c\\end{pmatrix}"_s
                                        << u"\\begin{pmatrix}a\\\\b\\end{pmatrix}"_s << u"height"_s << 1;
    QTest::newRow("array columns add up") << u"\\begin{array}{ccc}a&b&c\\end{array}"_s
                                          << u"\\begin{array}{cc}a&b\\end{array}"_s << u"width"_s << 1;
    QTest::newRow("cases has a brace") << u"\\begin{cases}a\\\\b\\end{cases}"_s
                                       << u"\\begin{matrix}a\\\\b\\end{matrix}"_s << u"width"_s << 1;
    QTest::newRow("smallmatrix is smaller") << u"\\begin{smallmatrix}a&b\\\\c&d\\end{smallmatrix}"_s
                                            << u"\\begin{matrix}a&b\\\\c&d\\end{matrix}"_s << u"width"_s << -1;
    QTest::newRow("phantom keeps the size") << u"\\phantom{\\frac{a}{b}}"_s << u"\\frac{a}{b}"_s << u"height"_s
                                            << 0;
    QTest::newRow("smash drops the height") << u"\\smash{\\frac{a}{b}}"_s << u"\\frac{a}{b}"_s << u"height"_s << -1;
    QTest::newRow("boxed adds a frame") << u"\\boxed{x}"_s << u"x"_s << u"width"_s << 1;
    // \not followed by = must lay out exactly as \neq does, down to 0.01 px.
    QTest::newRow("not folds into the negated relation") << u"a\\not=b"_s << u"a\\neq b"_s << u"width"_s << 0;
    QTest::newRow("physics abs is a stretchy pair") << u"\\abs{\\frac{a}{b}}"_s
                                                   << u"\\left|\\frac{a}{b}\\right|"_s << u"width"_s << 0;
    QTest::newRow("physics derivative is a fraction") << u"\\dv{f}{x}"_s << u"\\frac{\\mathrm{d}f}{\\mathrm{d}x}"_s
                                                     << u"width"_s << 0;
    QTest::newRow("braket Set stretches") << u"\\Set{\\frac{a}{b}}"_s << u"\\{\\frac{a}{b}\\}"_s << u"height"_s
                                          << 1;
    QTest::newRow("cancelto adds its value") << u"\\cancelto{0}{x}"_s << u"\\cancel{x}"_s << u"width"_s << 1;
    // The second formula is empty, so this row also needs an empty input to typeset and not fail.
    QTest::newRow("mathclap has no width") << u"\\mathclap{xyz}"_s << u""_s << u"width"_s << 0;
    QTest::newRow("tag adds its label") << u"x\\tag{1}"_s << u"x"_s << u"width"_s << 1;
    QTest::newRow("prime is a superscript") << u"f'"_s << u"f^{\\prime}"_s << u"width"_s << 0;
}

void TestMathTypesetter::shape()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(QString, measure);
    QFETCH(int, order);
    const Math::TypesetResult ra = typeset(a);
    const Math::TypesetResult rb = typeset(b);
    QVERIFY2(ra.formula, ra.error.c_str());
    QVERIFY2(rb.formula, rb.error.c_str());
    auto get = [&](const Math::Formula &f) {
        return measure == u"width"_s ? f.width() : measure == u"height"_s ? f.height() : f.depth();
    };
    const double x = get(*ra.formula), y = get(*rb.formula);
    if (order == 0)
        QVERIFY2(std::abs(x - y) < 0.01, qPrintable(u"%1 vs %2"_s.arg(x).arg(y)));
    else if (order > 0)
        QVERIFY2(x > y + 0.01, qPrintable(u"%1 vs %2"_s.arg(x).arg(y)));
    else
        QVERIFY2(x < y - 0.01, qPrintable(u"%1 vs %2"_s.arg(x).arg(y)));
}

// 40 px divided by 16 px gives a factor of 2.5. Rounding to thousandths hides tiny floating-point
// differences. Any snapping of positions to whole pixels at one size would break the exact ratio.
void TestMathTypesetter::sizeScales()
{
    const QString tex = u"\\int_0^1 \\frac{x^2}{\\sqrt{1+x}}\\,dx"_s;
    const auto small = typeset(tex, 16).formula;
    const auto large = typeset(tex, 40).formula;
    QVERIFY(small && large);
    QCOMPARE(qRound(large->width() * 1000), qRound(small->width() * 2.5 * 1000));
    QCOMPARE(qRound(large->height() * 1000), qRound(small->height() * 2.5 * 1000));
    QCOMPARE(qRound(large->depth() * 1000), qRound(small->depth() * 2.5 * 1000));
}

void TestMathTypesetter::colours()
{
    const auto f = typeset(u"a\\color{red}b{\\color{blue}c}d\\textcolor{green}{e}f"_s, 16, 0xFF123456).formula;
    QVERIFY(f);
    RecordingPainter p;
    f->draw(p, 0, 0);
    QCOMPARE(int(p.glyphs.size()), 6);
    // \color switches for the rest of its group; the formula's own colour
    // everywhere else.
    const uint32_t expected[] = {0xFF123456, 0xFFFF0000, 0xFF0000FF, 0xFFFF0000, 0xFF00FF00, 0xFFFF0000};
    // a uses the formula colour, and \color{red} turns b, d and f red up to the end of the outer
    // group. The braced \color{blue} reaches only c, and \textcolor{green} colours only its
    // argument e.
    for (int i = 0; i < 6; ++i)
        QCOMPARE(p.glyphs[size_t(i)].color, expected[i]);

    // colorbox{yellow} should fill a rect of 0xFFFFFF00, and fcolorbox's white background one of
    // 0xFFFFFFFF. Only that these exist is checked, not how many rects there are or in what order.
    const auto boxed = typeset(u"\\colorbox{yellow}{a}\\fcolorbox{red}{white}{b}"_s).formula;
    QVERIFY(boxed);
    RecordingPainter q;
    boxed->draw(q, 0, 0);
    QVERIFY(std::any_of(q.rects.begin(), q.rects.end(), [](const auto &r) { return uint32_t(r[2]) == 0xFFFFFF00u; }));
    QVERIFY(std::any_of(q.rects.begin(), q.rects.end(), [](const auto &r) { return uint32_t(r[2]) == 0xFFFFFFFFu; }));

    // RGB 1,2,3 becomes the three low bytes under an opaque alpha, giving 0xFF010203. front()
    // needs at least one glyph, and the 0xFF010203 comparison only makes sense if the first glyph
    // drawn is x.
    const auto defined = typeset(u"\\definecolor{mine}{RGB}{1,2,3}\\color{mine}x"_s).formula;
    QVERIFY(defined);
    RecordingPainter r;
    defined->draw(r, 0, 0);
    QCOMPARE(r.glyphs.front().color, 0xFF010203u);
}

void TestMathTypesetter::drawing()
{
    // Letters in order along the baseline; a fraction's rule; a script
    // smaller and raised.
    const auto f = typeset(u"ab^2 + \\frac{1}{2}"_s, 20).formula;
    QVERIFY(f);
    RecordingPainter p;
    f->draw(p, 10, 50);
    QCOMPARE(int(p.glyphs.size()), 6); // a b 2 + 1 2
    // The draw origin is the baseline point, so an unshifted letter sits exactly at y = 50. y
    // grows downward, so "raised" means a smaller y.
    QCOMPARE(p.glyphs[0].y, 50.0);
    QVERIFY(p.glyphs[1].x > p.glyphs[0].x);
    QVERIFY(p.glyphs[2].y < 50.0);                        // superscript raised
    QVERIFY(p.glyphs[2].size < p.glyphs[1].size);         // and smaller
    // Exactly one rect: apart from the fraction rule, nothing in the formula may call fillRect.
    QCOMPARE(int(p.rects.size()), 1);                     // the fraction rule
    // Glyphs 4 and 5 are the numerator 1 and the denominator 2, on either side of the baseline at
    // y = 50.
    QVERIFY(p.glyphs[4].y < 50 && p.glyphs[5].y > 50);     // numerator, denominator
    // A stretched delimiter is an assembly of several glyphs.
    const auto tall = typeset(u"\\left(\\begin{matrix}1\\\\2\\\\3\\\\4\\\\5\\\\6\\\\7\\\\8\\end{matrix}\\right."_s).formula;
    QVERIFY(tall);
    RecordingPainter q;
    tall->draw(q, 0, 0);
    // Eight digits plus more than two further glyphs means the "(" was built from several pieces.
    // \right. is the empty delimiter and adds no glyph.
    QVERIFY(q.glyphs.size() > 8 + 2);
}

// Inputs meant to break a parser. Each either typesets or fails with the
// error given, on a thread with a 1 MiB stack (smaller than any platform's
// main thread), so that running out of stack would show.
void TestMathTypesetter::badInput_data()
{
    QTest::addColumn<QByteArray>("tex");
    QTest::addColumn<QString>("error"); // empty: typesets
    // 10,000 braces is deeper than the nesting bound, and the parser must report that rather than
    // recurse down the whole input.
    QTest::newRow("10,000 nested braces") << QByteArray(10000, '{') + "x" + QByteArray(10000, '}')
                                          << u"Formula nested too deeply"_s;
    QByteArray fractions;
    for (int i = 0; i < 10000; ++i)
        fractions += "\\frac{1}{";
    fractions += "x" + QByteArray(10000, '}');
    QTest::newRow("10,000 nested fractions") << fractions << u"Formula nested too deeply"_s;
    // "\left(" is 6 bytes, so 50,000 of them make 300,000 bytes and hit the length limit. 5,000 of
    // them, at 30,000 bytes, pass the length check but fail on nesting.
    QTest::newRow("50,000 left parentheses") << QByteArray("\\left(").repeated(50000) << u"Formula too long"_s;
    QTest::newRow("5,000 left parentheses") << QByteArray("\\left(").repeated(5000) << u"Formula nested too deeply"_s;
    // "x^2+" repeated 25,000 times plus "y" is 100,001 bytes and must still typeset, while the
    // 1,000,000 bytes of the next row must not. The length limit therefore lies between those two
    // sizes.
    QTest::newRow("100 KB formula") << QByteArray("x^2+").repeated(25000) + "y" << QString();
    QTest::newRow("1 MB formula") << QByteArray("x+").repeated(500000) << u"Formula too long"_s;
    // Each row is "x", 299 times "&x" and a trailing row break, which makes 601 bytes. 300 rows
    // plus the begin and end lines come to 180,328 bytes and 90,000 cells, all of which must
    // typeset.
    QByteArray matrix = "\\begin{pmatrix}";
    for (int r = 0; r < 300; ++r) {
        for (int c = 0; c < 300; ++c)
            matrix += c ? "&x" : "x";
        matrix += "\\\\";
    }
    matrix += "\\end{pmatrix}";
    QTest::newRow("300 x 300 matrix") << matrix << QString();
    QTest::newRow("invalid UTF-8") << QByteArray("x + \xff\xfe y") << u"Invalid UTF-8 in the formula"_s;
    QTest::newRow("truncated UTF-8") << QByteArray("x + \xe2\x88") << u"Invalid UTF-8 in the formula"_s;
    QTest::newRow("overlong UTF-8") << QByteArray("\xc0\xaf") << u"Invalid UTF-8 in the formula"_s;
    QTest::newRow("control character") << QByteArray("x\x01y") << u"Control character in the formula"_s;
    // The explicit length of 3 is needed because the char* constructor would stop at the NUL and
    // drop it.
    QTest::newRow("NUL") << QByteArray("x\0y", 3) << u"Control character in the formula"_s;
    // Tab, newline and carriage return are accepted as spaces, unlike the other control
    // characters.
    QTest::newRow("tab and newline are spaces") << QByteArray("x\t+\ny\r") << QString();
    // 40 nested \abs must typeset and 400 must not, so the macro nesting bound lies between those
    // two counts.
    QTest::newRow("nested package macros") << QByteArray("\\abs{").repeated(40) + "x" + QByteArray(40, '}') << QString();
    QTest::newRow("too deeply nested package macros") << QByteArray("\\abs{").repeated(400) + "x" + QByteArray(400, '}')
                                                      << u"Formula nested too deeply"_s;
    QTest::newRow("deep scripts") << QByteArray("x^{").repeated(200) + "x" + QByteArray(200, '}')
                                  << u"Formula nested too deeply"_s;
}

// The thread writes result through the by-reference capture, and result is only read after wait
// has returned true. Drawing runs on the small stack too, so deep recursion when painting is
// covered as well as parsing and layout.
void TestMathTypesetter::badInput()
{
    QFETCH(QByteArray, tex);
    QFETCH(QString, error);
    Math::TypesetResult result;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        const Math::Typesetter t(mathFont());
        result = t.typeset(std::string_view(tex.constData(), size_t(tex.size())), 16);
        if (result.formula) {
            RecordingPainter p;
            result.formula->draw(p, 0, 0);
        }
    }));
    // The stack size has to be set before start() to take effect.
    thread->setStackSize(1024 * 1024);
    thread->start();
    QVERIFY(thread->wait(QDeadlineTimer(120000)));
    if (error.isEmpty())
        QVERIFY2(result.formula, result.error.c_str());
    else
        QCOMPARE(QString::fromStdString(result.error), error);
}

// The cache key includes text, size and colour. a and b share every input and get the same object.
// c differs only in colour and d only in size, which gives three entries after four calls.
void TestMathTypesetter::adapterCacheAndColour()
{
    MathQt::QtMathTypesetter typesetter;
    QVERIFY(typesetter.isValid());
    const auto a = typesetter.typeset(u"\\frac{1}{2}"_s, 16, Qt::white);
    const auto b = typesetter.typeset(u"\\frac{1}{2}"_s, 16, Qt::white);
    const auto c = typesetter.typeset(u"\\frac{1}{2}"_s, 16, Qt::black);
    const auto d = typesetter.typeset(u"\\frac{1}{2}"_s, 20, Qt::white);
    QVERIFY(a && c && d);
    QCOMPARE(a.get(), b.get()); // seen before: not typeset again
    QVERIFY(a.get() != c.get());
    QVERIFY(a.get() != d.get());
    QCOMPARE(typesetter.cacheSize(), 3);
    QString error;
    QVERIFY(!typesetter.typeset(u"\\nosuch"_s, 16, Qt::white, &error));
    QCOMPARE(error, u"Undefined control sequence \\nosuch"_s);
    QVERIFY(!typesetter.typeset(u"\\nosuch"_s, 16, Qt::white, &error)); // failures are cached too
    QCOMPARE(error, u"Undefined control sequence \\nosuch"_s);

    // Drawn in the colour asked for, inside the box it reports.
    QImage image(80, 60, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        // draw takes the baseline point, so adding the height places the top of the formula at y =
        // 10, inside the 80×60 image.
        a->draw(&p, QPointF(10, 10 + a->height()));
    }
    int ink = 0;
    QRect bounds;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor px = image.pixelColor(x, y);
            // Only pixels more than half covered count as ink, so faint antialiased edges affect
            // neither the colour check nor the bounds.
            if (px.alpha() > 128) {
                ++ink;
                // The formula was drawn in white, so full red and blue show that the colour
                // reached the pixels. Green is not checked.
                QCOMPARE(px.red(), 255);
                QCOMPARE(px.blue(), 255);
                bounds |= QRect(x, y, 1, 1);
            }
        }
    }
    QVERIFY(ink > 20);
    // One pixel of slack on each side allows for antialiasing outside the box the formula reports,
    // which starts at (10, 10).
    QVERIFY(bounds.left() >= 9 && bounds.right() <= 10 + qCeil(a->width()) + 1);
    QVERIFY(bounds.top() >= 9 && bounds.bottom() <= 10 + qCeil(a->height() + a->depth()) + 1);
}

void TestMathTypesetter::adapterWithoutFont()
{
    // The expected warning has to be registered before the constructor emits it. If it is
    // registered but never emitted, QtTest fails the test.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"cannot read the math font"_s));
    MathQt::QtMathTypesetter typesetter(u"/nonexistent/latinmodern-math.otf"_s);
    QVERIFY(!typesetter.isValid());
    QString error;
    // Without a font, every typeset call fails, and the error output carries "No math font".
    QVERIFY(!typesetter.typeset(u"x"_s, 16, Qt::black, &error));
    QCOMPARE(error, u"No math font"_s);
}

QTEST_MAIN(TestMathTypesetter)
#include "tst_mathtypesetter.moc"
