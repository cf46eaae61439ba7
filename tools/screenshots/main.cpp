// parvello_screenshots OUTDIR [--dark] [--locale CODE] [--scheme NAME] [--search] [--reply FILE] [--width N]
//                      [--scroll FRACTION]
//
// Starts the real window offscreen on throw-away preferences and a sample
// notebook, and saves loading.png (the start screen after a failed model
// download), home.png (the main window with a folder open), the home
// dialogs, settings-N.png (each settings page over the window) and
// settings-model-errors.png (the model dialog after an empty submit). With
// --search the notebook also holds 4,000 generated chats, and the search
// pictures follow: search-indexing.png (the notebook changed behind the
// program's back, results from a scan while the index is rebuilt, progress
// under the tree) and search.png (results with their excerpts).
#include "app/myapp.h"
#include "app/startup.h"
#include "dialogs/logindialog.h"
#include "screens/home/homedialogs.h"
#include "screens/home/homepage.h"
#include "screens/home/homepagestate.h"
#include "screens/home/messagelistview.h"
#include "screens/settings/aimodelspage.h"
#include "screens/settings/settingsdialog.h"
#include "services/databaseservice.h"
#include "services/searchindex.h"
#include "utils/appsetting.h"
#include "utils/preferencesstore.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollBar>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// Runs the event loop in passes of at most 20 ms until the condition holds or the time is up, and
// does not say which of the two ended it. The condition is checked before the first pass, so one
// that already holds returns without processing any events. A timeout never stops the run: later
// steps go ahead on whatever state the window has reached.
void waitUntil(const std::function<bool()> &condition, int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The condition never holds, so events are processed for the whole time. This lets layout,
// repaints and queued signals finish before a picture is taken.
void settle(int milliseconds)
{
    waitUntil([] { return false; }, milliseconds);
}

// Both timestamps are set minutesAgo minutes in the past, so 5 gives a note created and updated
// 300 seconds ago. The returned string is what seed passes as the parent of later notes. Top-level
// items there use the parent "0".
QString add(const QString &notebook, const QString &title, const QString &parent, bool folder, int minutesAgo)
{
    // The 64-bit literal keeps the product of 60 and minutesAgo in a 64-bit type.
    const QDateTime when = QDateTime::currentDateTime().addSecs(-60LL * minutesAgo);
    return DatabaseService::instance().insertNote(
        notebook, Note(Note::Fields{.title = title, .content = QString(), .parentId = parent, .isFolder = folder ? 1 : 0,
                                    .createdAt = when, .updatedAt = when}));
}

void seed(const QString &reply)
{
    auto &db = DatabaseService::instance();
    // The database is initialized before the notebook is created, and both happen before any note
    // is added to it.
    db.initialize();
    db.createNotebook(Notebook(QStringLiteral("Default"), QStringLiteral("Default")));
    const QString nb = QStringLiteral("Default");
    // The folders come first, because their returned ids become the parents of the notes that
    // follow.
    const QString work = add(nb, QStringLiteral("Work"), QStringLiteral("0"), true, 5);
    const QString research = add(nb, QStringLiteral("Research notes"), work, true, 6);
    add(nb, QStringLiteral("Quarterly report outline"), work, false, 7);
    add(nb, QStringLiteral("SQL window functions explained"), research, false, 8);
    add(nb, QStringLiteral("Travel"), QStringLiteral("0"), true, 9);
    const QString chat = add(nb, QStringLiteral("How do I reverse a linked list in C++?"), QStringLiteral("0"), false, 1);
    add(nb, QStringLiteral("A very long title that certainly does not fit into the narrow tree panel at all"),
        QStringLiteral("0"), false, 30);
    add(nb, QStringLiteral("日本語のタイトル"), QStringLiteral("0"), false, 60);
    // Four messages alternate between user and assistant. The first reply is the text read from
    // --reply when that file gave any, and otherwise a fixed sentence.
    const QJsonArray transcript{
        QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                    {QStringLiteral("content"), QStringLiteral("How do I reverse a linked list in C++?")}},
        QJsonObject{{QStringLiteral("role"), QStringLiteral("assistant")},
                    {QStringLiteral("content"), reply.isEmpty() ? QStringLiteral("Walk the list once and turn every `next` pointer around.") : reply}},
        QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), QStringLiteral("And in Rust?")}},
        // A failed reply as the chat stores it: the fixed text, the flag and the cause.
        QJsonObject{{QStringLiteral("role"), QStringLiteral("assistant")},
                    {QStringLiteral("content"),
                     QStringLiteral("Error: Failed to get response from AI service. Please try again later.")},
                    {QStringLiteral("error"), true},
                    {QStringLiteral("errorCause"), QStringLiteral("Incorrect API key provided")}}};
    // A notebook file that is not a database: named as damaged in the tree panel.
    {
        // The file sits in the same directory as the real notebooks and uses the same .covdata
        // extension. The 19-byte phrase repeated 100 times gives 1,900 bytes. If the file cannot
        // be opened, it is simply not written.
        QFile damaged(db.notebooksDirectory() + QStringLiteral("/Archive.covdata"));
        if (damaged.open(QIODevice::WriteOnly))
            damaged.write(QByteArray("not an SQLite file ").repeated(100));
    }
    // The transcript is stored as indented JSON under the id of the linked-list chat.
    db.saveConversation(nb, chat, QStringLiteral("DeepSeek"), QString::fromUtf8(QJsonDocument(transcript).toJson()));
    // The id goes under the key built from the notebook name "Default".
    AppSetting::setUserStringConfig(QStringLiteral("last_note_id_Default"), chat);
}

// Writes count chats with a few messages each straight into the file, as
// another program would (the index then no longer matches the notebook).
void writeManyChats(const QString &path, int count)
{
    // Built once, the list holds 28 words that the generated messages draw from.
    static const QStringList words = QStringLiteral(
        "model answer question code function value table window folder stream token request response server "
        "client python rust query index result error message context prompt system thread render markdown")
                                         .split(u' ');
    // The separate connection name "seed" keeps this handle apart from Qt's default connection.
    // The same name is removed at the end.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("seed"));
    db.setDatabaseName(path);
    db.open();
    // All 8,000 inserts, one row in each table per chat, are committed together at the end.
    db.transaction();
    QSqlQuery item(db);
    // Each chat is a top-level note: is_folder 0, parent '0', and empty content and tags. Only the
    // id, the title and the two timestamps are bound.
    item.prepare(QStringLiteral("INSERT INTO titleitems (id, title, is_folder, parent_id, content, tags, created_at, "
                                "updated_at) VALUES (?, ?, 0, '0', '', '', ?, ?)"));
    QSqlQuery conversation(db);
    // The values go in column order: conversation id, note id, messages JSON, the literal 'm', and
    // the two timestamps.
    conversation.prepare(QStringLiteral("INSERT INTO conversations VALUES (?, ?, ?, 'm', ?, ?)"));
    // Every generated chat is dated 400 days back, in the same format for both of its timestamps.
    const QString old = QDateTime::currentDateTime().addDays(-400).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    for (int i = 0; i < count; ++i) {
        QJsonArray messages;
        for (int m = 0; m < 6; ++m) {
            QString text;
            for (int w = 0; w < 300; ++w)
                text += words.at((i * 7 + m * 13 + w * w) % words.size()) + u' ';
            // Only chats 0, 500, …, 3500 get the phrase, in their fourth message, which is an
            // assistant message since 3 is odd. So 8 of the 4,000 chats contain "linked list".
            if (i % 500 == 0 && m == 3)
                text += QStringLiteral("a linked list again");
            messages.append(QJsonObject{{QStringLiteral("role"), m % 2 ? QStringLiteral("assistant") : QStringLiteral("user")},
                                        {QStringLiteral("content"), text}});
        }
        // The note ids run from "seed0" to "seed3999", and each conversation id is "c" followed by
        // the note id.
        const QString id = QStringLiteral("seed%1").arg(i);
        item.addBindValue(id);
        item.addBindValue(QStringLiteral("Older chat %1").arg(i));
        item.addBindValue(old);
        item.addBindValue(old);
        item.exec();
        conversation.addBindValue(QStringLiteral("c") + id);
        conversation.addBindValue(id);
        conversation.addBindValue(QString::fromUtf8(QJsonDocument(messages).toJson(QJsonDocument::Compact)));
        conversation.addBindValue(old);
        conversation.addBindValue(old);
        conversation.exec();
    }
    db.commit();
    db.close();
    // The handle is dropped before removeDatabase so that no QSqlDatabase still refers to the
    // "seed" connection when it is removed.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("seed"));
}

} // namespace

int main(int argc, char **argv)
{
    // The platform has to be set before QApplication is constructed, because the platform plugin
    // is chosen in the constructor.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Parvello"));
    QCommandLineParser parser;
    parser.addPositionalArgument(QStringLiteral("outdir"), QStringLiteral("Folder for the PNG files"));
    parser.addOption({QStringLiteral("dark"), QStringLiteral("Dark mode")});
    parser.addOption({QStringLiteral("locale"), QStringLiteral("Locale code"), QStringLiteral("code"), QStringLiteral("en_US")});
    parser.addOption({QStringLiteral("scheme"), QStringLiteral("Colour scheme"), QStringLiteral("name"), QStringLiteral("greenM3")});
    parser.addOption({QStringLiteral("reply"), QStringLiteral("Markdown file shown as the assistant's reply"), QStringLiteral("file")});
    parser.addOption({QStringLiteral("width"), QStringLiteral("Window width"), QStringLiteral("pixels"), QStringLiteral("1280")});
    parser.addOption({QStringLiteral("scroll"), QStringLiteral("Scroll the chat to this fraction (0..1) for home-scrolled.png"), QStringLiteral("fraction")});
    parser.addOption({QStringLiteral("search"), QStringLiteral("Also the search pictures, on 4,000 more chats")});
    // process handles --help and unknown options itself before any work is done.
    parser.process(app);
    // With no output folder, the help text is shown and the program exits with code 1.
    if (parser.positionalArguments().isEmpty())
        parser.showHelp(1);
    const QString outDir = parser.positionalArguments().first();
    QDir().mkpath(outDir);

    // Qt's test mode moves the standard locations to test folders, so the run does not read or
    // write the user's usual data locations.
    QStandardPaths::setTestModeEnabled(true);
    // The scratch folder, with its preferences and notebooks, is deleted when main returns.
    QTemporaryDir scratch;
    PreferencesStore::useFile(scratch.filePath(QStringLiteral("preferences.json")));
    DatabaseService::instance().setDatabasesDirectory(scratch.path());
    // Keep every request on this machine: a closed local port.
    for (const char *key : {"downCfgUrl", "downCfgUrlbackup", "downModelsUrl", "backupModelsUrl"})
        AppSetting::setUserStringConfig(QString::fromLatin1(key), QStringLiteral("http://127.0.0.1:9/cfg.json"));
    // The options are written into the preferences before startApplication, so that the window
    // starts with them.
    AppSetting::setUserBoolConfig(QStringLiteral("dark_mode"), parser.isSet(QStringLiteral("dark")));
    AppSetting::setUserStringConfig(QStringLiteral("app_language"), parser.value(QStringLiteral("locale")));
    AppSetting::setUserStringConfig(QStringLiteral("theme_scheme"), parser.value(QStringLiteral("scheme")));
    QString reply;
    if (parser.isSet(QStringLiteral("reply"))) {
        QFile file(parser.value(QStringLiteral("reply")));
        if (file.open(QIODevice::ReadOnly))
            reply = QString::fromUtf8(file.readAll());
    }
    // Seeding has to follow setDatabasesDirectory and useFile, because it writes notebooks into
    // the scratch folder and a preference into the scratch file.
    seed(reply);

    AppRuntime runtime = startApplication(nullptr);
    MyApp *window = runtime.window.get();
    // Only the width is configurable, with a default of 1280; the height is fixed at 900. A
    // --width that is not a number gives 0.
    window->resize(parser.value(QStringLiteral("width")).toInt(), 900);
    window->show();
    auto *home = qobject_cast<HomePage *>(window->homePage());
    HomePageState *state = home->state();

    // The download requests all go to a closed port, so they fail. The offer to continue then
    // appears, and the wait allows it up to 15 s.
    waitUntil([state] { return state->offersContinueWithoutDownload(); }, 15000);
    settle(300);
    window->grab().save(outDir + QStringLiteral("/loading.png"));

    state->continueWithoutDownload();
    waitUntil([state] { return !state->isLoading(); }, 5000);
    // Only a folder titled exactly "Work" is expanded, which shows its two children in home.png.
    for (const Note &note : state->tree()->notes())
        if (note.isFolder() == 1 && note.title() == u"Work")
            state->tree()->_toggleFolderExpansion(note);
    // The layout is computed for the current width before the divider is moved, so the 40 is
    // applied to that layout.
    state->layout()->layoutForWindowWidth(window->width());
    state->layout()->dragDivider(40);
    settle(400);
    window->grab().save(outDir + QStringLiteral("/home.png"));
    // The maximum is read again after the first scroll has settled, and the value is set a second
    // time with it. For example, a fraction of 0.5 with a maximum of 2000 gives 1000. A fraction
    // that is not a number gives 0, the top.
    if (parser.isSet(QStringLiteral("scroll"))) {
        if (auto *list = window->findChild<MessageListView *>()) {
            QScrollBar *bar = list->verticalScrollBar();
            bar->setValue(int(bar->maximum() * parser.value(QStringLiteral("scroll")).toDouble()));
            settle(300);
            bar->setValue(int(bar->maximum() * parser.value(QStringLiteral("scroll")).toDouble()));
            settle(300);
            window->grab().save(outDir + QStringLiteral("/home-scrolled.png"));
        }
    }

    // The dialogs, each on its own.
    const auto shoot = [&outDir](QDialog *dialog, const char *name) {
        dialog->show();
        settle(200);
        dialog->grab().save(outDir + u'/' + QString::fromLatin1(name) + QStringLiteral(".png"));
        dialog->close();
        delete dialog;
    };
    NewFolderRequest request;
    request.initialName = QStringLiteral("New Folder");
    request.parents = {{QStringLiteral("0"), QStringLiteral("Root Folder")}, {QStringLiteral("x"), QStringLiteral("Work")}};
    // The index 1 selects the second entry, "Work", as the preselected parent.
    request.initialParent = 1;
    shoot(new NewFolderDialog(request, window), "dialog-newfolder");
    // The picker gets the last non-folder note in the tree's list. If there is none, a default
    // Note is used.
    Note chat;
    for (const Note &note : state->tree()->notes())
        if (note.isFolder() == 0)
            chat = note;
    auto *picker = new FolderPickerDialog({FolderPickerMode::Move, state->tree()->collectFolderCandidates(chat)}, window);
    picker->toggleOpen(picker->openSet().contains(QStringLiteral("root")) ? QString() : QString());
    shoot(picker, "dialog-move");
    shoot(new ConfirmDialog(QStringLiteral("Delete Item"),
                            QStringLiteral("Delete this item? A folder is deleted together with everything in it."),
                            QStringLiteral("Cancel"), QStringLiteral("Delete"), true, window),
          "dialog-delete");
    // The account screens, signed out (the account backend is not reached).
    auto *login = new LoginDialog(window);
    login->show();
    settle(500);
    login->grab().save(outDir + QStringLiteral("/dialog-login.png"));
    // The switch to sign-up gets a longer wait, 900 ms, than the first picture did.
    login->state()->switchMode();
    settle(900);
    login->grab().save(outDir + QStringLiteral("/dialog-signup.png"));
    delete login;

    // The settings dialog: every page, then the model dialog with its messages.
    SettingsDialog *settings = showSettingsDialog(window, 0);
    for (int page = 0; page < SettingsDialog::pageCount; ++page) {
        settings->selectPage(page);
        settle(250);
        // The window is grabbed, not the dialog, so that each page appears over the main window,
        // as settings-0.png up to the last page.
        window->grab().save(outDir + QStringLiteral("/settings-%1.png").arg(page));
    }
    // Page 1 is used as the models page.
    settings->selectPage(1);
    auto *models = qobject_cast<AIModelsPage *>(settings->currentPage());
    models->state()->_showModelDialog(std::nullopt, false);
    settle(200);
    // The model dialog is found as the active modal widget. If none is open, the error picture is
    // skipped.
    if (auto *dialog = qobject_cast<ModelDialog *>(QApplication::activeModalWidget())) {
        // The temperature is filled in and the other fields are left empty, so the submit shows
        // the dialog's messages.
        dialog->temperatureField()->setText(QStringLiteral("1.5"));
        dialog->submitButton()->click();
        settle(200);
        dialog->grab().save(outDir + QStringLiteral("/settings-model-errors.png"));
        dialog->reject();
    }
    settle(100);
    settings->reject();
    settle(100);

    if (parser.isSet(QStringLiteral("search"))) {
        // The wait lets the index finish and match the notebook first. The direct write that
        // follows then leaves it out of date.
        SearchIndex *index = DatabaseService::instance().searchIndex(QStringLiteral("Default"));
        waitUntil([index] { return index->state() == SearchIndex::State::Ready; }, 30000);
        writeManyChats(DatabaseService::instance().notebooksDirectory() + QStringLiteral("/Default.covdata"), 4000);
        auto *field = window->findChild<QLineEdit *>(QStringLiteral("searchField"));
        field->setFocus();
        field->setText(QStringLiteral("linked list"));
        // A missing progress value counts as 0. The picture is taken once a search is running and
        // the rebuild has reached at least 20.
        waitUntil([state] { return state->tree()->isSearching() && state->tree()->searchIndexProgress().value_or(0) >= 20; }, 30000);
        settle(50);
        window->grab().save(outDir + QStringLiteral("/search-indexing.png"));
        // The full rebuild of 4,000 long chats is allowed up to 120 s.
        waitUntil([index] { return index->state() == SearchIndex::State::Ready; }, 120000);
        // The field gets a new text after the rebuild, which starts a fresh search, here on the
        // same words in different case.
        field->setText(QStringLiteral("Linked List"));
        settle(500);
        window->grab().save(outDir + QStringLiteral("/search.png"));
        // No generated message contains "Older chat", so any hit can only come from a title.
        field->setText(QStringLiteral("Older chat 350")); // found by the titles alone
        settle(500);
        window->grab().save(outDir + QStringLiteral("/search-titles.png"));
    }
    std::printf("saved loading.png, home.png, dialog-*.png and settings-*.png in %s\n", qPrintable(outDir));
    // The exit code is 0 whenever main gets here, whether or not each picture was saved.
    return 0;
}
