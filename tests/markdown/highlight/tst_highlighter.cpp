// The highlighter on its own: language lookup, the rule stack carried from
// line to line, the scope-to-class table, incremental re-highlighting of a
// growing block, the per-line budget and bad input.
#include "markdown/highlight/codehighlighter.h"
#include "markdown/highlight/codetheme.h"
#include "markdown/highlight/grammarregistry.h"
#include "markdown/highlight/scopeclasses.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include "testsupport.h"

using namespace Highlight;

namespace {

// Class names of a line's spans, as "class:text" items.
QStringList classesOf(const CodeHighlighter &h, int line)
{
    // Each item joins the span's class name and the span's slice of the line, e.g. "comment:#
    // done"; characters outside every span do not appear.
    QStringList out;
    const QString text = h.lineText(line);
    for (const CodeHighlighter::Span &s : h.spans(line))
        out << className(s.classIndex) + u':' + text.mid(s.start, s.length);
    return out;
}

// Line i reads value_i = compute(i, "text")  # note and ends in a newline; manyLinesInSlices shows
// that lineCount does not count an empty line after the final newline.
QString pythonBlock(int lines)
{
    QString out;
    for (int i = 0; i < lines; ++i)
        out += QStringLiteral("value_%1 = compute(%1, \"text\")  # note\n").arg(i);
    return out;
}

} // namespace

class TestHighlighter final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void languageLookup_data();
    void languageLookup();
    void scopeClasses_data();
    void scopeClasses();
    void theme_data();
    void theme();
    void stateCarriesAcrossLines_data();
    void stateCarriesAcrossLines();
    void nestedTokensKeepOuterClass();
    void streamingRetokenizesOnlyTheEnd();
    void editStopsWhenStateIsUnchanged();
    void editThatChangesStateReachesLaterLines();
    void catastrophicPatternIsCut();
    void lineBudgetLeavesTheRestPlain();
    void hugeSingleLineStaysPlain();
    void manyLinesInSlices();
    void binaryGarbage();

private:
    // One registry for every test, loaded from the installed grammar pack; only
    // catastrophicPatternIsCut builds its own.
    GrammarRegistry _registry;
};

void TestHighlighter::initTestCase()
{
    ParvelloTest::isolate();
    // Every other test needs grammars, so an empty pack stops the whole run here.
    QVERIFY2(!_registry.languages().isEmpty(), "no grammars: run scripts/grammars.sh and rebuild");
}

void TestHighlighter::languageLookup_data()
{
    QTest::addColumn<QString>("asked");
    QTest::addColumn<QString>("expected");
    // Lookup ignores case and surrounding spaces and resolves aliases; unknown names, the empty
    // string and grammars left out of the pack all map to "".
    QTest::newRow("name") << "python" << "python";
    QTest::newRow("upper case") << "Python" << "python";
    QTest::newRow("alias") << "PY" << "python";
    QTest::newRow("bash alias") << "bash" << "shellscript";
    QTest::newRow("sh alias") << "sh" << "shellscript";
    QTest::newRow("yaml shipped") << "yaml" << "yaml";
    QTest::newRow("yml alias") << "yml" << "yaml";
    QTest::newRow("toml shipped") << "TOML" << "toml";
    QTest::newRow("c++") << "c++" << "cpp";
    QTest::newRow("surrounding space") << " json " << "json";
    QTest::newRow("unknown") << "klingon" << "";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("copyleft grammar left out") << "nginx" << "";
}

void TestHighlighter::languageLookup()
{
    QFETCH(QString, asked);
    QFETCH(QString, expected);
    QCOMPARE(_registry.languageName(asked), expected);
    Grammar *g = _registry.grammarForLanguage(asked);
    // A grammar exists exactly when the name resolves, so the two lookups must agree.
    QCOMPARE(g != nullptr, !expected.isEmpty());

    // An unknown language is plain text, without error.
    CodeHighlighter h(_registry, asked);
    h.limits.timeBudgetMs = 0; // colours must not depend on how busy the machine is
    QCOMPARE(h.isPlain(), expected.isEmpty());
    // One line without a newline gives lineCount 1.
    h.update(QStringLiteral("if x: return 1"));
    h.highlightAll();
    QCOMPARE(h.lineCount(), 1);
    if (expected.isEmpty())
        QVERIFY(h.spans(0).empty());
}

void TestHighlighter::scopeClasses_data()
{
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QString>("cls");
    // Each row maps a dotted scope to a class; the more specific prefix wins, as in string.regexp
    // giving regexp, keyword.operator giving none but keyword.operator.new giving keyword.
    QTest::newRow("comment") << "comment.line.double-slash.js" << "comment";
    QTest::newRow("string") << "string.quoted.double.python" << "string";
    QTest::newRow("regexp before string") << "string.regexp.js" << "regexp";
    QTest::newRow("number") << "constant.numeric.integer.decimal.c" << "number";
    QTest::newRow("keyword") << "keyword.control.flow.python" << "keyword";
    QTest::newRow("operator has none") << "keyword.operator.assignment.python" << "";
    QTest::newRow("word operator") << "keyword.operator.new.js" << "keyword";
    QTest::newRow("primitive type") << "storage.type.built-in.primitive.c" << "type";
    QTest::newRow("function name") << "entity.name.function.cpp" << "title";
    QTest::newRow("tag") << "entity.name.tag.html" << "tag";
    QTest::newRow("css tag selector") << "entity.name.tag.css" << "selector-tag";
    QTest::newRow("attribute") << "entity.other.attribute-name.html" << "attribute";
    QTest::newRow("literal") << "constant.language.boolean.true.json" << "literal";
    QTest::newRow("meta container has none") << "meta.function.cpp" << "";
    QTest::newRow("grammar root has none") << "source.python" << "";
    // Matching is on whole dot-separated parts, so "commentary" does not match "comment".
    QTest::newRow("whole parts only") << "commentary.x" << "";
    QTest::newRow("diff addition") << "markup.inserted.diff" << "addition";
}

void TestHighlighter::scopeClasses()
{
    QFETCH(QString, scope);
    QFETCH(QString, cls);
    QCOMPARE(className(classIndexForScope(scope)), cls);
}

void TestHighlighter::theme_data()
{
    QTest::addColumn<QString>("cls");
    QTest::addColumn<quint32>("light");
    QTest::addColumn<quint32>("dark");
    // Expected light and dark colours per class; number and attribute share theirs, as do keyword
    // and selector-tag.
    QTest::newRow("comment") << "comment" << 0xFF696969u << 0xFF8B949Eu;
    QTest::newRow("tag") << "tag" << 0xFFD91E18u << 0xFFFF7B72u;
    QTest::newRow("number") << "number" << 0xFFAA5D00u << 0xFFFFA657u;
    QTest::newRow("attribute") << "attribute" << 0xFFAA5D00u << 0xFFFFA657u;
    QTest::newRow("string") << "string" << 0xFF008000u << 0xFF7EE787u;
    QTest::newRow("title") << "title" << 0xFF007FAAu << 0xFF79C0FFu;
    QTest::newRow("keyword") << "keyword" << 0xFF7928A1u << 0xFFD2A8FFu;
    QTest::newRow("selector-tag") << "selector-tag" << 0xFF7928A1u << 0xFFD2A8FFu;
}

void TestHighlighter::theme()
{
    QFETCH(QString, cls);
    QFETCH(quint32, light);
    QFETCH(quint32, dark);
    const int index = classIndexForName(cls);
    QVERIFY(index >= 0);
    QCOMPARE(codeStyle(index, false).color, light);
    QCOMPARE(codeStyle(index, true).color, dark);
    // A negative class index has no colour, so unclassed text keeps the default.
    QVERIFY(!codeStyle(-1, false).color);
    // These checks are the same on every row; they test that font flags come from the class,
    // independent of light or dark.
    QVERIFY(codeStyle(classIndexForName(QStringLiteral("emphasis")), false).italic);
    QVERIFY(codeStyle(classIndexForName(QStringLiteral("strong")), true).bold);
}

void TestHighlighter::stateCarriesAcrossLines_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("line");
    QTest::addColumn<QStringList>("classes");
    QTest::newRow("c block comment")
        << "c" << "/* first\n   inner line\n   last */ int x;" << 1 << QStringList{"comment:   inner line"};
    QTest::newRow("c after the comment")
        << "c" << "/* first\n   inner line\n   last */ int x;" << 2
        << QStringList{"comment:   last */", "type:int"};
    QTest::newRow("python docstring") << "python" << "def f():\n    \"\"\"doc\n    more\n    \"\"\"" << 2
                                      << QStringList{"string:    more"};
    QTest::newRow("javascript template")
        << "javascript" << "const s = `a\nb`;" << 1 << QStringList{"string:b`"};
}

void TestHighlighter::stateCarriesAcrossLines()
{
    QFETCH(QString, language);
    QFETCH(QString, code);
    QFETCH(int, line);
    QFETCH(QStringList, classes);
    CodeHighlighter h(_registry, language);
    h.limits.timeBudgetMs = 0; // colours must not depend on how busy the machine is
    h.update(code);
    h.highlightAll();
    QCOMPARE(classesOf(h, line), classes);
}

void TestHighlighter::nestedTokensKeepOuterClass()
{
    // The escape and the interpolation sit inside the string's scope: one span.
    CodeHighlighter h(_registry, QStringLiteral("python"));
    h.limits.timeBudgetMs = 0; // colours must not depend on how busy the machine is
    // Line text is: x = "a\tb"  # done. The assignment operator maps to no class, and the escape
    // stays inside the string span instead of splitting it.
    h.update(QStringLiteral("x = \"a\\tb\"  # done"));
    h.highlightAll();
    QCOMPARE(classesOf(h, 0), (QStringList{"string:\"a\\tb\"", "comment:# done"}));
}

void TestHighlighter::streamingRetokenizesOnlyTheEnd()
{
    CodeHighlighter h(_registry, QStringLiteral("python"));
    h.limits.timeBudgetMs = 0; // colours must not depend on how busy the machine is
    QString text = pythonBlock(300);
    h.update(text);
    h.highlightAll();
    // After the first update every one of the 300 lines is new, so each is tokenized.
    QCOMPARE(h.tokenizedSinceUpdate(), 300);
    const auto before = classesOf(h, 299);

    // A reply grows piece by piece: a partial line, then its end and a new line.
    text += QStringLiteral("total = su");
    h.update(text);
    h.highlightAll();
    QCOMPARE(h.tokenizedSinceUpdate(), 1);
    text += QStringLiteral("m(values)  # sum\nprint(");
    h.update(text);
    h.highlightAll();
    QCOMPARE(h.tokenizedSinceUpdate(), 2);
    QCOMPARE(h.lineCount(), 302);
    QCOMPARE(classesOf(h, 300), (QStringList{"built_in:sum", "comment:# sum"}));
    QCOMPARE(classesOf(h, 299), before);
}

void TestHighlighter::editStopsWhenStateIsUnchanged()
{
    CodeHighlighter h(_registry, QStringLiteral("python"));
    h.limits.timeBudgetMs = 0; // colours must not depend on how busy the machine is
    QString text = pythonBlock(100);
    h.update(text);
    h.highlightAll();
    text.replace(QStringLiteral("value_10 = compute(10"), QStringLiteral("value_10 = compute(11"));
    h.update(text);
    h.highlightAll();
    QCOMPARE(h.tokenizedSinceUpdate(), 1);
}

void TestHighlighter::editThatChangesStateReachesLaterLines()
{
    CodeHighlighter h(_registry, QStringLiteral("c"));
    h.limits.timeBudgetMs = 0; // colours must not depend on how busy the machine is
    QString text = QStringLiteral("int a;\nint b;\nint c;\nint d;\n");
    h.update(text);
    h.highlightAll();
    QCOMPARE(classesOf(h, 3), (QStringList{"type:int"}));

    // Opening a comment on the first line turns every later line into comment.
    text.replace(0, 0, QStringLiteral("/* "));
    h.update(text);
    h.highlightAll();
    QCOMPARE(h.tokenizedSinceUpdate(), 4);
    QCOMPARE(classesOf(h, 3), (QStringList{"comment:int d;"}));

    // Closing it again on line two: the lines after it are as before.
    text.replace(QStringLiteral("int b;"), QStringLiteral("int b; */"));
    h.update(text);
    h.highlightAll();
    QCOMPARE(classesOf(h, 3), (QStringList{"type:int"}));
    QCOMPARE(classesOf(h, 1), (QStringList{"comment:int b; */"}));
}

void TestHighlighter::catastrophicPatternIsCut()
{
    // A grammar with a pattern that backtracks exponentially on runs of "x".
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    auto write = [&](const QString &name, const QByteArray &content) {
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    };
    write(QStringLiteral("index.json"), R"([{"name":"slow","scopeName":"source.slow","file":"slow.json"}])");
    write(QStringLiteral("slow.json"), R"({"scopeName":"source.slow","patterns":[
        {"match":"(x+x+)+y","name":"invalid.slow"},
        {"match":"\\bok\\b","name":"keyword.ok"}]})");
    // A registry can read any directory laid out like the grammar pack.
    GrammarRegistry registry(dir.path());
    Grammar *g = registry.grammarForLanguage(QStringLiteral("slow"));
    QVERIFY(g);
    // Sixty x's with no y: the first pattern can never match but tries very many splits of the run
    // before failing.
    const QString line = QStringLiteral("ok ") + QString(60, u'x') + QStringLiteral(" ok");
    // A null state means the line is tokenized as the first line of a text; default limits apply.
    const LineTokens r = g->tokenizeLine(line, nullptr);
    QVERIFY(!r.tokens.empty());
    // The first "ok" is still a keyword, so tokenizing goes on around the pattern that was
    // stopped.
    QCOMPARE(r.tokens.front().scopes->names(), (QStringList{"source.slow", "keyword.ok"}));
    for (const Token &t : r.tokens)
        QVERIFY(!t.scopes->names().contains(QStringLiteral("invalid.slow")));
    // The same grammar still works on an ordinary line.
    const LineTokens ordinary = g->tokenizeLine(QStringLiteral("xxy ok"), nullptr);
    // On a short run the same pattern matches quickly, so stopping is per attempt and leaves the
    // grammar usable.
    QCOMPARE(ordinary.tokens.front().scopes->names(), (QStringList{"source.slow", "invalid.slow"}));
}

void TestHighlighter::lineBudgetLeavesTheRestPlain()
{
    Grammar *g = _registry.grammarForLanguage(QStringLiteral("javascript"));
    QVERIFY(g);
    QString line;
    // Twenty thousand assignments in one line, far more than a 1 ms budget allows.
    for (int i = 0; i < 20000; ++i)
        line += QStringLiteral("a%1 = 'v'; ").arg(i);
    TokenizeLimits limits;
    limits.timeBudgetMs = 1;
    const LineTokens r = g->tokenizeLine(line, nullptr, limits);
    QVERIFY(r.stoppedEarly);
    // The remainder after the stop is a single token of the root scope only, and its end is
    // line.size() + 1 here.
    QCOMPARE(r.tokens.back().end, int(line.size()) + 1);
    QCOMPARE(r.tokens.back().scopes->names(), QStringList{QStringLiteral("source.js")});
    // Its start is past 0, so part of the line was tokenized before the budget ran out.
    QVERIFY(r.tokens.back().start > 0);

    // Without a budget the whole line is tokenized.
    limits.timeBudgetMs = 0;
    // Shortened to 2000 characters so that tokenizing without a limit stays quick.
    line.truncate(2000);
    QVERIFY(!g->tokenizeLine(line, nullptr, limits).stoppedEarly);
}

void TestHighlighter::hugeSingleLineStaysPlain()
{
    CodeHighlighter h(_registry, QStringLiteral("cpp"));
    h.update(QString(10 * 1024 * 1024, u'a') + QStringLiteral("\nint x = 1;"));
    // Slices are timed: on a busy machine the two lines may take more than one.
    bool done = false;
    for (int slice = 0; slice < 100 && !done; ++slice)
        done = h.highlightSome(8);
    QVERIFY(done);
    QCOMPARE(h.lineCount(), 2);
    // The huge line gets no spans, and the line after it is still highlighted normally.
    QVERIFY(h.spans(0).empty());
    QCOMPARE(classesOf(h, 1), (QStringList{"type:int", "number:1"}));
}

void TestHighlighter::manyLinesInSlices()
{
    CodeHighlighter h(_registry, QStringLiteral("python"));
    h.update(pythonBlock(100'000));
    QCOMPARE(h.lineCount(), 100'000);
    // One slice of 100'000 lines does not finish, so it returns false.
    QVERIFY(!h.highlightSome(1));
    // Lines tokenized in the first slice: at least one, fewer than all.
    const int first = h.tokenizedSinceUpdate();
    QVERIFY(first >= 1);
    QVERIFY(first < 100'000);
    QVERIFY(h.spans(99'999).empty());
    QVERIFY(!classesOf(h, 0).isEmpty());
    // Each further slice goes on where the last one stopped.
    QVERIFY(!h.highlightSome(1));
    QVERIFY(h.tokenizedSinceUpdate() > first);
    // Line index first is the first line the first slice left out; the second slice has tokenized
    // it.
    QVERIFY(!h.spans(first).empty());
}

void TestHighlighter::binaryGarbage()
{
    // A fixed seed gives the same bytes on every run, so a failure can be reproduced.
    QRandomGenerator rng(1234);
    for (const char *language : {"cpp", "html", "markdown", "python", "json", "shellscript"}) {
        QByteArray bytes(16 * 1024, '\0');
        for (char &b : bytes)
            b = char(rng.bounded(256));
        CodeHighlighter h(_registry, QString::fromLatin1(language));
        // Random bytes are mostly invalid UTF-8; fromUtf8 turns them into replacement characters,
        // and newline and NUL bytes can occur anywhere.
        h.update(QString::fromUtf8(bytes));
        h.highlightAll();
        QVERIFY(h.lineCount() > 0);
        for (int i = 0; i < h.lineCount(); ++i) {
            for (const CodeHighlighter::Span &s : h.spans(i)) {
                // Every span is non-empty and lies inside its line's text, whatever the grammar
                // made of the bytes.
                QVERIFY(s.start >= 0 && s.length > 0);
                QVERIFY(s.start + s.length <= h.lineText(i).size());
            }
        }
    }
}

QTEST_GUILESS_MAIN(TestHighlighter)
#include "tst_highlighter.moc"
