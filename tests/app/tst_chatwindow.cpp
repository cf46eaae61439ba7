// End to end on the real window offscreen: a custom OpenAI-compatible model
// served by a local test server, a prompt typed and sent with Enter, the
// reply streamed into the panel piece by piece, the chat renamed after the
// prompt, the transcript in the notebook file; then a reply stopped.
#include "app/myapp.h"
#include "app/startup.h"
#include "components/snackbar.h"
#include "markdown/view/markdownwidget.h"
#include "models/aimodel.h"
#include "scriptedhttpserver.h"
#include "screens/home/chatpanel.h"
#include "screens/home/homepage.h"
#include "screens/home/homedialogs.h"
#include "screens/home/homepagestate.h"
#include "screens/home/loadingscreen.h"
#include "screens/home/messageitem.h"
#include "screens/home/messagelistview.h"
#include "screens/home/notespanel.h"
#include "models/note.h"
#include "services/chatprocess.h"
#include "services/databaseservice.h"
#include "testsupport.h"
#include "utils/appsetting.h"
#include "utils/dependencycontainer.h"
#include "utils/encryptionutil.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QGuiApplication>
#include <QTimer>
#include "utils/apptranslations.h"
#include <QAbstractItemModelTester>
#include <QAbstractItemView>
#include <QPainter>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeView>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <QScreen>
#include <QTextDocument>
#include <QWindow>
#include <QToolButton>

using ParvelloTest::ScriptedHttpServer;
using ParvelloTest::ScriptedResponse;

namespace {

QByteArray chunk(const QByteArray &text)
{
    return R"(data: {"choices":[{"index":0,"delta":{"content":")" + text + R"("}}]})" + QByteArray("\n\n");
}

// With PARVELLO_SCREENSHOT_DIR set, saves what the screen shows at a step
// (for looking at the window; nothing is asserted on the pictures).
void saveShot(QWidget *window, const QString &name, QWidget *popup = nullptr)
{
    const QString dir = qEnvironmentVariable("PARVELLO_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QTest::qWait(120);
    QImage image = window->grab().toImage();
    if (popup) {
        // Pop-ups are windows of their own: paint them where they are.
        QPainter painter(&image);
        painter.drawPixmap(window->mapFromGlobal(popup->mapToGlobal(QPoint(0, 0))), popup->grab());
    }
    image.save(dir + u'/' + name + QStringLiteral(".png"));
}

// Adds a chat (folder 0) or a folder (1) to the default notebook.
QString add(const QString &title, const QString &parent, int folder, const QDateTime &when)
{
    return DatabaseService::instance().insertNote(
        QStringLiteral("Default"), Note(Note::Fields{.title = title, .parentId = parent, .isFolder = folder,
                                                     .createdAt = when, .updatedAt = when}));
}

QStringList shownContents(ChatPanel *panel)
{
    QStringList out;
    for (MessageItem *item : panel->messageList()->visibleItems())
        out.append(item->content());
    return out;
}

} // namespace

class TestChatWindow final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup() { DependencyContainer::clear(); }
    void promptStreamsIntoThePanel();
    void longChatBuildsOnlyVisibleItems();
    void streamingFollowsTheNewestText();
    void treeAndSearchInput();
    void treeKeyboardAndShortcuts();
    void searchResultsAndKeys();
    void searchInALargeTree();
    void unsavedChatIsMarkedAndQuitAsks();
    void unreadableChatSaysSo();
    void longPasteGoesInSlicesAndStaysInItsRow();

private:
    QTemporaryDir _dir;
};

void TestChatWindow::initTestCase()
{
    ParvelloTest::isolate();
    DatabaseService::instance().setDatabasesDirectory(_dir.path());
}

void TestChatWindow::promptStreamsIntoThePanel()
{
    ParvelloTest::resetPreferences();
    ParvelloTest::pointRemoteEndpointsAt();
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    server.setPieceInterval(150);
    server.setResponse(ScriptedResponse::stream({chunk("The "), chunk("capital "), chunk("is "), chunk("Paris."),
                                                 "data: [DONE]\n\n"}));
    // A custom model, stored the way the catalogue stores it, and chosen.
    const AIModel local(QStringLiteral("local-e2e"), QStringLiteral("Local E2E"), QStringLiteral("m"),
                        server.baseUrl() + QStringLiteral("/v1"), QStringLiteral("me"), QStringLiteral("sk-e2e"), 0.3,
                        256, ModelType::openai);
    AppSetting::setUserStringConfig(QStringLiteral("keyCustomModels"),
                                    EncryptionUtil::encryptAES(QString::fromUtf8(AIModel::listToJsonText({local}))));
    AppSetting::setUserStringConfig(QStringLiteral("modelId"), QStringLiteral("local-e2e"));

    AppRuntime runtime = startApplication(nullptr);
    runtime.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(runtime.window.get()));
    auto *home = qobject_cast<HomePage *>(runtime.window->homePage());
    HomePageState *state = home->state();
    QTRY_VERIFY_WITH_TIMEOUT(state->offersContinueWithoutDownload(), 10000);
    state->continueWithoutDownload();
    QTRY_VERIFY(!state->isLoading());
    ChatPanel *panel = home->chatPanel();

    // A new chat from the tree panel's button.
    state->tree()->_createNewNote();
    const QString noteId = *state->selection()->selectedNote()->id();
    QTRY_COMPARE(panel->emptyText(), QStringLiteral("No messages in this chat yet"));
    QCOMPARE(panel->modelSelector()->currentData().toString(), QStringLiteral("local-e2e"));

    // Type and press Enter.
    panel->messageField()->setFocus();
    QTest::keyClicks(panel->messageField(), QStringLiteral("What is the capital of France?"));
    QTest::keyClick(panel->messageField(), Qt::Key_Return);
    QTRY_VERIFY(panel->messageField()->toPlainText().isEmpty());

    // Pieces arrive one by one: some intermediate text is on screen.
    QTRY_VERIFY(shownContents(panel).size() == 2 && shownContents(panel).at(1).startsWith(QStringLiteral("The "))
                && shownContents(panel).at(1) != QStringLiteral("The capital is Paris."));
    QVERIFY(panel->messageList()->visibleItems().at(1)->showsTyping());
    QVERIFY(!panel->clearButton()->isEnabled());
    saveShot(runtime.window.get(), QStringLiteral("streaming"));
    QTRY_COMPARE(shownContents(panel).value(1), QStringLiteral("The capital is Paris."));
    QTRY_VERIFY(!panel->messageList()->visibleItems().at(1)->showsTyping());
    QCOMPARE(panel->messageList()->visibleItems().at(0)->label(), QStringLiteral("You"));
    QCOMPARE(panel->messageList()->visibleItems().at(1)->label(), QStringLiteral("Local E2E"));

    // Named after the prompt, in the panel and in the tree; stored in the file.
    QTRY_COMPARE(panel->titleText(), QStringLiteral("What is the capital of France?"));
    QVERIFY(panel->timeText().startsWith(QStringLiteral("Today ")));
    QCOMPARE(DatabaseService::instance().getNote(QStringLiteral("Default"), noteId).title(),
             QStringLiteral("What is the capital of France?"));
    const auto row = DatabaseService::instance().getConversation(QStringLiteral("Default"), noteId);
    QVERIFY(row);
    const QJsonArray stored = QJsonDocument::fromJson(row->value(QStringLiteral("messages")).toString().toUtf8()).array();
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored.at(1).toObject().value(QStringLiteral("content")).toString(), QStringLiteral("The capital is Paris."));
    QCOMPARE(server.lastRequest().header("authorization"), QByteArray("Bearer sk-e2e"));

    // Hovering shows the actions; copy puts the text on the clipboard.
    MessageItem *reply = panel->messageList()->visibleItems().at(1);
    state->selection()->setHoveredMessageIndex(1);
    QTRY_VERIFY(reply->showsActions());
    saveShot(runtime.window.get(), QStringLiteral("hover"));
    panel->modelSelector()->showPopup();
    saveShot(runtime.window.get(), QStringLiteral("selector"), panel->modelSelector()->view()->window());
    panel->modelSelector()->hidePopup();

    // A second prompt that never finishes is stopped with the stop button.
    ScriptedResponse hanging = ScriptedResponse::stream({chunk("Let me think")});
    hanging.ending = ScriptedResponse::Ending::Hang;
    server.setResponse(hanging);
    QTest::keyClicks(panel->messageField(), QStringLiteral("And Germany?"));
    QTest::keyClick(panel->messageField(), Qt::Key_Return);
    QTRY_COMPARE(shownContents(panel).value(3), QStringLiteral("Let me think"));
    QVERIFY(!panel->messageList()->visibleItems().at(1)->showsActions()); // no actions while streaming
    // Enter while busy sends nothing and keeps the text.
    QTest::keyClicks(panel->messageField(), QStringLiteral("wait"));
    QTest::keyClick(panel->messageField(), Qt::Key_Return);
    QCOMPARE(panel->messageField()->toPlainText(), QStringLiteral("wait"));
    QTest::mouseClick(panel->sendButton(), Qt::LeftButton);
    ChatProcess *process = state->selection()->chatProcess(noteId);
    QTRY_VERIFY(!process->isProcessing());
    QTRY_COMPARE(shownContents(panel).size(), 2);
    QCOMPARE(DatabaseService::instance().getNote(QStringLiteral("Default"), noteId).title(),
             QStringLiteral("What is the capital of France?"));
    QTRY_COMPARE(server.openConnections(), 0);
}

void TestChatWindow::longChatBuildsOnlyVisibleItems()
{
    ParvelloTest::resetPreferences();
    ParvelloTest::pointRemoteEndpointsAt();
    auto &db = DatabaseService::instance();
    db.initialize();
    const QDateTime now = QDateTime::currentDateTime();
    const QString id = db.insertNote(QStringLiteral("Default"), Note(Note::Fields{.title = QStringLiteral("long chat"),
                                                                                 .createdAt = now.addSecs(3600),
                                                                                 .updatedAt = now.addSecs(3600)}));
    QJsonArray transcript;
    for (int i = 0; i < 500; ++i)
        transcript.append(QJsonObject{{QStringLiteral("role"), i % 2 ? QStringLiteral("assistant") : QStringLiteral("user")},
                                      {QStringLiteral("content"), QStringLiteral("message %1\nwith a second line").arg(i)}});
    db.saveConversation(QStringLiteral("Default"), id, QStringLiteral("m"), QString::fromUtf8(QJsonDocument(transcript).toJson()));
    AppSetting::setUserStringConfig(QStringLiteral("last_note_id_Default"), id);

    AppRuntime runtime = startApplication(nullptr);
    runtime.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(runtime.window.get()));
    auto *home = qobject_cast<HomePage *>(runtime.window->homePage());
    home->state()->continueWithoutDownload();
    QTRY_VERIFY_WITH_TIMEOUT(!home->state()->isLoading(), 10000);
    QTRY_COMPARE(home->state()->selection()->selectedNote()->id(), std::optional<QString>(id));
    ChatPanel *panel = home->chatPanel();
    QTRY_VERIFY(!panel->messageList()->visibleItems().isEmpty());
    QVERIFY2(panel->messageList()->builtItemCount() < 40,
             qPrintable(QString::number(panel->messageList()->builtItemCount())));
    // It opens at its end, and the scroll bar says so.
    MessageListView *list = panel->messageList();
    QTRY_COMPARE(list->visibleItems().last()->content(), QStringLiteral("message 499\nwith a second line"));
    QCOMPARE(list->verticalScrollBar()->value(), list->verticalScrollBar()->maximum());
    QVERIFY(list->verticalScrollBar()->maximum() > 0);
    const QRect last = list->visibleItems().last()->geometry();
    QCOMPARE(last.bottom(), list->viewport()->height() - 1);
    saveShot(runtime.window.get(), QStringLiteral("long-chat-opened"));

    // At its widest the tree panel keeps its right edge: panel, divider and
    // a 600-wide chat area fit the window side by side.
    home->state()->layout()->dragDivider(2000);
    QTRY_COMPARE(home->notesPanel()->width(), static_cast<int>(home->state()->layout()->leftPanelWidth()));
    QTRY_COMPARE(home->divider()->geometry().left(), home->notesPanel()->geometry().right() + 1);
    QCOMPARE(panel->geometry().left(), home->divider()->geometry().right() + 1);
    QCOMPARE(panel->geometry().right(), home->width() - 1);
    QVERIFY(panel->width() >= 600);
    // An error snack bar sits at the bottom centre of the chat area, clear of the divider.
    home->showErrorSnackBar(QStringLiteral("Something failed"));
    auto *bar = runtime.window->findChild<SnackBar *>();
    QVERIFY(bar);
    const QRect chatArea(panel->mapTo(runtime.window.get(), QPoint(0, 0)), panel->size());
    QVERIFY(bar->geometry().left() > chatArea.left());
    QVERIFY(qAbs(bar->geometry().center().x() - chatArea.center().x()) <= 1);
    QVERIFY(bar->geometry().bottom() < chatArea.bottom());
}

void TestChatWindow::streamingFollowsTheNewestText()
{
    ParvelloTest::resetPreferences();
    ParvelloTest::pointRemoteEndpointsAt();
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    server.setPieceInterval(15);
    QList<QByteArray> pieces;
    for (int i = 0; i < 60; ++i)
        pieces.append(chunk(QByteArray("line ") + QByteArray::number(i) + "\\n"));
    pieces.append("data: [DONE]\n\n");
    server.setResponse(ScriptedResponse::stream(pieces));
    const AIModel local(QStringLiteral("local-follow"), QStringLiteral("Local"), QStringLiteral("m"),
                        server.baseUrl() + QStringLiteral("/v1"), QStringLiteral("me"), QStringLiteral("sk-x"), 0.3, 256,
                        ModelType::openai);
    AppSetting::setUserStringConfig(QStringLiteral("keyCustomModels"),
                                    EncryptionUtil::encryptAES(QString::fromUtf8(AIModel::listToJsonText({local}))));
    AppSetting::setUserStringConfig(QStringLiteral("modelId"), QStringLiteral("local-follow"));
    auto &db = DatabaseService::instance();
    db.initialize();
    const QDateTime later = QDateTime::currentDateTime().addSecs(9000);
    const QString id = db.insertNote(QStringLiteral("Default"), Note(Note::Fields{.title = QStringLiteral("follow"),
                                                                                 .createdAt = later, .updatedAt = later}));
    QJsonArray transcript;
    for (int i = 0; i < 30; ++i)
        transcript.append(QJsonObject{{QStringLiteral("role"), i % 2 ? QStringLiteral("assistant") : QStringLiteral("user")},
                                      {QStringLiteral("content"), QStringLiteral("earlier %1").arg(i)}});
    db.saveConversation(QStringLiteral("Default"), id, QStringLiteral("local-follow"),
                        QString::fromUtf8(QJsonDocument(transcript).toJson()));
    AppSetting::setUserStringConfig(QStringLiteral("last_note_id_Default"), id);

    AppRuntime runtime = startApplication(nullptr);
    runtime.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(runtime.window.get()));
    auto *home = qobject_cast<HomePage *>(runtime.window->homePage());
    HomePageState *state = home->state();
    state->continueWithoutDownload();
    QTRY_VERIFY_WITH_TIMEOUT(!state->isLoading(), 10000);
    QTRY_COMPARE(state->selection()->selectedNote()->id(), std::optional<QString>(id));
    ChatPanel *panel = home->chatPanel();
    MessageListView *list = panel->messageList();
    QTRY_VERIFY(!list->visibleItems().isEmpty());

    QTest::keyClicks(panel->messageField(), QStringLiteral("count"));
    QTest::keyClick(panel->messageField(), Qt::Key_Return);
    ChatProcess *process = state->selection()->chatProcess(id);
    QTRY_VERIFY(process->messages().size() == 32 && process->messages().last().content.size() > 60);
    // While it streams, the newest line is inside the visible area.
    for (int round = 0; round < 5 && process->isProcessing(); ++round) {
        QTest::qWait(40);
        list->layoutNow();
        MessageItem *newest = list->itemForRow(31);
        QVERIFY(newest);
        QVERIFY(newest->geometry().bottom() <= list->viewport()->height());
        QVERIFY(newest->geometry().bottom() >= list->viewport()->height() - 8);
        // The item is as tall as its text (a stale measure showed one line).
        QCOMPARE(newest->height(), newest->heightForWidth(list->viewport()->width()));
        QVERIFY(newest->body()->height() >= newest->body()->heightForWidth(newest->body()->width()));
        QVERIFY(newest->body()->height() > 3 * newest->fontMetrics().height());
    }
    saveShot(runtime.window.get(), QStringLiteral("streaming-follows"));
    QVERIFY(!list->jumpButton()->isVisible());

    // Scrolled up, the view stays where the user put it and offers the jump.
    list->verticalScrollBar()->setValue(0);
    QTRY_VERIFY(list->jumpButton()->isVisible());
    QTest::qWait(60);
    list->layoutNow();
    QCOMPARE(list->verticalScrollBar()->value(), 0);
    saveShot(runtime.window.get(), QStringLiteral("jump-to-newest"));
    QTest::mouseClick(list->jumpButton(), Qt::LeftButton);
    QCOMPARE(list->verticalScrollBar()->value(), list->verticalScrollBar()->maximum());
    QVERIFY(!list->jumpButton()->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!process->isProcessing(), 10000);
    list->layoutNow();
    // The finished reply is shown whole: its item is as tall as its text.
    MessageItem *reply = list->itemForRow(31);
    QVERIFY(reply);
    QCOMPARE(reply->content().count(u'\n'), 60);
    QCOMPARE(reply->height(), reply->heightForWidth(list->viewport()->width()));
    QVERIFY2(reply->body()->height() >= reply->body()->heightForWidth(reply->body()->width()),
             qPrintable(QStringLiteral("%1 %2 %3 %4").arg(reply->body()->height()).arg(reply->body()->heightForWidth(reply->body()->width())).arg(reply->body()->width()).arg(reply->height())));

    // While the reply grew, the screen was kept up to date in parts: the
    // list moved what was drawn and repainted only new strips and the grown
    // block. What is on screen must be what the list looks like drawn whole,
    // after following the stream and after wheel steps up and down.
    const auto area = [&] { return QRect(list->viewport()->mapTo(runtime.window.get(), QPoint(0, 0)), list->viewport()->size()); };
    const auto onScreen = [&] {
        QWindow *window = runtime.window->windowHandle();
        const QRect r = area();
        return window->screen()->grabWindow(window->winId(), r.x(), r.y(), r.width(), r.height()).toImage()
            .convertToFormat(QImage::Format_RGB32);
    };
    // The window renders itself anew for grab(), the jump button included.
    const auto drawnWhole = [&] { return runtime.window->grab(area()).toImage().convertToFormat(QImage::Format_RGB32); };
    // The state is final once the last layout is done; the screen follows
    // with the next repaint.
    QTRY_VERIFY(!list->itemForRow(31)->showsTyping());
    list->layoutNow();
    const QImage followed = drawnWhole();
    QTRY_COMPARE(onScreen(), followed);
    // The scroll bar's handle, drawn less often than the text while the
    // reply grows, ends where it belongs too.
    QScrollBar *scrollBar = list->verticalScrollBar();
    const QRect barArea(scrollBar->mapTo(runtime.window.get(), QPoint(0, 0)), scrollBar->size());
    QVERIFY(scrollBar->isVisible());
    const auto barOnScreen = [&] {
        QWindow *window = runtime.window->windowHandle();
        return window->screen()->grabWindow(window->winId(), barArea.x(), barArea.y(), barArea.width(), barArea.height())
            .toImage().convertToFormat(QImage::Format_RGB32);
    };
    const QImage barWhole = runtime.window->grab(barArea).toImage().convertToFormat(QImage::Format_RGB32);
    QTRY_COMPARE(barOnScreen(), barWhole);
    for (const int delta : {120, 120, 120, -120}) {
        const QPointF at(list->viewport()->width() / 2.0, list->viewport()->height() / 2.0);
        QWheelEvent wheel(at, list->viewport()->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        const int before = list->verticalScrollBar()->value();
        QCoreApplication::sendEvent(list->viewport(), &wheel);
        QVERIFY(list->verticalScrollBar()->value() != before);
        list->layoutNow();
        const QImage scrolled = drawnWhole();
        QTRY_COMPARE(onScreen(), scrolled);
    }
}

void TestChatWindow::treeAndSearchInput()
{
    ParvelloTest::resetPreferences();
    ParvelloTest::pointRemoteEndpointsAt();
    auto &db = DatabaseService::instance();
    db.initialize();
    const QDateTime later = QDateTime::currentDateTime().addSecs(7200);
    const QString folder = db.insertNote(QStringLiteral("Default"),
                                         Note(Note::Fields{.title = QStringLiteral("Zebra folder"), .isFolder = 1,
                                                           .createdAt = later, .updatedAt = later}));
    db.insertNote(QStringLiteral("Default"), Note(Note::Fields{.title = QStringLiteral("Inside the zebra folder"),
                                                              .parentId = folder, .createdAt = later.addSecs(-10),
                                                              .updatedAt = later.addSecs(-10)}));

    AppRuntime runtime = startApplication(nullptr);
    runtime.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(runtime.window.get()));
    auto *home = qobject_cast<HomePage *>(runtime.window->homePage());
    HomePageState *state = home->state();
    state->continueWithoutDownload();
    QTRY_VERIFY_WITH_TIMEOUT(!state->isLoading(), 10000);
    NotesPanel *panel = home->notesPanel();
    QTreeView *tree = panel->treeView();
    QTRY_VERIFY(panel->model()->rowCount() > 0);

    // Double-clicking the folder row opens it; its child appears indented.
    int folderRow = -1;
    for (int row = 0; row < panel->model()->visibleRowCount(); ++row)
        if (panel->model()->noteAt(row).id() == folder)
            folderRow = row;
    QVERIFY(folderRow >= 0);
    const QRect rowRect = tree->visualRect(panel->model()->visibleRow(folderRow));
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, rowRect.center());
    QTRY_VERIFY(state->tree()->expandedFolders().contains(folder));
    QTRY_COMPARE(panel->model()->depthAt(folderRow + 1), 1);
    QCOMPARE(panel->model()->noteAt(folderRow + 1).title(), QStringLiteral("Inside the zebra folder"));

    // Enter in the search field searches; the keypad's Enter stays with the field.
    QTest::keyClicks(panel->searchField(), QStringLiteral("zebra"));
    QTest::keyClick(panel->searchField(), Qt::Key_Enter, Qt::KeypadModifier);
    QVERIFY(!state->tree()->isSearching());
    QTest::keyClick(panel->searchField(), Qt::Key_Return);
    QTRY_VERIFY(state->tree()->isSearching());
    QTRY_COMPARE(state->tree()->notes().size(), 2); // the folder (by title) and the chat (by title)
    // Results are drawn flat at depth 0; the open folder still shows its child under it.
    QTRY_COMPARE(panel->model()->visibleRowCount(), 3);
    QCOMPARE(panel->model()->depthAt(0), 0);
    QCOMPARE(panel->model()->depthAt(1), 1);
    QCOMPARE(panel->model()->depthAt(2), 0);
    QCOMPARE(panel->model()->noteAt(2).title(), QStringLiteral("Inside the zebra folder"));
}

void TestChatWindow::treeKeyboardAndShortcuts()
{
    ParvelloTest::resetPreferences();
    ParvelloTest::pointRemoteEndpointsAt();
    auto &db = DatabaseService::instance();
    db.initialize();
    const QDateTime t = QDateTime::currentDateTime().addSecs(20000);
    const QString chatA = add(QStringLiteral("Keys chat A"), QStringLiteral("0"), 0, t.addSecs(3));
    const QString folder = add(QStringLiteral("Keys folder"), QStringLiteral("0"), 1, t.addSecs(2));
    const QString inside = add(QStringLiteral("Inside keys"), folder, 0, t.addSecs(1));
    AppSetting::setUserStringConfig(QStringLiteral("last_note_id_Default"), chatA);

    AppRuntime runtime = startApplication(nullptr);
    runtime.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(runtime.window.get()));
    auto *home = qobject_cast<HomePage *>(runtime.window->homePage());
    HomePageState *state = home->state();
    // Offline start: the offer to go on with the built-in models takes the
    // keyboard, and Return accepts it.
    QApplication::setActiveWindow(runtime.window.get());
    QVERIFY(QTest::qWaitForWindowActive(runtime.window.get()));
    auto *loading = home->findChild<LoadingScreen *>();
    QVERIFY(loading);
    QTRY_VERIFY_WITH_TIMEOUT(loading->offersContinue(), 10000);
    QWidget *offer = QApplication::focusWidget();
    QVERIFY(qobject_cast<QPushButton *>(offer) && loading->isAncestorOf(offer));
    QTest::keyClick(offer, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(!state->isLoading(), 10000);
    QTRY_COMPARE(state->selection()->selectedNote()->id(), std::optional<QString>(chatA));
    // ... and the message field is ready for typing.
    QTRY_COMPARE(QApplication::focusWidget(), home->chatPanel()->messageField());
    NotesPanel *panel = home->notesPanel();
    QTreeView *tree = panel->treeView();
    NotesTreeModel *model = panel->model();
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);

    // The keyboard starts on the selected chat; Down moves to the folder.
    tree->setFocus();
    QTRY_VERIFY(tree->hasFocus());
    QCOMPARE(model->noteAt(tree->currentIndex()).id(), std::optional<QString>(chatA));
    QTest::keyClick(tree, Qt::Key_Down);
    QCOMPARE(model->noteAt(tree->currentIndex()).id(), std::optional<QString>(folder));
    saveShot(runtime.window.get(), QStringLiteral("tree-focus"));
    // Return opens and closes the folder; Right opens it and then enters it.
    QTest::keyClick(tree, Qt::Key_Return);
    QTRY_VERIFY(state->tree()->expandedFolders().contains(folder));
    QTRY_VERIFY(tree->isExpanded(model->indexOf(folder)));
    QTest::keyClick(tree, Qt::Key_Return);
    QTRY_VERIFY(!state->tree()->expandedFolders().contains(folder));
    QTest::keyClick(tree, Qt::Key_Right);
    QTRY_VERIFY(tree->isExpanded(model->indexOf(folder)));
    QTest::keyClick(tree, Qt::Key_Right);
    QCOMPARE(model->noteAt(tree->currentIndex()).id(), std::optional<QString>(inside));
    // Return on a chat opens it.
    QTest::keyClick(tree, Qt::Key_Return);
    QTRY_COMPARE(state->selection()->selectedNote()->id(), std::optional<QString>(inside));
    QTest::keyClick(tree, Qt::Key_Left);
    QCOMPARE(model->noteAt(tree->currentIndex()).id(), std::optional<QString>(folder));

    // F2 asks for the new name, Delete for the confirmation.
    QTest::keyClick(tree, Qt::Key_F2);
    QTRY_VERIFY(runtime.window->findChild<RenameDialog *>());
    runtime.window->findChild<RenameDialog *>()->reject();
    QTRY_VERIFY(!runtime.window->findChild<RenameDialog *>());
    QTest::keyClick(tree, Qt::Key_Delete);
    QTRY_VERIFY(runtime.window->findChild<ConfirmDialog *>());
    runtime.window->findChild<ConfirmDialog *>()->reject();
    QTRY_VERIFY(!runtime.window->findChild<ConfirmDialog *>());
    QCOMPARE(db.getNote(QStringLiteral("Default"), folder).title(), QStringLiteral("Keys folder"));

    // Ctrl+N makes a chat at the root (the selected chat is inside a
    // folder); the open folder stays open and the model is never reset.
    const int roots = model->rowCount();
    // Back in the main window after the dialogs.
    runtime.window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(runtime.window.get()));
    tree->setFocus();
    QTest::keyClick(tree, Qt::Key_N, Qt::ControlModifier);
    QTRY_COMPARE(model->rowCount(), roots + 1);
    QTRY_VERIFY(state->selection()->selectedNote()->title() == QStringLiteral("New Chat"));
    QVERIFY(tree->isExpanded(model->indexOf(folder)));
    QCOMPARE(resets.size(), 0);
    // Ctrl+F goes to the search field.
    QTest::keyClick(runtime.window.get(), Qt::Key_F, Qt::ControlModifier);
    QTRY_VERIFY(panel->searchField()->hasFocus());
}


void TestChatWindow::searchResultsAndKeys()
{
    ParvelloTest::resetPreferences();
    ParvelloTest::pointRemoteEndpointsAt();
    auto &db = DatabaseService::instance();
    db.initialize();
    const QDateTime later = QDateTime::currentDateTime().addSecs(9000);
    const QString safari = db.insertNote(QStringLiteral("Default"),
                                         Note(Note::Fields{.title = QStringLiteral("Safari"), .createdAt = later,
                                                           .updatedAt = later}));
    db.saveConversation(QStringLiteral("Default"), safari, QStringLiteral("m"),
                        QStringLiteral(R"([{"role":"user","content":"What did we see?"},)"
                                       R"({"role":"assistant","content":"An okapi near the river, at noon."}])"));
    // Another chat to be on when the search starts (the test may run alone).
    db.insertNote(QStringLiteral("Default"), Note(Note::Fields{.title = QStringLiteral("Elsewhere"),
                                                               .createdAt = later.addSecs(-1),
                                                               .updatedAt = later.addSecs(-1)}));

    AppRuntime runtime = startApplication(nullptr);
    runtime.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(runtime.window.get()));
    auto *home = qobject_cast<HomePage *>(runtime.window->homePage());
    HomePageState *state = home->state();
    state->continueWithoutDownload();
    QTRY_VERIFY_WITH_TIMEOUT(!state->isLoading(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(state->tree()->searchIndexReady(), 20000);
    NotesPanel *panel = home->notesPanel();
    for (const Note &note : state->tree()->notes())
        if (note.id() != safari && note.isFolder() == 0)
            state->selection()->_selectNote(note);
    const std::optional<QString> selected = state->selection()->selectedNote()->id();
    QVERIFY(selected != safari);

    // Results follow the typing, two lines each, and the selection stays.
    QTest::keyClicks(panel->searchField(), QStringLiteral("OKAPI"));
    QTRY_VERIFY(state->tree()->isSearching());
    QTRY_COMPARE(panel->model()->rowCount(), 1);
    QCOMPARE(panel->model()->noteAt(0).id(), std::optional<QString>(safari));
    QCOMPARE(panel->treeView()->visualRect(panel->model()->index(0, 0)).height(), NotesTreeDelegate::resultRowHeight);
    const QVariantList snippet = panel->model()->index(0, 0).data(NotesTreeModel::SnippetRole).toList();
    QCOMPARE(snippet.value(0).toString(), QStringLiteral("An okapi near the river, at noon."));
    QCOMPARE(snippet.value(1).toInt(), 3);
    QCOMPARE(snippet.value(2).toInt(), 5);
    QCOMPARE(state->selection()->selectedNote()->id(), selected);
    saveShot(runtime.window.get(), QStringLiteral("search-results"));

    // Enter opens the first result; Escape ends the search and empties the field.
    QTest::keyClick(panel->searchField(), Qt::Key_Return);
    QCOMPARE(state->selection()->selectedNote()->id(), std::optional<QString>(safari));
    QTest::keyClick(panel->searchField(), Qt::Key_Escape);
    QVERIFY(!state->tree()->isSearching());
    QVERIFY(panel->searchField()->text().isEmpty());
    QTRY_COMPARE(panel->treeView()->visualRect(panel->model()->index(0, 0)).height(), NotesTreeDelegate::rowHeight);
}

// Entering and leaving a search that replaces hundreds of rows resets the
// model once instead of reporting each row (the view answers each report in
// time linear in its rows); the open folder, the current row and the
// model's consistency survive, and small changes are still reported row by
// row.
void TestChatWindow::searchInALargeTree()
{
    ParvelloTest::resetPreferences();
    ParvelloTest::pointRemoteEndpointsAt();
    auto &db = DatabaseService::instance();
    db.initialize();
    const QDateTime t = QDateTime::currentDateTime().addSecs(30000);
    const QString folder = add(QStringLiteral("Big tree folder"), QStringLiteral("0"), 1, t.addSecs(500));
    add(QStringLiteral("Inside the big tree"), folder, 0, t);
    QStringList chats;
    for (int i = 0; i < 300; ++i)
        chats.append(add(QStringLiteral("Tree chat %1").arg(i), QStringLiteral("0"), 0, t.addSecs(-i)));
    const QString wombat = chats.at(150);
    db.updateNoteTitle(QStringLiteral("Default"), wombat, QStringLiteral("Wombat chat"));
    AppSetting::setUserStringConfig(QStringLiteral("last_note_id_Default"), chats.at(200));

    AppRuntime runtime = startApplication(nullptr);
    runtime.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(runtime.window.get()));
    auto *home = qobject_cast<HomePage *>(runtime.window->homePage());
    HomePageState *state = home->state();
    state->continueWithoutDownload();
    QTRY_VERIFY_WITH_TIMEOUT(!state->isLoading(), 10000);
    QTRY_COMPARE(state->selection()->selectedNote()->id(), std::optional<QString>(chats.at(200)));
    NotesPanel *panel = home->notesPanel();
    QTreeView *tree = panel->treeView();
    NotesTreeModel *model = panel->model();
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    state->tree()->_toggleFolderExpansion(*std::find_if(state->tree()->notes().cbegin(), state->tree()->notes().cend(),
                                                [&folder](const Note &n) { return n.id() == folder; }));
    QTRY_VERIFY(tree->isExpanded(model->indexOf(folder)));
    const int roots = model->rowCount();
    QVERIFY(roots > 300);
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy removals(model, &QAbstractItemModel::rowsRemoved);

    // Into the search: one reset, one row.
    panel->searchField()->setText(QStringLiteral("wombat"));
    QTest::keyClick(panel->searchField(), Qt::Key_Return);
    QTRY_VERIFY(state->tree()->isSearching());
    QTRY_COMPARE(model->rowCount(), 1);
    QCOMPARE(model->noteAt(0).id(), std::optional<QString>(wombat));
    QCOMPARE(resets.size(), 1);
    QCOMPARE(removals.size(), 0);
    QTRY_COMPARE(tree->currentIndex(), model->index(0, 0));
    saveShot(runtime.window.get(), QStringLiteral("search-large-tree"));

    // Out of it: the whole tree again, the folder still open.
    QTest::keyClick(panel->searchField(), Qt::Key_Escape);
    QTRY_COMPARE(model->rowCount(), roots);
    QCOMPARE(resets.size(), 2);
    QTRY_VERIFY(tree->isExpanded(model->indexOf(folder)));
    QCOMPARE(model->noteAt(model->index(0, 0, model->indexOf(folder))).title(), QStringLiteral("Inside the big tree"));
    QTRY_VERIFY(tree->currentIndex().isValid());
    QCOMPARE(model->noteAt(tree->currentIndex()).id(), state->selection()->selectedNote()->id());

    // A rename changes one row: reported as such, no reset, the view
    // stays where it was scrolled to.
    tree->verticalScrollBar()->setValue(tree->verticalScrollBar()->maximum() / 2);
    const int scrolled = tree->verticalScrollBar()->value();
    db.updateNoteTitle(QStringLiteral("Default"), chats.at(299), QStringLiteral("Renamed"));
    state->tree()->_loadNotes();
    QTRY_COMPARE(model->noteAt(model->indexOf(chats.at(299))).title(), QStringLiteral("Renamed"));
    QCOMPARE(resets.size(), 2);
    QCOMPARE(tree->verticalScrollBar()->value(), scrolled);
}

void TestChatWindow::unsavedChatIsMarkedAndQuitAsks()
{
    ParvelloTest::resetPreferences();
    ParvelloTest::pointRemoteEndpointsAt();
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    server.setResponse(ScriptedResponse::stream({chunk("Kept "), chunk("in memory."), "data: [DONE]\n\n"}));
    const AIModel local(QStringLiteral("local-e2e"), QStringLiteral("Local E2E"), QStringLiteral("m"),
                        server.baseUrl() + QStringLiteral("/v1"), QStringLiteral("me"), QStringLiteral("sk-e2e"), 0.3,
                        256, ModelType::openai);
    AppSetting::setUserStringConfig(QStringLiteral("keyCustomModels"),
                                    EncryptionUtil::encryptAES(QString::fromUtf8(AIModel::listToJsonText({local}))));
    AppSetting::setUserStringConfig(QStringLiteral("modelId"), QStringLiteral("local-e2e"));

    AppRuntime runtime = startApplication(nullptr);
    runtime.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(runtime.window.get()));
    auto *home = qobject_cast<HomePage *>(runtime.window->homePage());
    HomePageState *state = home->state();
    QTRY_VERIFY_WITH_TIMEOUT(state->offersContinueWithoutDownload(), 10000);
    state->continueWithoutDownload();
    QTRY_VERIFY(!state->isLoading());
    ChatPanel *panel = home->chatPanel();
    state->tree()->_createNewNote();
    const QString noteId = *state->selection()->selectedNote()->id();
    QTRY_VERIFY(state->selection()->chatProcess(noteId) && state->selection()->chatProcess(noteId)->loadState() == ChatProcess::LoadState::Loaded);
    QCOMPARE(panel->saveStatusText(), QString());

    // Another program holds the notebook for the whole exchange.
    DatabaseService::instance().setLockWait(std::chrono::milliseconds(200));
    auto lock = std::make_unique<ParvelloTest::ExternalLock>(
        _dir.filePath(QStringLiteral("parvello/conversations/Default.covdata")));
    QVERIFY(lock->isHeld());
    // The panel takes the new chat on its next frame; keys typed before that
    // would go to a disabled field.
    QTRY_VERIFY(panel->messageField()->isEnabled());
    panel->messageField()->setFocus();
    QTest::keyClicks(panel->messageField(), QStringLiteral("Will this be kept?"));
    QTest::keyClick(panel->messageField(), Qt::Key_Return);
    QTRY_COMPARE(shownContents(panel).value(1), QStringLiteral("Kept in memory."));
    const QString notSaved = AppTranslations::tr(QStringLiteral("notices.chat_not_saved"));
    QTRY_COMPARE(panel->saveStatusText(), notSaved);
    saveShot(runtime.window.get(), QStringLiteral("not_saved"));

    // Quitting asks; "Cancel" keeps the window and the messages.
    QString asked;
    QTimer answer;
    connect(&answer, &QTimer::timeout, this, [&asked, &answer] {
        if (auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget())) {
            asked = dialog->objectName();
            answer.stop();
            dialog->reject();
        }
    });
    answer.start(20);
    QVERIFY(!runtime.window->close());
    QCOMPARE(asked, QStringLiteral("quitUnsavedDialog"));
    QVERIFY(runtime.window->isVisible());
    QCOMPARE(shownContents(panel).size(), 2);

    // With the lock gone, closing saves the chat and asks nothing.
    lock.reset();
    DatabaseService::instance().setLockWait(std::chrono::milliseconds(5000));
    QVERIFY(runtime.window->close());
    const auto row = DatabaseService::instance().getConversation(QStringLiteral("Default"), noteId);
    QVERIFY(row);
    const QJsonArray stored = QJsonDocument::fromJson(row->value(QStringLiteral("messages")).toString().toUtf8()).array();
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored.at(1).toObject().value(QStringLiteral("content")).toString(), QStringLiteral("Kept in memory."));
}

void TestChatWindow::unreadableChatSaysSo()
{
    ParvelloTest::resetPreferences();
    ParvelloTest::pointRemoteEndpointsAt();
    AppRuntime runtime = startApplication(nullptr);
    runtime.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(runtime.window.get()));
    auto *home = qobject_cast<HomePage *>(runtime.window->homePage());
    HomePageState *state = home->state();
    QTRY_VERIFY_WITH_TIMEOUT(state->offersContinueWithoutDownload(), 10000);
    state->continueWithoutDownload();
    QTRY_VERIFY(!state->isLoading());
    state->tree()->_createNewNote();
    const QString noteId = *state->selection()->selectedNote()->id();
    QTRY_VERIFY(state->selection()->chatProcess(noteId));
    // The stored transcript is damaged behind the program's back; opening
    // the chat afresh shows why it takes no messages.
    DatabaseService::instance().saveConversation(QStringLiteral("Default"), noteId, QStringLiteral("m"),
                                                 QStringLiteral("{broken"));
    const Note note = *state->selection()->selectedNote();
    state->tree()->_createNewNote();
    state->selection()->_selectNote(note);
    const QString unreadable = AppTranslations::tr(QStringLiteral("notices.chat_unreadable"));
    QTRY_COMPARE(home->chatPanel()->emptyText(), unreadable);
    saveShot(runtime.window.get(), QStringLiteral("unreadable"));
    // A send is refused and the prompt stays in the field.
    state->selection()->setMessageText(QStringLiteral("still here"));
    state->selection()->_clickOnSend(false);
    QTRY_COMPARE(state->selection()->messageText(), QStringLiteral("still here"));
    QCOMPARE(DatabaseService::instance().getConversation(QStringLiteral("Default"), noteId)->value(QStringLiteral("messages")).toString(),
             QStringLiteral("{broken"));
}

// A long text pasted into the message field goes in slices (the window
// keeps turning meanwhile), nothing is sent half pasted, the field stops
// growing above the row with the model selector, one undo takes the paste
// back, and the sent chat gets a short one-line title.
void TestChatWindow::longPasteGoesInSlicesAndStaysInItsRow()
{
    ParvelloTest::resetPreferences();
    ParvelloTest::pointRemoteEndpointsAt();
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    server.setResponse(ScriptedResponse::stream({chunk("Read it."), "data: [DONE]\n\n"}));
    const AIModel local(QStringLiteral("local-paste"), QStringLiteral("Local"), QStringLiteral("m"),
                        server.baseUrl() + QStringLiteral("/v1"), QStringLiteral("me"), QStringLiteral("sk-p"), 0.3, 256,
                        ModelType::openai);
    AppSetting::setUserStringConfig(QStringLiteral("keyCustomModels"),
                                    EncryptionUtil::encryptAES(QString::fromUtf8(AIModel::listToJsonText({local}))));
    AppSetting::setUserStringConfig(QStringLiteral("modelId"), QStringLiteral("local-paste"));

    AppRuntime runtime = startApplication(nullptr);
    runtime.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(runtime.window.get()));
    auto *home = qobject_cast<HomePage *>(runtime.window->homePage());
    HomePageState *state = home->state();
    state->continueWithoutDownload();
    QTRY_VERIFY_WITH_TIMEOUT(!state->isLoading(), 10000);
    state->tree()->_createNewNote();
    const QString noteId = *state->selection()->selectedNote()->id();
    ChatPanel *panel = home->chatPanel();
    MessageField *field = panel->messageField();
    QTRY_VERIFY(field->isEnabled() && state->selection()->chatProcess(noteId));

    // About four slices of lines, with Windows line ends.
    QString text;
    for (int line = 0; text.size() < 3 * MessageField::pasteSlice + 1000; ++line)
        text += QStringLiteral("Line %1 of a pasted log, long enough to wrap now and then in the field.\r\n").arg(line);
    text += QStringLiteral("the last line");
    QGuiApplication::clipboard()->setText(text);
    field->setFocus();
    QSignalSpy finished(field, &MessageField::pasteFinished);
    QTest::keySequence(field, QKeySequence::Paste);
    QVERIFY(field->isPasting());
    QVERIFY(field->document()->characterCount() < text.size());
    // Enter, and the send button, send nothing while the paste goes in.
    QTest::keyClick(field, Qt::Key_Return);
    QTest::mouseClick(panel->sendButton(), Qt::LeftButton);
    QVERIFY(server.requests().isEmpty());
    QVERIFY(finished.wait(10000));
    QVERIFY(!field->isPasting());
    QString expected = text;
    expected.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QCOMPARE(field->toPlainText(), expected);
    QVERIFY(field->textCursor().atEnd());

    // The field has grown as far as it may: it ends above the model selector,
    // which stays whole inside the panel.
    const auto rectIn = [panel](QWidget *w) { return QRect(w->mapTo(panel, QPoint(0, 0)), w->size()); };
    QTRY_COMPARE(field->height(), MessageField::maxHeight);
    const QRect fieldRect = rectIn(field);
    const QRect selectorRect = rectIn(panel->modelSelector());
    QVERIFY2(fieldRect.bottom() < selectorRect.top(),
             qPrintable(QStringLiteral("field ends at %1, selector starts at %2").arg(fieldRect.bottom()).arg(selectorRect.top())));
    QVERIFY(selectorRect.bottom() < panel->height());
    QVERIFY(rectIn(panel->messageList()->parentWidget()).height() > 100);  // the message area
    saveShot(runtime.window.get(), QStringLiteral("long-paste"));
    // At the window's smallest height the row stays too (the field gives way).
    runtime.window->resize(runtime.window->width(), runtime.window->minimumHeight());
    QTRY_VERIFY(rectIn(field).bottom() < rectIn(panel->modelSelector()).top());
    QTRY_VERIFY(rectIn(panel->modelSelector()).bottom() < panel->height());

    // One undo takes the whole paste back; redo brings it again.
    QTest::keySequence(field, QKeySequence::Undo);
    QVERIFY(field->toPlainText().isEmpty());
    QTest::keySequence(field, QKeySequence::Redo);
    QCOMPARE(field->toPlainText().size(), expected.size());

    // Sent whole; the title is the start of it, on one line.
    QTest::keyClick(field, Qt::Key_Return);
    ChatProcess *process = state->selection()->chatProcess(noteId);
    QTRY_VERIFY_WITH_TIMEOUT(process->messages().size() == 2 && !process->isProcessing(), 20000);
    QCOMPARE(process->messages().first().content, expected);
    QVERIFY(server.lastRequest().body.contains("the last line"));
    QTRY_COMPARE(state->selection()->selectedNote()->title().size(), ChatSelectionState::maxTitleLength);
    QVERIFY(state->selection()->selectedNote()->title().startsWith(QStringLiteral("Line 0 of a pasted log")));
    QVERIFY(!state->selection()->selectedNote()->title().contains(u'\n'));
}

int main(int argc, char **argv)
{
    if (const int code = ParvelloTest::runChildMode(argc, argv); code >= 0)
        return code;
    QApplication app(argc, argv);
    TestChatWindow test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_chatwindow.moc"
