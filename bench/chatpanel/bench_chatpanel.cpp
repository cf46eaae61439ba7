// Chat panel timings on the real window offscreen:
//  - opening a chat of 500 messages (select -> first messages laid out);
//  - applying one streamed piece to a 100 KB reply (the work one report of a
//    streaming reply costs the visible message: new text, re-layout).
// Prints medians; run from a Release build (preset "bench").
#include "app/myapp.h"
#include "app/startup.h"
#include "screens/home/chatpanel.h"
#include "screens/home/homepage.h"
#include "screens/home/homepagestate.h"
#include "screens/home/messageitem.h"
#include "screens/home/messagelistview.h"
#include "services/databaseservice.h"
#include "utils/appsetting.h"
#include "utils/preferencesstore.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

void pump(const std::function<bool()> &until)
{
    while (!until())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir scratch;
    PreferencesStore::useFile(scratch.filePath(QStringLiteral("preferences.json")));
    for (const char *key : {"downCfgUrl", "downCfgUrlbackup", "downModelsUrl", "backupModelsUrl"})
        AppSetting::setUserStringConfig(QString::fromLatin1(key), QStringLiteral("http://127.0.0.1:9/cfg.json"));
    auto &db = DatabaseService::instance();
    db.setDatabasesDirectory(scratch.path());
    db.initialize();
    db.createNotebook(Notebook(QStringLiteral("Default"), QStringLiteral("Default")));

    const QString paragraph = QStringLiteral(
        "Streaming replies arrive in small pieces; every piece makes the visible message lay out its text again. ");
    QJsonArray transcript;
    for (int i = 0; i < 500; ++i)
        transcript.append(QJsonObject{{QStringLiteral("role"), i % 2 ? QStringLiteral("assistant") : QStringLiteral("user")},
                                      {QStringLiteral("content"), paragraph.repeated(1 + i % 7)}});
    const QDateTime now = QDateTime::currentDateTime();
    QStringList chats;
    for (int k = 0; k < 8; ++k) {
        const QString id = db.insertNote(QStringLiteral("Default"),
                                         Note(Note::Fields{.title = QStringLiteral("long chat %1").arg(k),
                                                           .createdAt = now, .updatedAt = now}));
        // A first message of its own, so that the panel showing it proves this chat is open.
        QJsonArray own = transcript;
        own[0] = QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                             {QStringLiteral("content"), QStringLiteral("chat %1").arg(k)}};
        db.saveConversation(QStringLiteral("Default"), id, QStringLiteral("m"),
                            QString::fromUtf8(QJsonDocument(own).toJson(QJsonDocument::Compact)));
        chats.append(id);
    }

    AppRuntime runtime = startApplication(nullptr);
    runtime.window->show();
    auto *home = qobject_cast<HomePage *>(runtime.window->homePage());
    HomePageState *state = home->state();
    state->continueWithoutDownload();
    pump([state] { return !state->isLoading(); });
    ChatPanel *panel = home->chatPanel();

    QList<double> open;
    for (int k = 0; k < chats.size(); ++k) {
        QElapsedTimer timer;
        timer.start();
        state->selection()->_selectNote(db.getNote(QStringLiteral("Default"), chats.at(k)));
        const QString first = QStringLiteral("chat %1").arg(k);
        pump([panel, first] {
            const auto items = panel->messageList()->visibleItems();
            return std::any_of(items.cbegin(), items.cend(), [&first](MessageItem *item) {
                return item->index() == 0 && item->content() == first;
            });
        });
        open.append(timer.nsecsElapsed() / 1e6);
    }
    std::printf("open a 500-message chat: median %.2f ms over %lld runs (widgets built: %d)\n", median(open),
                static_cast<long long>(open.size()), panel->messageList()->builtItemCount());

    // One streamed piece on a 100 KB reply, as the visible item sees it.
    MessageItem item;
    item.resize(800, 100);
    QString reply = paragraph.repeated(100 * 1024 / static_cast<int>(paragraph.size()));
    ChatMessage message{.role = QStringLiteral("assistant"), .content = reply};
    item.setMessage(1, message, true, true, false, QStringLiteral("Model"));
    QList<double> piece;
    for (int i = 0; i < 60; ++i) {
        reply += QStringLiteral("more words ");
        message.content = reply;
        QElapsedTimer timer;
        timer.start();
        item.setMessage(1, message, true, true, false, QStringLiteral("Model"));
        const int h = item.heightForWidth(800);
        piece.append(timer.nsecsElapsed() / 1e6);
        if (h <= 0)
            return 1;
    }
    std::printf("apply one piece to a %lld KB reply: median %.2f ms over %lld pieces\n",
                static_cast<long long>(reply.size() / 1024), median(piece), static_cast<long long>(piece.size()));
    return 0;
}
