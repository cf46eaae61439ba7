// The chat's message list on its own, offscreen: a message whose content
// changes height after it was laid out (an image arriving from the network)
// is measured again, and the messages below it move down; a growing reply
// redraws the scroll bar sparingly but leaves it right, and paints only its
// new lines; a new width keeps the heights measured at the last one; a
// focused message selects and copies with the keyboard.
#include "controllers/translationcontroller.h"
#include "markdown/inlines/imageloader.h"
#include "markdown/view/markdownwidget.h"
#include "models/chatmessagemodel.h"
#include "screens/home/chatselectionstate.h"
#include "screens/home/homepagestate.h"
#include "screens/home/homepageui.h"
#include "screens/home/messageitem.h"
#include "screens/home/messagelistview.h"
#include "testsupport.h"
#include "utils/dependencycontainer.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QElapsedTimer>
#include <QPaintEvent>
#include <QScreen>
#include <QScrollBar>
#include <QToolButton>
#include <QImage>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <functional>

namespace {

class QuietUi final : public HomePageUi
{
public:
    bool isAttached() const override { return true; }
    void showErrorSnackBar(const QString &) override {}
    void showSnackBar(const QString &, int) override {}
    void maximizeWindow() override {}
    void centerWindow() override {}
    void openUrl(const QUrl &) override {}
    void openSettings(int) override {}
    void copyToClipboard(const QString &) override {}
    QCoro::Task<std::optional<NewFolderAnswer>> askNewFolder(NewFolderRequest) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> askRename(QString) override { co_return std::nullopt; }
    QCoro::Task<bool> confirmDelete() override { co_return false; }
    QCoro::Task<bool> confirmClearAll() override { co_return false; }
    QCoro::Task<> pickFolder(FolderPickerRequest, std::function<QCoro::Task<bool>(Note)>) override { co_return; }
};

QByteArray pngOf(QSize size)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    image.save(&buffer, "PNG");
    return png;
}

// `count` messages, the user's and the assistant's in turn, each with the
// text `content` gives for its row.
QList<ChatMessage> alternating(int count, const std::function<QString(int)> &content)
{
    QList<ChatMessage> messages;
    for (int i = 0; i < count; ++i)
        messages.append(ChatMessage{.role = i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                                    .content = content(i)});
    return messages;
}

// A chat's list on screen, laid out once.
struct ShownList
{
    QuietUi ui;
    HomePageState state{&ui};
    ChatMessageModel model;
    MessageListView list{state.selection()};

    bool show(const QList<ChatMessage> &messages, QSize size)
    {
        model.reset(messages);
        list.resize(size);
        list.show();
        if (!QTest::qWaitForWindowExposed(&list))
            return false;
        list.setModel(&model);
        list.layoutNow();
        return true;
    }
};

} // namespace

class TestMessageList : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        ParvelloTest::isolate();
        _translations.initTranslations();
        DependencyContainer::put(&_translations);
    }

    void imageArrivalRemeasuresItsMessage()
    {
        // The server holds the picture back until the list has laid out
        // the message without it.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QList<QTcpSocket *> waiting;
        connect(&server, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket *socket = server.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
                    if (socket->readAll().contains("GET /picture.png"))
                        waiting << socket;
                });
        });
        const QString url = QStringLiteral("http://127.0.0.1:%1/picture.png").arg(server.serverPort());
        Markdown::ImageLoader::instance()->clear();

        QuietUi ui;
        HomePageState state(&ui);
        ChatMessageModel model;
        model.reset({
            ChatMessage{.role = QStringLiteral("user"), .content = QStringLiteral("Show me a picture.")},
            ChatMessage{.role = QStringLiteral("assistant"),
                        .content = QStringLiteral("Here it is:\n\n![picture](%1)\n\nDone.").arg(url)},
            ChatMessage{.role = QStringLiteral("user"), .content = QStringLiteral("Thanks.")},
        });
        MessageListView list(state.selection());
        list.resize(700, 900);
        list.show();
        list.setModel(&model);
        list.layoutNow();
        QTRY_COMPARE(waiting.size(), 1);
        MessageItem *withImage = list.itemForRow(1);
        MessageItem *below = list.itemForRow(2);
        QVERIFY(withImage && below);
        const int heightBefore = withImage->height();
        const int belowBefore = below->y();
        QCOMPARE(below->y(), withImage->geometry().bottom() + 1);

        const QByteArray png = pngOf(QSize(160, 200));
        QTcpSocket *socket = waiting.takeFirst();
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + QByteArray::number(png.size())
                      + "\r\nConnection: close\r\n\r\n" + png);
        socket->disconnectFromHost();

        // The picture replaces its small fall-back: the message grows by
        // about its height, and the next message starts right under it.
        QTRY_VERIFY(withImage->height() >= heightBefore + 150);
        QVERIFY(withImage->height() <= heightBefore + 200);
        QCOMPARE(list.itemForRow(1), withImage);
        QTRY_COMPARE(list.itemForRow(2)->y(), withImage->geometry().bottom() + 1);
        QVERIFY(list.itemForRow(2)->y() > belowBefore);
        // The item's own size agrees with what it measures for its width.
        QCOMPARE(withImage->height(), withImage->heightForWidth(withImage->width()));
        Markdown::ImageLoader::instance()->clear();
    }

    void growingReplyRedrawsScrollBarSparingly()
    {
        ShownList shown;
        QVERIFY(shown.show(alternating(6, [](int i) { return QStringLiteral("message %1").arg(i); }), {600, 400}));
        ChatMessageModel &model = shown.model;
        MessageListView &list = shown.list;
        QScrollBar *bar = list.verticalScrollBar();
        // What each paint of the bar showed.
        struct Painted : QObject
        {
            QScrollBar *bar;
            QList<QPair<int, int>> shown;
            explicit Painted(QScrollBar *b) : bar(b) {}
            bool eventFilter(QObject *, QEvent *event) override
            {
                if (event->type() == QEvent::Paint)
                    shown.append({bar->value(), bar->maximum()});
                return false;
            }
        } painted(bar);
        bar->installEventFilter(&painted);

        // A reply grows by a few lines per frame: the range grows and the
        // view follows its end with every layout.
        const int row = model.size() - 1;
        QElapsedTimer burst;
        burst.start();
        for (int frame = 0; frame < 12; ++frame) {
            model.appendContent(row, QStringLiteral("\n\nmore text for frame %1").arg(frame).repeated(2), std::nullopt);
            list.layoutNow();
            QCoreApplication::processEvents();
            QCOMPARE(bar->value(), bar->maximum());
        }
        QVERIFY(bar->maximum() > 0);
        // Not once per layout: at most every 200 ms while it grows...
        const qint64 allowed = 2 + burst.elapsed() / 200;
        QVERIFY2(painted.shown.size() <= allowed,
                 qPrintable(QStringLiteral("%1 paints in %2 ms").arg(painted.shown.size()).arg(burst.elapsed())));
        // ... but the handle does end where the view is.
        QTRY_VERIFY(!painted.shown.isEmpty() && painted.shown.last() == qMakePair(bar->value(), bar->maximum()));
        // Scrolling by the user is drawn at once.
        painted.shown.clear();
        bar->setValue(0);
        QCoreApplication::processEvents();
        QCOMPARE(painted.shown.size(), 1);
        QCOMPARE(painted.shown.last().first, 0);
        QVERIFY(list.jumpButton()->isVisible());
    }

    // Replies far shorter than their characters suggest (wide tables are
    // rows of thousands of characters). Once measured, a row keeps its
    // height at a new width until measured again, rather than falling back
    // to an estimate from its characters: the chat's length stays what it
    // was, so the scroll bar neither jumps nor, when the rows fit the view
    // at one width, shows and hides with every layout.
    void newWidthKeepsMeasuredHeights()
    {
        QString table = QStringLiteral("|") + QStringLiteral(" a |").repeated(300) + u'\n' + QStringLiteral("|")
            + QStringLiteral("-|").repeated(300) + u'\n' + QStringLiteral("|") + QStringLiteral(" b |").repeated(300);
        ShownList shown;
        QVERIFY(shown.show(alternating(16, [&](int i) { return i % 2 ? table : QStringLiteral("Another one."); }),
                           {700, 400}));
        MessageListView &list = shown.list;
        // Every row seen once, from the end up to the top.
        QScrollBar *bar = list.verticalScrollBar();
        for (int step = 0; step < 100 && bar->value() > 0; ++step) {
            bar->setValue(bar->value() - 150);
            list.layoutNow();
        }
        QCOMPARE(bar->value(), 0);
        const int length = bar->maximum() + bar->pageStep();
        // One table row measured, for scale: far shorter than estimated.
        QVERIFY(list.itemForRow(1) && list.itemForRow(1)->height() < 200);

        for (int width : {690, 700, 640}) {
            list.resize(width, 400);
            list.layoutNow();
            const int now = bar->maximum() + bar->pageStep();
            QVERIFY2(std::abs(now - length) < length / 20,
                     qPrintable(QStringLiteral("%1 px long at 700 px wide, %2 at %3").arg(length).arg(now).arg(width)));
        }
    }

    // A message reached with the keyboard: Ctrl+A selects its text and
    // Ctrl+C copies what is selected, without the mouse.
    void focusedMessageSelectsAndCopiesWithKeys()
    {
        ShownList shown;
        const auto content = [](int i) { return i ? QStringLiteral("1. first\n2. **second**") : QStringLiteral("Hi"); };
        QVERIFY(shown.show(alternating(2, content), {600, 400}));
        MessageItem *reply = shown.list.itemForRow(1);
        QVERIFY(reply);
        reply->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(reply->hasFocus());
        QTest::keyClick(reply, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(reply->body()->selectedText(), QStringLiteral("first\nsecond"));
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(reply, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("first\nsecond"));
    }

    // The smaller line with the cause under a failed reply: only under that
    // reply, part of its height, and gone when the item shows another message.
    void errorCauseLineBelongsToItsReply()
    {
        QuietUi ui;
        HomePageState state(&ui);
        ChatMessageModel model;
        const QString cause = QStringLiteral("Incorrect API key provided");
        const ChatMessage failed{.role = QStringLiteral("assistant"),
                                 .content = QStringLiteral("Something went wrong."),
                                 .error = true,
                                 .errorCause = cause};
        model.reset({ChatMessage{.role = QStringLiteral("user"), .content = QStringLiteral("Hello?")}, failed,
                     ChatMessage{.role = QStringLiteral("user"), .content = QStringLiteral("Again.")}});
        MessageListView list(state.selection());
        list.resize(700, 900);
        list.show();
        list.setModel(&model);
        list.layoutNow();
        MessageItem *reply = list.itemForRow(1);
        QVERIFY(reply);
        QCOMPARE(reply->causeText(), cause);
        QCOMPARE(list.itemForRow(0)->causeText(), QString());
        QCOMPARE(list.itemForRow(2)->causeText(), QString());
        QCOMPARE(reply->height(), reply->heightForWidth(reply->width()));
        QCOMPARE(list.itemForRow(2)->y(), reply->geometry().bottom() + 1);
        const int withCause = reply->height();

        // The same text, now not an error: no cause line, and a line shorter.
        ChatMessage fine = failed;
        fine.error = false;
        fine.errorCause.clear();
        model.replace(1, fine);
        list.layoutNow();
        MessageItem *shown = list.itemForRow(1);
        QVERIFY(shown);
        QCOMPARE(shown->causeText(), QString());
        QTRY_VERIFY(shown->height() <= withCause - QFontMetrics(shown->font()).height() / 2);
        QTRY_COMPARE(list.itemForRow(2)->y(), shown->geometry().bottom() + 1);
    }

    // While a reply grows, the messages above it and the lines it already
    // had are moved on screen rather than drawn again: only the reply's
    // last lines are painted. What is on screen stays what drawing the list
    // afresh gives.
    void growingReplyPaintsOnlyItsNewLines()
    {
        const QString words = QStringLiteral("streaming words that wrap over the width of the list ");
        QList<ChatMessage> messages
            = alternating(5, [&](int i) { return QStringLiteral("message %1 ").arg(i) + words.repeated(3); });
        messages.append(ChatMessage{.role = QStringLiteral("assistant"), .content = words.repeated(10)});
        ShownList shown;
        QVERIFY(shown.show(messages, {600, 400}));
        ChatMessageModel &model = shown.model;
        MessageListView &list = shown.list;
        QCoreApplication::processEvents();

        struct PaintLog : QObject
        {
            QList<QPair<QWidget *, QRect>> painted;
            bool eventFilter(QObject *watched, QEvent *event) override
            {
                if (event->type() == QEvent::Paint)
                    painted.append({qobject_cast<QWidget *>(watched), static_cast<QPaintEvent *>(event)->rect()});
                return false;
            }
        } log;
        qApp->installEventFilter(&log);
        const int row = model.size() - 1;
        const int line = QFontMetrics(list.font()).lineSpacing();
        for (int frame = 0; frame < 12; ++frame) {
            MarkdownWidget *body = list.itemForRow(row)->findChild<MarkdownWidget *>();
            QVERIFY(body);
            const int before = body->height();
            log.painted.clear();
            // Text going on in the same paragraph, now and then a new one.
            model.appendContent(row, (frame % 4 == 3 ? QStringLiteral("\n\n") : QString()) + words, std::nullopt);
            list.layoutNow();
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            QCOMPARE(list.verticalScrollBar()->value(), list.verticalScrollBar()->maximum());
            bool bodyPainted = false;
            for (const auto &[widget, rect] : std::as_const(log.painted)) {
                auto *view = qobject_cast<MarkdownWidget *>(widget);
                if (!view)
                    continue;
                QVERIFY2(view == body, qPrintable(QStringLiteral("frame %1: another message was drawn again").arg(frame)));
                bodyPainted = true;
                // From the last line it had (which the new text may wrap
                // differently) down; a few pixels of leading aside.
                QVERIFY2(rect.top() >= before - 3 * line,
                         qPrintable(QStringLiteral("frame %1: painted from %2 of a text %3 high")
                                        .arg(frame)
                                        .arg(rect.top())
                                        .arg(before)));
            }
            QVERIFY2(bodyPainted, qPrintable(QStringLiteral("frame %1: the new text was not drawn").arg(frame)));
            const QRect area = list.viewport()->geometry();
            const QImage onScreen = list.screen()->grabWindow(list.winId()).toImage().copy(area).convertToFormat(QImage::Format_RGB32);
            const QImage afresh = list.grab(area).toImage().convertToFormat(QImage::Format_RGB32);
            QVERIFY2(onScreen == afresh, qPrintable(QStringLiteral("frame %1: the screen differs from the list drawn afresh").arg(frame)));
        }
        qApp->removeEventFilter(&log);
    }

private:
    TranslationController _translations;
};

QTEST_MAIN(TestMessageList)
#include "tst_messagelist.moc"
