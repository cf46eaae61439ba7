// The icon code: tinted and untinted icons, and the start-up list of icons
// that a helper thread renders before the window needs them.
#include "components/icons.h"

#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// How many pixels are visible, and how many of those are not `color`
// (compared without alpha; edge pixels are blended with transparency only).
struct Pixels
{
    int visible = 0;
    int other = 0;
};

Pixels countPixels(const QPixmap &pixmap, const QColor &color)
{
    Pixels p;
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() < 64)
                continue;
            ++p.visible;
            if (std::abs(c.red() - color.red()) > 8 || std::abs(c.green() - color.green()) > 8
                || std::abs(c.blue() - color.blue()) > 8)
                ++p.other;
        }
    return p;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestIcons final : public QObject
{
    Q_OBJECT

private slots:
    // Runs first: the start-up list is read once per process.
    void startList()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString list = dir.filePath(QStringLiteral("cache/start-icons.txt"));
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("cache"))));
        {
            QFile file(list);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("chat #ffff0000 16 1\n"
                       "send #ff0000ff 11 2\n"
                       // Not ours, or not readable: left out.
                       "../../secret #ffff0000 16 1\n"
                       "chat notacolour 16 1\n"
                       "chat #ffff0000 0 1\n"
                       "chat #ffff0000 100000 1\n"
                       "chat #ffff0000 16\n"
                       "nosuchicon #ffff0000 16 1\n");
        }
        Icons::prepareFromList(list);

        // Prepared icons come out at their size, pixel ratio and colour.
        const QPixmap chat = Icons::pixmap(QStringLiteral("chat"), QColor(255, 0, 0), 16, 1.0);
        QCOMPARE(chat.size(), QSize(16, 16));
        QCOMPARE(chat.devicePixelRatio(), 1.0);
        Pixels p = countPixels(chat, QColor(255, 0, 0));
        QVERIFY(p.visible > 10);
        QCOMPARE(p.other, 0);

        const QPixmap send = Icons::pixmap(QStringLiteral("send"), QColor(0, 0, 255), 11, 2.0);
        QCOMPARE(send.size(), QSize(22, 22));
        QCOMPARE(send.devicePixelRatio(), 2.0);
        p = countPixels(send, QColor(0, 0, 255));
        QVERIFY(p.visible > 10);
        QCOMPARE(p.other, 0);

        // One not on the list is rendered where it is asked for.
        const QPixmap search = Icons::pixmap(QStringLiteral("search"), QColor(0, 128, 0), 16, 1.0);
        p = countPixels(search, QColor(0, 128, 0));
        QVERIFY(p.visible > 10);
        QCOMPARE(p.other, 0);
        QVERIFY(Icons::pixmap(QStringLiteral("nosuchicon"), QColor(255, 0, 0), 16, 1.0).isNull());

        // The next start's list is what was drawn, in that order (an icon
        // drawn twice is noted once; an unknown one is noted, as it was
        // asked for, and simply renders as nothing again).
        Icons::pixmap(QStringLiteral("chat"), QColor(255, 0, 0), 16, 1.0);
        Icons::rememberForNextStart(list);
        QCOMPARE(readAll(list), QByteArray("chat #ffff0000 16 1\n"
                                           "send #ff0000ff 11 2\n"
                                           "search #ff008000 16 1\n"
                                           "nosuchicon #ffff0000 16 1\n"));

        // Only the start is noted: later icons do not change the list.
        Icons::pixmap(QStringLiteral("add"), QColor(255, 0, 0), 16, 1.0);
        Icons::rememberForNextStart(list);
        QCOMPARE(readAll(list).count('\n'), 4);
    }

    // The logo keeps its own colours; a tint applies to line icons only.
    void ownColours()
    {
        const QPixmap logo = Icons::pixmap(QStringLiteral("parvello"), QColor(), 48, 1.0);
        QCOMPARE(logo.size(), QSize(48, 48));
        const QImage image = logo.toImage();
        bool white = false, green = false;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.alpha() < 250)
                    continue;
                white = white || (c.red() > 230 && c.green() > 230 && c.blue() > 230);
                green = green || (c.green() > c.red() + 40);
            }
        QVERIFY(white);
        QVERIFY(green);
        QVERIFY(!Icons::get(QStringLiteral("parvello"), QColor()).isNull());
    }
};

QTEST_MAIN(TestIcons)
#include "tst_icons.moc"
