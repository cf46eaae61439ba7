// texrender as a user runs it: one JSON line per input line, in order, sizes
// in pixels at --size, pictures with --png.
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

class TestTexRender final : public QObject
{
    Q_OBJECT

private slots:
    void linesInOrder();
};

void TestTexRender::linesInOrder()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess tool;
    tool.start(QStringLiteral(PARVELLO_TEXRENDER), {u"--size"_s, u"20"_s, u"--png"_s, dir.path()});
    QVERIFY(tool.waitForStarted());
    tool.write("x^2\n\\foo\n\n\\frac{a}{b}\r\nx \"quoted\" \\\\\n");
    tool.closeWriteChannel();
    QVERIFY(tool.waitForFinished(60000));
    QCOMPARE(tool.exitCode(), 0);
    const QList<QByteArray> lines = tool.readAllStandardOutput().split('\n');
    QCOMPARE(lines.size(), 6); // five lines and the final newline
    QVERIFY(lines.last().isEmpty());
    // The keys in the documented order.
    QVERIFY(lines[0].startsWith("{\"ok\":true,\"width\":"));
    QVERIFY(lines[0].contains(",\"height\":") && lines[0].contains(",\"depth\":"));
    const QJsonObject square = QJsonDocument::fromJson(lines[0]).object();
    QVERIFY(square.value(u"width"_s).toDouble() > 10);
    QVERIFY(square.value(u"height"_s).toDouble() > 10);
    QVERIFY(square.value(u"depth"_s).toDouble() >= 0);
    QCOMPARE(lines[1], QByteArray("{\"ok\":false,\"error\":\"Undefined control sequence \\\\foo\"}"));
    QCOMPARE(QJsonDocument::fromJson(lines[2]).object().value(u"ok"_s).toBool(), true); // empty formula
    const QJsonObject fraction = QJsonDocument::fromJson(lines[3]).object();
    QVERIFY(fraction.value(u"depth"_s).toDouble() > 5); // the CR was not part of the formula
    QCOMPARE(QJsonDocument::fromJson(lines[4]).object().value(u"ok"_s).toBool(), true);

    // Pictures for the lines that typeset, numbered by input line.
    QVERIFY(QFile::exists(dir.filePath(u"1.png"_s)));
    QVERIFY(!QFile::exists(dir.filePath(u"2.png"_s)));
    const QImage image(dir.filePath(u"4.png"_s));
    QVERIFY(!image.isNull());
    QVERIFY(image.hasAlphaChannel());
    QCOMPARE(image.pixelColor(0, 0).alpha(), 0); // transparent around
    bool black = false;
    for (int y = 0; y < image.height() && !black; ++y)
        for (int x = 0; x < image.width() && !black; ++x)
            black = image.pixelColor(x, y).alpha() == 255 && image.pixelColor(x, y).red() == 0;
    QVERIFY(black);
}

QTEST_GUILESS_MAIN(TestTexRender)
#include "tst_texrender.moc"
