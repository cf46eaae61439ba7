// Search over a notebook with and without its index: the indexed search must
// find exactly what a plain reading of the message texts finds, for a table
// of queries and after every kind of write the program makes; a change made
// by another program, a damaged or read-only index file and a full disk must
// all still give the right results, and the notebook file is never changed.
//
// The expected results come from this file's own reading of the notebook
// (its rows and the transcripts' JSON parsed with QJsonDocument), not from
// the code under test.
#include "services/databaseservice.h"
#include "services/searchindex.h"
#include "services/searchindexbuilder.h"
#include "services/searchtext.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// Name of the notebook every test uses; its file is parvello/conversations/Search.covdata under
// the test's root.
const QString kNotebook = QStringLiteral("Search");
// In milliseconds: the longest time a QTRY check waits for the index to change state.
constexpr int kBuildTimeout = 30000;

// Even positions get role "user" and odd ones "assistant", and every message also carries a model
// field, so JSON keys and structure are in the stored text without being message text.
QString messagesJson(const QStringList &texts)
{
    QJsonArray array;
    for (qsizetype i = 0; i < texts.size(); ++i)
        array.append(QJsonObject{{u"role"_s, i % 2 ? u"assistant"_s : u"user"_s},
                                 {u"content"_s, texts.at(i)},
                                 {u"model"_s, u"gpt-4o"_s}});
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// ASCII letters folded, nothing else: the rule of SQLite's LIKE and lower().
QString asciiLower(const QString &text)
{
    QString out = text;
    // Only A to Z move by 32 to a to z: "Été" becomes "été" only at its last letter, so a search
    // for "été" does not find "Été".
    for (QChar &c : out)
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + 32);
    return out;
}

bool containsText(const QString &haystack, const QString &needle)
{
    // An empty needle is contained in any text, as QString::contains defines it.
    return asciiLower(haystack).contains(asciiLower(needle));
}

QString sha1(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    // Hash of the file's bytes, compared before and after a step to show that the step left the
    // file as it was.
    return QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1).toHex());
}

// Reads a notebook file with a connection of its own.
class Reader final
{
public:
    // Each Reader takes a connection name of its own from the counter, so several can be open at
    // once without meeting the store's connections; the file is opened read-only so the reference
    // never writes.
    explicit Reader(const QString &path)
        : _name(u"reader.%1"_s.arg(++_count))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, _name);
        db.setDatabaseName(path);
        db.setConnectOptions(u"QSQLITE_OPEN_READONLY"_s);
        db.open();
    }
    ~Reader()
    {
        // The handle from database() is a temporary, so no QSqlDatabase is alive when
        // removeDatabase runs and Qt has no open connection to warn about.
        QSqlDatabase::database(_name, false).close();
        QSqlDatabase::removeDatabase(_name);
    }
    QList<QVariantList> rows(const QString &sql) const
    {
        QSqlQuery query(QSqlDatabase::database(_name, false));
        QList<QVariantList> result;
        // A failing reference query ends the whole run, so a mistake in this SQL cannot pass as an
        // empty result.
        if (!query.exec(sql))
            qFatal("%s", qPrintable(query.lastError().text()));
        while (query.next()) {
            QVariantList row;
            for (int i = 0; i < query.record().count(); ++i)
                row.append(query.value(i));
            result.append(row);
        }
        return result;
    }

private:
    static inline int _count = 0;
    QString _name;
};

// What a search for text must return: ids of items whose title matches,
// notes whose content matches, and notes one of whose message texts
// matches, newest first.
QStringList expectedIds(const QString &notebookPath, const QString &text)
{
    const Reader reader(notebookPath);
    QHash<QString, QStringList> texts;
    // Texts are taken only from message objects whose content is a string; a transcript that is
    // not JSON parses to an empty array and adds nothing.
    for (const QVariantList &row : reader.rows(u"SELECT titleitem_id, messages FROM conversations"_s)) {
        const QJsonDocument doc = QJsonDocument::fromJson(row.at(1).toString().toUtf8());
        for (const QJsonValue &message : doc.array())
            if (message.isObject() && message.toObject().value(u"content"_s).isString())
                texts[row.at(0).toString()].append(message.toObject().value(u"content"_s).toString());
    }
    // As the store lists them: title or content matches, then message
    // matches, each newest first with ties in file order; the first of
    // each chat kept; then newest first overall at millisecond precision.
    struct Hit
    {
        QString id;
        QString updatedAt;
        // The row's position in the file, used to break ties between equal timestamps.
        qint64 rowid;
    };
    QList<Hit> byTitle;
    QList<Hit> byMessage;
    for (const QVariantList &row :
         reader.rows(u"SELECT id, title, content, is_folder, updated_at, rowid FROM titleitems"_s)) {
        const QString id = row.at(0).toString();
        const bool folder = row.at(3).toInt() == 1;
        const Hit hit{id, row.at(4).toString(), row.at(5).toLongLong()};
        // A title match counts for any item, folders included; a content match counts only for
        // items that are not folders and have content.
        if (containsText(row.at(1).toString(), text)
            || (!folder && !row.at(2).isNull() && containsText(row.at(2).toString(), text)))
            byTitle.append(hit);
        // Message matches count only for items that are not folders, so a folder is never found
        // through a transcript of its own.
        if (!folder && std::any_of(texts.value(id).cbegin(), texts.value(id).cend(),
                                   [&text](const QString &message) { return containsText(message, text); }))
            byMessage.append(hit);
    }
    const auto newestFirst = [](const Hit &a, const Hit &b) {
        // Timestamps are compared as text, which orders these fixed-width
        // "yyyy-MM-ddThh:mm:ss.zzz" strings by time; equal ones keep the file's order.
        return a.updatedAt != b.updatedAt ? a.updatedAt > b.updatedAt : a.rowid < b.rowid;
    };
    std::sort(byTitle.begin(), byTitle.end(), newestFirst);
    std::sort(byMessage.begin(), byMessage.end(), newestFirst);
    QList<Hit> hits;
    QSet<QString> seen;
    // Title matches come first, so an item that also matches by message keeps the place its title
    // gave it and is listed once.
    for (const Hit &hit : byTitle + byMessage)
        if (!seen.contains(hit.id)) {
            seen.insert(hit.id);
            hits.append(hit);
        }
    // The first 23 characters run up to the milliseconds, e.g. "2024-01-01T12:01:00.000"; items
    // equal at that precision keep the order built above.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const Hit &a, const Hit &b) { return a.updatedAt.left(23) > b.updatedAt.left(23); });
    QStringList ids;
    for (const Hit &hit : hits)
        ids.append(hit.id);
    return ids;
}

QStringList idsOf(const QList<Note> &notes)
{
    QStringList ids;
    for (const Note &note : notes)
        ids.append(note.id().value_or(QString()));
    return ids;
}

QString longText(QChar last)
{
    QString text;
    // The 17-character phrase is repeated 6024 times, to 102408 characters, before last is added;
    // texts ending in '!' and '?' differ only in that final character.
    while (text.size() < 100 * 1024)
        text += u"long pasted page "_s;
    return text + last;
}

} // namespace

class TestSearchIndex final : public QObject
{
    Q_OBJECT

private:
    // Holds the notebook written once in initTestCase; each test copies it into a fresh root.
    std::unique_ptr<QTemporaryDir> _template;
    // The root of the current test, with its copy of the notebook; null between initTestCase and
    // the first init.
    std::unique_ptr<QTemporaryDir> _root;
    // The store under test, reopened by openStore on the current root.
    std::unique_ptr<DatabaseService> _store;
    QDateTime _base = QDateTime(QDate(2024, 1, 1), QTime(12, 0), Qt::LocalTime);
    // Each add moves one minute further from _base, so items made later are always newer and
    // creation order decides the newest-first order.
    int _minute = 0;
    QHash<QString, QString> _ids;  // fixture name -> note id

    QString notebookPath() const
    {
        return _root->filePath(u"parvello/conversations/"_s + kNotebook + u".covdata"_s);
    }

    QString add(const QString &title, const QString &parent = u"0"_s, int isFolder = 0,
                const QString &content = QString())
    {
        // The first item gets _base plus 60 seconds, and created and updated times are the same.
        const QDateTime t = _base.addSecs(60 * ++_minute);
        return _store->insertNote(kNotebook, Note(Note::Fields{.title = title,
                                                               .content = content,
                                                               .parentId = parent,
                                                               .isFolder = isFolder,
                                                               .createdAt = t,
                                                               .updatedAt = t}));
    }

    QString chat(const QString &name, const QStringList &messages, const QString &parent = u"0"_s)
    {
        // The item is made first, and its transcript is then saved under the id it got.
        const QString id = add(name, parent);
        _store->saveConversation(kNotebook, id, u"gpt-4o"_s, messagesJson(messages));
        _ids.insert(name, id);
        return id;
    }

    // A small notebook with every kind of text the query table asks about.
    void fill()
    {
        // The folder is found by its title, and Planning inside it by its first message.
        const QString trips = add(u"Lisbon Trips"_s, u"0"_s, 1);
        _ids.insert(u"Lisbon Trips"_s, trips);
        chat(u"Planning"_s, {u"Going to LISBON in May"_s, u"Pack the QuickBrown bag"_s}, trips);
        chat(u"Sales"_s, {u"discount 50% off today"_s, u"only 500 items left"_s});
        chat(u"Code style"_s, {u"use snake_case names"_s, u"not snakeXcase"_s});
        chat(u"Quotes"_s, {u"he said \"hello\" and left"_s, u"it's fine"_s});
        chat(u"Weather"_s, {u"東京の天気は晴れです"_s, u"ソウル 날씨 맑음"_s});
        chat(u"Party"_s, {u"party 🎉🎉 time"_s, u"👍"_s});
        chat(u"Boundary"_s, {u"we watched the sunrise"_s, u"set off at dawn"_s});
        chat(u"Roles"_s, {u"the role of the assistant here"_s, u"fine"_s});
        chat(u"French"_s, {u"un bel Été"_s, u"zx"_s});
        chat(u"Long"_s, {longText(u'!')});
        // A folder given a transcript: "zanzibar" must find nothing through it.
        const QString folderWithChat = add(u"Old folder"_s, u"0"_s, 1);
        _store->saveConversation(kNotebook, folderWithChat, u"m"_s, messagesJson({u"zanzibar"_s}));
        // A note whose content, not its title or messages, matches "budget".
        _ids.insert(u"Budget note"_s, add(u"Budget note"_s, u"0"_s, 0, u"quarterly budget"_s));
        // A transcript that is not JSON: found by nothing, breaks nothing.
        const QString broken = add(u"Broken"_s);
        // The row goes in through a connection of its own, past the store, so only the search and
        // the reference meet a transcript that is not JSON.
        QSqlDatabase raw = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"raw.broken"_s);
        raw.setDatabaseName(notebookPath());
        raw.open();
        QSqlQuery(raw).exec(u"INSERT INTO conversations VALUES ('x1', '%1', '[{\"content\": \"broken', 'm', "
                            "'2024-01-01T00:00:00.000', '2024-01-01T00:00:00.000')"_s.arg(broken));
        raw.close();
        // The handle is dropped before removeDatabase, so Qt sees no connection in use.
        raw = QSqlDatabase();
        QSqlDatabase::removeDatabase(u"raw.broken"_s);
        // The filler chats add many matches for broad queries such as the single space.
        for (int i = 0; i < 24; ++i)
            chat(u"Filler %1"_s.arg(i), {u"an ordinary question number %1 about the model"_s.arg(i),
                                         u"an ordinary answer with a table and some code"_s});
    }

    SearchIndex *readyIndex()
    {
        SearchIndex *index = _store->searchIndex(kNotebook);
        index->ensureCurrent();
        // QTRY macros return from the enclosing function on failure, which must return void; the
        // lambda gives them one while readyIndex returns the index.
        [&] { QTRY_COMPARE_WITH_TIMEOUT(index->state(), SearchIndex::State::Ready, kBuildTimeout); }();
        return index;
    }

    // The indexed search, the scan and the reference agree on text.
    void compareAll(const QString &text, const char *where)
    {
        SearchIndex *index = _store->searchIndex(kNotebook);
        const QStringList expected = expectedIds(notebookPath(), text);
        // State is checked before and after the search, so a search alone must not take the index
        // out of Ready.
        QVERIFY2(index->state() == SearchIndex::State::Ready, where);
        QCOMPARE(idsOf(_store->searchNotes(kNotebook, text)), expected);
        QVERIFY2(index->state() == SearchIndex::State::Ready, where);
        // With the index switched off the store scans, and must return the same list; it is
        // switched back on so later steps use the index again.
        _store->setSearchIndexEnabled(false);
        QCOMPARE(idsOf(_store->searchNotes(kNotebook, text)), expected);
        _store->setSearchIndexEnabled(true);
    }

    // Empty when the sqlite3 command line is not installed.
    QString sqlite3() const { return QStandardPaths::findExecutable(u"sqlite3"_s); }

    void openStore()
    {
        // The old store is destroyed on this assignment, before the new one sets its directory and
        // initializes, so the new one opens files the old one has let go.
        _store = std::make_unique<DatabaseService>();
        _store->setDatabasesDirectory(_root->path());
        _store->initialize();
    }

private slots:
    // The notebook is written once; every test starts from a copy.
    void initTestCase()
    {
        ParvelloTest::isolate();
        _root = std::make_unique<QTemporaryDir>();
        QVERIFY(_root->isValid());
        openStore();
        _store->createLocalNotebook(kNotebook);
        fill();
        // The store is closed before the directory becomes the template, so it no longer holds the
        // notebook file.
        _store.reset();
        _template = std::move(_root);
    }

    void init()
    {
        _root = std::make_unique<QTemporaryDir>();
        QVERIFY(_root->isValid());
        // Only the notebook file is copied, not any index file, so a test's first ensureCurrent
        // must build its index.
        QVERIFY(QDir().mkpath(QFileInfo(notebookPath()).absolutePath()));
        QVERIFY(QFile::copy(_template->filePath(u"parvello/conversations/"_s + kNotebook + u".covdata"_s),
                            notebookPath()));
        openStore();
    }

    void cleanup()
    {
        // The store goes before its directory, so nothing is open when the temporary directory is
        // removed.
        _store.reset();
        _root.reset();
    }

    void sameResultsAsScan_data()
    {
        QTest::addColumn<QString>("text");
        // Titles of the expected results in their order: for "lisbon", Planning was made after
        // Lisbon Trips and so comes first.
        QTest::addColumn<QStringList>("titles");  // checked as well, to keep the table honest

        QTest::newRow("mixed case ASCII") << u"quickBROWN"_s << QStringList{u"Planning"_s};
        QTest::newRow("folder title and transcript") << u"lisbon"_s << QStringList{u"Planning"_s, u"Lisbon Trips"_s};
        // Percent and underscore are LIKE wildcards; here they must match only themselves.
        QTest::newRow("percent is literal") << u"50%"_s << QStringList{u"Sales"_s};
        QTest::newRow("only percent") << u"%"_s << QStringList{u"Sales"_s};
        QTest::newRow("underscore is literal") << u"e_c"_s << QStringList{u"Code style"_s};
        QTest::newRow("double quotes") << u"\"hello\""_s << QStringList{u"Quotes"_s};
        QTest::newRow("single quote") << u"it's"_s << QStringList{u"Quotes"_s};
        QTest::newRow("CJK, three characters") << u"東京の"_s << QStringList{u"Weather"_s};
        QTest::newRow("CJK, two characters") << u"天気"_s << QStringList{u"Weather"_s};
        QTest::newRow("Hangul") << u"날씨 맑"_s << QStringList{u"Weather"_s};
        QTest::newRow("one emoji") << u"👍"_s << QStringList{u"Party"_s};
        QTest::newRow("emoji and text") << u"🎉🎉 t"_s << QStringList{u"Party"_s};
        QTest::newRow("one character") << u"Z"_s << QStringList{u"French"_s};
        QTest::newRow("two characters") << u"zx"_s << QStringList{u"French"_s};
        // Messages are not joined, so a word spread over two of them is not found.
        QTest::newRow("word across a message boundary") << u"sunriseset"_s << QStringList{};
        QTest::newRow("word inside one message") << u"sunrise"_s << QStringList{u"Boundary"_s};
        // Only message content is searched: the quoted key "role" and the JSON between messages
        // find nothing.
        QTest::newRow("JSON key is not message text") << u"\"role\""_s << QStringList{};
        QTest::newRow("role in a message") << u"role"_s << QStringList{u"Roles"_s};
        QTest::newRow("JSON structure") << u"\",\"content"_s << QStringList{};
        // No case folding beyond ASCII: "été" misses "Été".
        QTest::newRow("non-ASCII letters exact case") << u"été"_s << QStringList{};
        QTest::newRow("non-ASCII same case") << u"Été"_s << QStringList{u"French"_s};
        QTest::newRow("note content") << u"BUDGET"_s << QStringList{u"Budget note"_s};
        QTest::newRow("folder never through its transcript") << u"zanzibar"_s << QStringList{};
        QTest::newRow("white space") << u" "_s << QStringList{};  // titles checked by the reference only
        QTest::newRow("100 KB text found") << longText(u'!') << QStringList{u"Long"_s};
        QTest::newRow("100 KB text absent") << longText(u'?') << QStringList{};
        // A lone high and a lone low surrogate around "abc"; the query must find nothing and not
        // fail.
        QTest::newRow("lone surrogates") << (QString(QChar(0xD800)) + u"abc"_s + QChar(0xDC00)) << QStringList{};
        QTest::newRow("absent") << u"no such words"_s << QStringList{};
    }

    void sameResultsAsScan()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, titles);
        readyIndex();
        const QString before = sha1(notebookPath());
        compareAll(text, "indexed");
        // The single space matches too many items to list; only the reference checks it.
        if (text != u" ") {
            QStringList found;
            for (const Note &note : _store->searchNotes(kNotebook, text))
                found.append(note.title());
            QCOMPARE(found, titles);
        }
        // Searching, with or without the index, never changes the notebook's bytes.
        QCOMPARE(sha1(notebookPath()), before);
    }

    void followsWrites_data()
    {
        QTest::addColumn<QString>("write");
        QTest::addColumn<QStringList>("queries");
        // Only the first query's outcome is asserted; the others are compared with the reference.
        QTest::addColumn<bool>("found");  // whether the first query finds something afterwards

        QTest::newRow("new chat") << u"new chat"_s << QStringList{u"platypus"_s} << true;
        QTest::newRow("rename") << u"rename"_s << QStringList{u"platypus"_s, u"weather"_s} << true;
        QTest::newRow("streamed reply saved") << u"reply"_s << QStringList{u"platypus"_s, u"晴れ"_s} << true;
        QTest::newRow("copy of a folder") << u"copy"_s << QStringList{u"quickbrown"_s, u"lisbon"_s} << true;
        QTest::newRow("duplicate") << u"duplicate"_s << QStringList{u"50%"_s} << true;
        QTest::newRow("move") << u"move"_s << QStringList{u"snake_case"_s} << true;
        QTest::newRow("delete of a folder") << u"delete"_s << QStringList{u"quickbrown"_s, u"lisbon"_s} << false;
        QTest::newRow("clear all messages") << u"clear"_s << QStringList{u"sunrise"_s, u"dawn"_s} << false;
        QTest::newRow("checked saves of the changed messages only")
            << u"tail"_s << QStringList{u"platypus"_s, u"wombat"_s, u"晴れ"_s, u"streamed"_s} << true;
        QTest::newRow("a message too long for the trigram table")
            << u"long"_s << QStringList{u"platypus"_s, u"pla"_s, u"xxxxx"_s, u"x"_s} << true;
    }

    void followsWrites()
    {
        QFETCH(QString, write);
        QFETCH(QStringList, queries);
        QFETCH(bool, found);
        SearchIndex *index = readyIndex();
        QSignalSpy changes(index, &SearchIndex::progressChanged);

        if (write == u"new chat") {
            chat(u"Zoo"_s, {u"a PLATYPUS swims"_s});
        } else if (write == u"rename") {
            _store->updateNoteTitle(kNotebook, _ids[u"Quotes"_s], u"Platypus weather"_s);
        } else if (write == u"reply") {
            // The second save replaces 晴れ with 雨, so the index must drop the old text and "晴れ"
            // finds nothing in this chat.
            _store->saveConversation(kNotebook, _ids[u"Weather"_s], u"m"_s,
                                     messagesJson({u"東京の天気は晴れです"_s, u"and a platypus"_s}));
            _store->saveConversation(kNotebook, _ids[u"Weather"_s], u"m"_s,
                                     messagesJson({u"東京の天気は雨です"_s, u"and a platypus, streamed"_s}));
        } else if (write == u"copy") {
            const Note trips = _store->getNote(kNotebook, _ids[u"Lisbon Trips"_s]);
            // Copying the folder with Planning into the new Archive folder makes two chats match
            // "quickbrown".
            const QString target = add(u"Archive"_s, u"0"_s, 1);
            _store->copyNoteToParent(kNotebook, trips, target);
        } else if (write == u"duplicate") {
            _store->duplicateNote(kNotebook, _ids[u"Sales"_s], u"0"_s);
        } else if (write == u"move") {
            _store->moveNoteToParent(kNotebook, _ids[u"Code style"_s], _ids[u"Lisbon Trips"_s]);
        } else if (write == u"delete") {
            // Deleting the folder takes the chat inside it out of the index too, as the findNotes
            // check shows.
            _store->deleteNote(kNotebook, _ids[u"Lisbon Trips"_s]);
        } else if (write == u"clear") {
            // An empty array clears all of the chat's messages.
            _store->saveConversation(kNotebook, _ids[u"Boundary"_s], u"m"_s, u"[]"_s);
        } else if (write == u"tail") {
            // A chat process's saves: the first one in full, then the
            // messages from the first changed one on.
            const QString id = _ids[u"Weather"_s];
            // The stored transcript that the first checked save is compared against.
            QByteArray basis = _store->getConversation(kNotebook, id)->value(u"messages"_s).toString().toUtf8();
            const QString first = u"東京の天気は晴れです"_s;
            const QString second = u"ソウル 날씨 맑음"_s;
            const QList<std::pair<int, QStringList>> saves = {
                {-1, {first, second, u"and the wombat?"_s, QString()}},
                {3, {u"a wom"_s}},
                {3, {u"a wombat and a platypus, streamed"_s}},
                {2, {u"and the platypus?"_s, u"streamed"_s}},
            };
            QStringList texts;
            for (const auto &[unchanged, tail] : saves) {
                // Keeps the first unchanged messages and appends the tail: the saves give four
                // messages ending "a wom", then "a wombat and a platypus, streamed", then from the
                // third on "and the platypus?" and "streamed", so "wombat" ends up found nowhere.
                texts = (unchanged < 0 ? QStringList() : texts.mid(0, unchanged)) + tail;
                const QByteArray json = messagesJson(texts).toUtf8();
                const auto result = _store->saveConversationChecked(kNotebook, id, u"m"_s, json, basis,
                                                                    {.unchanged = unchanged, .texts = tail});
                QCOMPARE(result.outcome, DatabaseService::SaveOutcome::Saved);
                // Each checked save names the bytes of the previous one as its basis.
                basis = json;
            }
        } else if (write == u"long") {
            // A message longer than longMessage x's still has its platypus found, while "Zoo 2"
            // gives the short x queries a match of its own.
            chat(u"Zoo"_s, {QString(SearchIndexBuilder::longMessage, u'x') + u" a PLATYPUS swims"_s, u"short"_s});
            chat(u"Zoo 2"_s, {u"xxxxx"_s});
        }

        // Kept current in place: never closed, never rebuilt.
        QCOMPARE(changes.count(), 0);
        QCOMPARE(index->state(), SearchIndex::State::Ready);
        for (const QString &query : queries)
            compareAll(query, qPrintable(query));
        QCOMPARE(!_store->searchNotes(kNotebook, queries.first()).isEmpty(), found);
        if (write == u"copy")
            QCOMPARE(_store->searchNotes(kNotebook, u"quickbrown"_s).size(), 2);
        if (write == u"delete")
            QCOMPARE(index->findNotes(u"QuickBrown"_s), std::optional<QStringList>(QStringList{}));

        // A later run opens the same file without building it again.
        const QString file = index->path();
        openStore();
        // A true ensureCurrent means the existing file is taken as current and no build starts.
        QVERIFY(_store->searchIndex(kNotebook)->ensureCurrent());
        QCOMPARE(_store->searchIndex(kNotebook)->path(), file);
        for (const QString &query : queries)
            compareAll(query, "reopened");
    }

    // The saves of a streaming reply leave the index to the last one; other
    // chats written meanwhile are indexed at once, but until the reply's
    // last save the index file does not claim to follow the notebook.
    void replyIndexedWithItsLastSave()
    {
        SearchIndex *index = readyIndex();
        QSignalSpy changes(index, &SearchIndex::progressChanged);
        const QString id = _ids[u"Weather"_s];
        QByteArray basis = _store->getConversation(kNotebook, id)->value(u"messages"_s).toString().toUtf8();
        const QString first = u"東京の天気は晴れです"_s;
        const QString second = u"ソウル 날씨 맑음"_s;
        // Each save moves basis on to what it wrote, as a chat process would; the lambda reports
        // whether the save was Saved.
        const auto save = [&](const QStringList &texts, const DatabaseService::TranscriptChange &change) {
            const QByteArray json = messagesJson(texts).toUtf8();
            const auto result = _store->saveConversationChecked(kNotebook, id, u"m"_s, json, basis, change);
            basis = json;
            return result.outcome == DatabaseService::SaveOutcome::Saved;
        };
        // Reads the stamp in the index file's meta table through a read-only connection of its
        // own; an empty optional means no stamp could be read. The inner scope ends the handles
        // before removeDatabase.
        const auto storedStamp = [&] {
            std::optional<quint32> stamp;
            {
                QSqlDatabase raw = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"raw.stamp"_s);
                raw.setDatabaseName(index->path());
                raw.setConnectOptions(u"QSQLITE_OPEN_READONLY"_s);
                raw.open();
                QSqlQuery query(raw);
                if (query.exec(u"SELECT value FROM meta WHERE key = 'stamp'"_s) && query.next())
                    stamp = query.value(0).toUInt();
                raw.close();
            }
            QSqlDatabase::removeDatabase(u"raw.stamp"_s);
            return stamp;
        };

        // indexLater saves leave the index to a later save of the same reply.
        QVERIFY(save({first, second, u"and a platy"_s}, {.indexLater = true}));
        QVERIFY(save({first, second, u"and a platypus, strea"_s}, {.indexLater = true}));
        // Written last, the other chat would mark the file current if
        // anything did.
        chat(u"Zoo"_s, {u"a wombat swims"_s});
        QCOMPARE(index->state(), SearchIndex::State::Ready);
        compareAll(u"wombat"_s, "another chat meanwhile");
        // While the reply is pending, the index file's stamp must not equal the notebook's.
        QVERIFY(storedStamp() != SearchIndex::notebookStamp(notebookPath()));

        // The last save names one changed message after the first two; only then does the stamp
        // follow the notebook.
        QVERIFY(save({first, second, u"and a platypus, streamed"_s}, {.unchanged = 2, .texts = {u"and a platypus, streamed"_s}}));
        QCOMPARE(storedStamp(), SearchIndex::notebookStamp(notebookPath()));
        QCOMPARE(changes.count(), 0);
        QCOMPARE(index->state(), SearchIndex::State::Ready);
        for (const QString &query : {u"platypus"_s, u"streamed"_s, u"wombat"_s, u"晴れ"_s})
            compareAll(query, qPrintable(query));
        // The pending saves left no trace: only the Weather chat holds "platypus".
        QCOMPARE(idsOf(_store->searchNotes(kNotebook, u"platypus"_s)), QStringList{id});
    }

    void largeWriteAppliedBetweenEvents()
    {
        // More chats than are applied at once: they go in between events,
        // and searches scan until they are all in.
        const QString folder = add(u"Big folder"_s, u"0"_s, 1);
        // Twelve chats in one folder; copying the folder below adds twelve more, more than are
        // applied at once.
        for (int i = 0; i < 12; ++i)
            chat(u"Big %1"_s.arg(i), {u"a wombat number %1"_s.arg(i)}, folder);
        SearchIndex *index = readyIndex();
        _store->copyNoteToParent(kNotebook, _store->getNote(kNotebook, folder), u"0"_s);
        // Still Building right after the copy, yet the search below must already give the full
        // answer from a scan.
        QCOMPARE(index->state(), SearchIndex::State::Building);
        QCOMPARE(idsOf(_store->searchNotes(kNotebook, u"wombat"_s)), expectedIds(notebookPath(), u"wombat"_s));
        // 12 originals and 12 copies.
        QCOMPARE(_store->searchNotes(kNotebook, u"wombat"_s).size(), 24);
        QTRY_COMPARE_WITH_TIMEOUT(index->state(), SearchIndex::State::Ready, kBuildTimeout);
        QCOMPARE(index->findNotes(u"wombat"_s)->size(), 24);
        compareAll(u"wombat number 1"_s, "caught up");
    }

    void changedBehindOurBack()
    {
        // The change must come from another process, so the store has no part in it.
        const QString tool = sqlite3();
        QVERIFY2(!tool.isEmpty(), "the sqlite3 command line is needed (scripts/deps.sh installs it)");
        SearchIndex *index = readyIndex();
        // The index answers with an empty list: no note holds "narwhal" before the change.
        QCOMPARE(index->findNotes(u"narwhal"_s), std::optional<QStringList>(QStringList{}));

        QProcess process;
        // Replaces the Sales transcript, so after the rebuild "50%" finds nothing and "narwhal"
        // finds Sales.
        process.start(tool, {notebookPath(),
                             u"UPDATE conversations SET messages = '[{\"role\":\"user\",\"content\":\"a NARWHAL "
                             "here\"}]' WHERE titleitem_id = '%1'"_s.arg(_ids[u"Sales"_s])});
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 0);

        // At once: the right answer from a scan while the index is rebuilt.
        QCOMPARE(idsOf(_store->searchNotes(kNotebook, u"narwhal"_s)), QStringList{_ids[u"Sales"_s]});
        QCOMPARE(index->state(), SearchIndex::State::Building);
        QTRY_COMPARE_WITH_TIMEOUT(index->state(), SearchIndex::State::Ready, kBuildTimeout);
        QCOMPARE(index->findNotes(u"narwhal"_s), std::optional<QStringList>(QStringList{_ids[u"Sales"_s]}));
        QCOMPARE(index->findNotes(u"50%"_s), std::optional<QStringList>(QStringList{}));
        compareAll(u"narwhal"_s, "rebuilt");
    }

    void writesDuringBuildAreKept()
    {
        SearchIndex *index = _store->searchIndex(kNotebook);
        // The fresh copy of the notebook has no index, so ensureCurrent returns false and starts a
        // build.
        QVERIFY(!index->ensureCurrent());
        QCOMPARE(index->state(), SearchIndex::State::Building);
        // Both writes happen during the build; the finished index must hold the new chat and not
        // the deleted one.
        chat(u"Written while building"_s, {u"an okapi appears"_s});
        _store->deleteNote(kNotebook, _ids[u"Party"_s]);
        QTRY_COMPARE_WITH_TIMEOUT(index->state(), SearchIndex::State::Ready, kBuildTimeout);
        QCOMPARE(index->findNotes(u"okapi"_s), std::optional<QStringList>(QStringList{_ids[u"Written while building"_s]}));
        QCOMPARE(index->findNotes(u"🎉🎉"_s), std::optional<QStringList>(QStringList{}));
        compareAll(u"okapi"_s, "after build");
    }

    void unusableIndexFile_data()
    {
        // Each row damages the index file in one way between two store sessions: garbage bytes,
        // zero length, a wrong format value in meta, a missing fts table, or read-only
        // permissions.
        QTest::addColumn<QString>("damage");
        QTest::newRow("not a database") << u"garbage"_s;
        QTest::newRow("empty file") << u"empty"_s;
        QTest::newRow("other format") << u"format"_s;
        QTest::newRow("table missing") << u"table"_s;
        QTest::newRow("read-only") << u"read-only"_s;
    }

    void unusableIndexFile()
    {
        QFETCH(QString, damage);
        const QString file = readyIndex()->path();
        openStore();  // the old store closes the index
        {
            // The damage is done through a connection of its own, which is closed and removed
            // before the store reads the file.
            QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"damage"_s);
            db.setDatabaseName(file);
            db.open();
            if (damage == u"format")
                QSqlQuery(db).exec(u"UPDATE meta SET value = '0' WHERE key = 'format'"_s);
            if (damage == u"table")
                QSqlQuery(db).exec(u"DROP TABLE fts"_s);
            db.close();
        }
        QSqlDatabase::removeDatabase(u"damage"_s);
        // The file is truncated to zero bytes, and for "garbage" then filled with 8192 'x' bytes.
        if (damage == u"garbage" || damage == u"empty") {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            if (damage == u"garbage")
                f.write(QByteArray(8192, 'x'));
        }
        if (damage == u"read-only")
            QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        const QString notebookBefore = sha1(notebookPath());
        const QString indexBefore = sha1(file);

        // Right at once, from the scan.
        const QStringList expected = expectedIds(notebookPath(), u"lisbon"_s);
        QCOMPARE(idsOf(_store->searchNotes(kNotebook, u"lisbon"_s)), expected);
        SearchIndex *index = _store->searchIndex(kNotebook);
        if (damage == u"read-only") {
            // Left as the user made it; search keeps scanning, and says why.
            QCOMPARE(index->state(), SearchIndex::State::Failed);
            QVERIFY(index->lastError().contains(u"read-only"_s));
            _store->saveConversation(kNotebook, _ids[u"Sales"_s], u"m"_s, messagesJson({u"lisbon again"_s}));
            QCOMPARE(idsOf(_store->searchNotes(kNotebook, u"lisbon"_s)), expectedIds(notebookPath(), u"lisbon"_s));
            QCOMPARE(sha1(file), indexBefore);
            return;
        }
        // Any other damage is rebuilt to Ready in the background, and the notebook stays
        // untouched.
        QTRY_COMPARE_WITH_TIMEOUT(index->state(), SearchIndex::State::Ready, kBuildTimeout);
        QCOMPARE(sha1(notebookPath()), notebookBefore);
        compareAll(u"lisbon"_s, "rebuilt");
    }

    void fullDisk()
    {
        const QString before = sha1(notebookPath());
        SearchIndex *index = _store->searchIndex(kNotebook);
        // Caps the index file at 8 pages, too few for this notebook, so the build fails as if the
        // disk were full.
        index->setMaxPages(8);
        QSignalSpy changes(index, &SearchIndex::progressChanged);
        QCOMPARE(idsOf(_store->searchNotes(kNotebook, u"quickbrown"_s)), expectedIds(notebookPath(), u"quickbrown"_s));
        QTRY_COMPARE_WITH_TIMEOUT(index->state(), SearchIndex::State::Failed, kBuildTimeout);
        QVERIFY2(index->lastError().contains(u"full"_s), qPrintable(index->lastError()));
        // A failed build leaves neither the index file nor its .tmp file behind.
        QVERIFY(!QFile::exists(index->path()));
        QVERIFY(!QFile::exists(index->path() + u".tmp"_s));
        // Searches go on with the scan, and do not try again at every key.
        QCOMPARE(idsOf(_store->searchNotes(kNotebook, u"50%"_s)), expectedIds(notebookPath(), u"50%"_s));
        QCOMPARE(index->state(), SearchIndex::State::Failed);
        QCOMPARE(sha1(notebookPath()), before);

        // Room again: the next check after the pause builds it.
        index->setMaxPages(0);
        // With the cap set to 0 and no retry pause, the next ensureCurrent tries again at once.
        index->setRetryPause(0);
        index->ensureCurrent();
        QTRY_COMPARE_WITH_TIMEOUT(index->state(), SearchIndex::State::Ready, kBuildTimeout);
        compareAll(u"50%"_s, "after room");
    }

    void notebookKeepsItsSchema()
    {
        const QString schemaSql = u"SELECT type, name, sql FROM sqlite_master ORDER BY name"_s;
        // The notebook's schema is read before the index exists, to show that neither building nor
        // updating the index adds anything to it.
        const QList<QVariantList> before = Reader(notebookPath()).rows(schemaSql);
        readyIndex();
        _store->saveConversation(kNotebook, _ids[u"Sales"_s], u"m"_s, messagesJson({u"more"_s}));
        _store->searchNotes(kNotebook, u"more"_s);
        QCOMPARE(Reader(notebookPath()).rows(schemaSql), before);
        // The notebook's user_version is still the value this comparison expects after the index
        // was built and updated.
        QCOMPARE(Reader(notebookPath()).rows(u"PRAGMA user_version"_s), (QList<QVariantList>{{11}}));
        // The side file is no notebook.
        _store->loadNotebooks();
        // The index file next to the notebook is not counted as a notebook.
        QCOMPARE(_store->getNotebooks().size(), 1);
    }

    void snippets_data()
    {
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("snippet");
        QTest::addColumn<QString>("match");

        QTest::newRow("short text whole") << QStringList{u"no"_s, u"Say Hello there"_s} << u"hello"_s
                                          << u"Say Hello there"_s << u"Hello"_s;
        QTest::newRow("line breaks flattened") << QStringList{u"one\ntwo\tthree"_s} << u"two"_s
                                               << u"one two three"_s << u"two"_s;
        // Sixty a's, " word ", "match" and 200 b's: the snippet keeps "word " before the match and
        // 80 b's after it, with an ellipsis on each cut side; the upper-case query still finds the
        // lower-case "match".
        QTest::newRow("cut on both sides")
            << QStringList{QString(60, u'a') + u" word "_s + u"match"_s + QString(200, u'b')} << u"MATCH"_s
            << u"…word match"_s + QString(80, u'b') + u"…"_s << u"match"_s;
        // Without a match both the snippet and the located text are empty.
        QTest::newRow("no match") << QStringList{u"abc"_s} << u"zzz"_s << QString() << QString();
    }

    void snippets()
    {
        QFETCH(QStringList, texts);
        QFETCH(QString, query);
        QFETCH(QString, snippet);
        QFETCH(QString, match);
        const SearchText::Snippet result = SearchText::snippet(texts, query);
        QCOMPARE(result.text, snippet);
        // start and length locate the match inside the snippet, in the snippet's own case.
        QCOMPARE(result.text.mid(result.start, result.length), match);
    }
};

QTEST_GUILESS_MAIN(TestSearchIndex)
#include "tst_searchindex.moc"
