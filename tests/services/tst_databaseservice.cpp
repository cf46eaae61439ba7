// The notebook store on real files in a temporary folder: the notebooks
// folder and its listing, the schema of a new file, upgrades, newer and
// damaged files, switching between notebooks, and every row operation.
#include "testsupport.h"
#include "services/databaseservice.h"
#include "services/databasetime.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

// The notebook most cases work in; openTestNotebook creates it, so its file is Test.covdata in
// dir().
const QString kNotebook = QStringLiteral("Test");
// The order treated as normal; the getNotesOrder rows show that unsupported orders give the same
// list as this one.
const QString kDefaultOrder = QStringLiteral("updated_at DESC");

// A connection of the test's own, to look at a file (or prepare one) beside
// the store.
class RawFile final
{
public:
    // Each RawFile registers its own QSQLITE connection under a new name, "raw.1", "raw.2" and so
    // on, so several can be open at once beside the store's own connection. SQLite creates a
    // missing file on open, which is how the upgrade and clash cases make their files. A failed
    // open is not reported here; it shows up as the error text from exec or rows.
    explicit RawFile(const QString &path)
        : _name(QStringLiteral("raw.%1").arg(++_count))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _name);
        db.setDatabaseName(path);
        db.open();
    }
    // database(_name, false) fetches the connection without opening it. Close comes before
    // removeDatabase, and no QSqlQuery outlives the member function that made it, so nothing still
    // uses the connection when it is removed.
    ~RawFile()
    {
        QSqlDatabase::database(_name, false).close();
        QSqlDatabase::removeDatabase(_name);
    }
    // Copies are refused because two objects would close and remove the same named connection.
    RawFile(const RawFile &) = delete;
    RawFile &operator=(const RawFile &) = delete;

    // "" on success, else the error.
    QString exec(const QString &sql, const QVariantList &args = {}) const
    {
        // Arguments are bound in order with addBindValue, one per "?" in the statement; a
        // statement that fails to prepare, such as one with a syntax error, returns its error text
        // as well.
        QSqlQuery query(QSqlDatabase::database(_name, false));
        if (!query.prepare(sql))
            return query.lastError().text();
        for (const QVariant &arg : args)
            query.addBindValue(arg);
        return query.exec() ? QString() : query.lastError().text();
    }

    // Collects every row as a list of column values, with SQL NULL as a null QVariant so expected
    // rows can write QVariant(). On failure the result is one row holding "error: " and the
    // message, so a QCOMPARE against expected rows prints the error instead of an empty list.
    QList<QVariantList> rows(const QString &sql, const QVariantList &args = {}) const
    {
        QSqlQuery query(QSqlDatabase::database(_name, false));
        query.prepare(sql);
        for (const QVariant &arg : args)
            query.addBindValue(arg);
        QList<QVariantList> result;
        if (!query.exec())
            return {{QStringLiteral("error: ") + query.lastError().text()}};
        while (query.next()) {
            QVariantList row;
            // record().count() is the number of columns, the same for every row of the result.
            for (int i = 0; i < query.record().count(); ++i)
                row.append(query.isNull(i) ? QVariant() : query.value(i));
            result.append(row);
        }
        return result;
    }

    // The first column of the first row, or a null QVariant when there are no rows; after a
    // failure this is the "error: " text from rows.
    QVariant value(const QString &sql, const QVariantList &args = {}) const
    {
        const QList<QVariantList> all = rows(sql, args);
        return all.isEmpty() ? QVariant() : all.first().value(0);
    }

    // The argument is pasted after FROM, so callers may add a WHERE clause: count("sqlite_master
    // WHERE name = 'version'") gives the number of tables named version.
    int count(const QString &table) const
    {
        return value(QStringLiteral("SELECT count(*) FROM ") + table).toInt();
    }

private:
    // Shared by all RawFile objects of the run and never reset, so no connection name is used
    // twice.
    static inline int _count = 0;
    QString _name;
};

// The message of the DatabaseError the call throws, "" when it succeeds.
QString errorOf(const std::function<void()> &call)
{
    // Only DatabaseError is caught, so any other exception still ends the case; for example,
    // getNote of an unknown id gives "Note not found".
    try {
        call();
    } catch (const DatabaseError &e) {
        return e.message();
    }
    return {};
}

// Keeps the listing's order, so a comparison with an expected list checks order as well as
// membership.
QStringList ids(const QList<Notebook> &notebooks)
{
    QStringList result;
    for (const Notebook &n : notebooks)
        result.append(n.id());
    return result;
}

// Titles in the order the store returned the notes, for comparison with expected lists.
QStringList titles(const QList<Note> &notes)
{
    QStringList result;
    for (const Note &n : notes)
        result.append(n.title());
    return result;
}

// A two-message JSON transcript: a user message with the given text and an assistant reply "ok".
// The text goes in through arg without escaping, so callers pass plain words. Every transcript
// holds the keys "role" and "content", which the search row for "role" relies on.
QString transcript(const QString &text)
{
    return QStringLiteral(R"([{"role":"user","content":"%1"},{"role":"assistant","content":"ok"}])").arg(text);
}

// Brings a stored statement to one line: simplified collapses line breaks and runs of spaces to
// one space, then the spaces just inside parentheses go, so "t( id )" becomes "t(id)" while
// "REFERENCES titleitems (id)" keeps the space before its parenthesis.
QString normalised(QString sql)
{
    sql = sql.simplified();
    sql.replace(QLatin1String("( "), QLatin1String("("));
    sql.replace(QLatin1String(" )"), QLatin1String(")"));
    return sql;
}

// The tables a version-10 file already has (the same as today's), written
// here independently of the store.
const QStringList kVersion10Schema{
    QStringLiteral("CREATE TABLE titleitems (id TEXT PRIMARY KEY, title TEXT NOT NULL, is_folder INTEGER DEFAULT 0, "
                   "parent_id TEXT DEFAULT '0', content TEXT, tags TEXT, created_at TEXT NOT NULL, "
                   "updated_at TEXT NOT NULL)"),
    QStringLiteral("CREATE TABLE conversations (id TEXT PRIMARY KEY, titleitem_id TEXT NOT NULL, messages TEXT NOT "
                   "NULL, model_id TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)"),
    QStringLiteral("INSERT INTO titleitems VALUES ('old1', 'Old chat', 0, '0', '', '', '2023-03-04T05:06:07.089', "
                   "'2023-03-04T05:06:07.089')"),
};

// The written time form: 23 characters, or 26 with microseconds.
const QRegularExpression kTimeForm(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?$)"));
// The form of ids the store generates for new notes and conversations: 32 lowercase hexadecimal
// digits.
const QRegularExpression kCompactId(QStringLiteral("^[0-9a-f]{32}$"));

} // namespace

// init gives every case, and every data row, a fresh temporary root and a fresh store; cleanup
// removes both.
class TestDatabaseService final : public QObject
{
    Q_OBJECT

private:
    // The temporary folder the notebooks live under; removing it deletes every file a case made.
    std::unique_ptr<QTemporaryDir> _root;
    std::unique_ptr<DatabaseService> _store;
    // Noon on 1 January 2024, local time. add() places notes at minute offsets from it, so stored
    // times are predictable and lie well before any time the store stamps itself.
    QDateTime _base = QDateTime(QDate(2024, 1, 1), QTime(12, 0), Qt::LocalTime);

    // The notebooks folder the store makes under the root given to setDatabasesDirectory;
    // freshFolder checks the store reports this same path.
    QString dir() const { return _root->filePath(QStringLiteral("parvello/conversations")); }
    // Each notebook is one file, its name plus ".covdata".
    QString file(const QString &notebook) const { return dir() + QLatin1Char('/') + notebook + QStringLiteral(".covdata"); }

    // Makes an entry under dir(): a name ending in "/" makes a folder, anything else an empty file
    // with its parent folders made first, so "sub/d.covdata" gives a folder sub holding d.covdata.
    // Opening with WriteOnly creates the file, and QFile closes it when it leaves scope.
    void touch(const QString &relative)
    {
        const QString path = dir() + QLatin1Char('/') + relative;
        if (relative.endsWith(QLatin1Char('/'))) {
            QDir().mkpath(path);
            return;
        }
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
    }

    // A note of the test notebook; minute orders the update times.
    QString add(const QString &title, const QString &parent = QStringLiteral("0"), int isFolder = 0, int minute = 0,
                const QString &content = QString())
    {
        // Minute n is n × 60 seconds after _base, and created and updated times are the same, so
        // under updated_at DESC a note at minute 3 lists before one at minute 1. Returns the id
        // the store gave the new row.
        const QDateTime t = _base.addSecs(60 * minute);
        return _store->insertNote(kNotebook, Note(Note::Fields{.title = title,
                                                               .content = content,
                                                               .parentId = parent,
                                                               .isFolder = isFolder,
                                                               .createdAt = t,
                                                               .updatedAt = t}));
    }

    // initialize has to come first: beforeInitialize shows every call fails until it has run. A
    // new notebook starts with one root note titled "Default", which many expected lists include.
    void openTestNotebook()
    {
        _store->initialize();
        _store->createLocalNotebook(kNotebook);
    }

private slots:
    void initTestCase() { ParvelloTest::isolate(); }

    // Only the root path is set here; each case calls initialize itself, so beforeInitialize can
    // see the store as it is before that call.
    void init()
    {
        _root = std::make_unique<QTemporaryDir>();
        QVERIFY(_root->isValid());
        _store = std::make_unique<DatabaseService>();
        _store->setDatabasesDirectory(_root->path());
    }

    // The store is destroyed before the folder, so its connection is closed before the files are
    // deleted.
    void cleanup()
    {
        _store.reset();
        _root.reset();
    }

    // ---- files and schema ----

    void beforeInitialize()
    {
        // Listing, creating and reading all fail with the same message, and the notebooks folder
        // is not made as a side effect.
        const QString expected = QStringLiteral("Database path not initialized");
        QCOMPARE(errorOf([&] { _store->getNotebooks(); }), expected);
        QCOMPARE(errorOf([&] { _store->createLocalNotebook(QStringLiteral("Work")); }), expected);
        QCOMPARE(errorOf([&] { _store->getNotes(QStringLiteral("Work"), QStringLiteral("0"), kDefaultOrder); }),
                 expected);
        QVERIFY(!QDir(dir()).exists());
    }

    // initialize makes the folder, reports it in QDir::cleanPath form and logs it; an empty folder
    // lists no notebooks.
    void freshFolder()
    {
        ParvelloTest::LogCapture log;
        _store->initialize();
        QVERIFY(QDir(dir()).exists());
        QCOMPARE(_store->notebooksDirectory(), QDir::cleanPath(dir()));
        QVERIFY(_store->getNotebooks().isEmpty());
        QVERIFY(log.lines().contains(QStringLiteral("Database path: ") + QDir::cleanPath(dir())));
    }

    // Entries to create and the notebook ids the listing must give. Only files directly in the
    // folder whose names end in exactly ".covdata" count, so a folder x.covdata, "y.COVDATA",
    // "z.covdata.bak" and a file in a sub-folder are all left out. Sorting is by character code,
    // not locale: "Zeta" precedes "alpha" because 'Z' is 0x5A and 'a' is 0x61. Everything before
    // the final ".covdata" is the name, dots and spaces included.
    void listing_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("sorted, other files and folders skipped")
            << QStringList{u"b.covdata"_s, u"a.covdata"_s, u"notes.txt"_s, u"sub/"_s} << QStringList{u"a"_s, u"b"_s};
        QTest::newRow("plain text order: upper case first")
            << QStringList{u"alpha.covdata"_s, u"Zeta.covdata"_s, u"beta.covdata"_s} << QStringList{u"Zeta"_s, u"alpha"_s, u"beta"_s};
        QTest::newRow("only files directly inside, exact extension")
            << QStringList{u"x.covdata/"_s, u"y.COVDATA"_s, u"z.covdata.bak"_s, u"sub/d.covdata"_s, u"c.covdata"_s}
            << QStringList{u"c"_s};
        QTest::newRow("names keep dots and spaces")
            << QStringList{u"my notes.v2.covdata"_s, u"Default.covdata"_s} << QStringList{u"Default"_s, u"my notes.v2"_s};
    }

    // The folder is made before the entries, and the store reads it during initialize; every
    // listed notebook has its name equal to its id and type "local".
    void listing()
    {
        QFETCH(QStringList, entries);
        QFETCH(QStringList, expected);
        QDir().mkpath(dir());
        for (const QString &entry : entries)
            touch(entry);
        _store->initialize();
        const QList<Notebook> notebooks = _store->getNotebooks();
        QCOMPARE(ids(notebooks), expected);
        for (const Notebook &n : notebooks) {
            QCOMPARE(n.name(), n.id());
            QCOMPARE(n.type(), QStringLiteral("local"));
        }
    }

    // Files found by initialize are sorted, b before d; notebooks made later are appended in
    // creation order, so c and then a follow. Only loadNotebooks, which reads the folder again,
    // sorts all four.
    void notebooksCreatedDuringTheRunComeLast()
    {
        QDir().mkpath(dir());
        touch(QStringLiteral("d.covdata"));
        touch(QStringLiteral("b.covdata"));
        _store->initialize();
        _store->createLocalNotebook(QStringLiteral("c"));
        _store->createLocalNotebook(QStringLiteral("a"));
        QCOMPARE(ids(_store->getNotebooks()), (QStringList{u"b"_s, u"d"_s, u"c"_s, u"a"_s}));
        // Creating a name again keeps its place.
        _store->createLocalNotebook(QStringLiteral("b"));
        QCOMPARE(ids(_store->getNotebooks()), (QStringList{u"b"_s, u"d"_s, u"c"_s, u"a"_s}));
        _store->loadNotebooks();
        QCOMPARE(ids(_store->getNotebooks()), (QStringList{u"a"_s, u"b"_s, u"c"_s, u"d"_s}));
    }

    // Both ways of creating a notebook, then the new file through a raw connection: user_version
    // 11, one version_info row with version 11 and equal created and updated times in the written
    // form, no version table, and one root note "Default" with a generated id.
    void newNotebook()
    {
        _store->initialize();
        QCOMPARE(_store->createLocalNotebook(QStringLiteral("Work")),
                 Notebook(QStringLiteral("Work"), QStringLiteral("Work"), QStringLiteral("local")));
        QCOMPARE(_store->createNotebook(Notebook(QStringLiteral("Home"), QStringLiteral("Home"))),
                 QStringLiteral("Home"));
        QVERIFY(QFile::exists(file(QStringLiteral("Home"))));

        const RawFile raw(file(QStringLiteral("Work")));
        QCOMPARE(raw.value(QStringLiteral("PRAGMA user_version")).toInt(), 11);

        const QList<QVariantList> versions = raw.rows(QStringLiteral("SELECT * FROM version_info"));
        QCOMPARE(versions.size(), 1);
        QCOMPARE(versions[0][0].toInt(), 11);
        QVERIFY2(kTimeForm.match(versions[0][1].toString()).hasMatch(), qPrintable(versions[0][1].toString()));
        QCOMPARE(versions[0][2], versions[0][1]);
        QCOMPARE(raw.count(QStringLiteral("sqlite_master WHERE name = 'version'")), 0);

        const QList<QVariantList> items = raw.rows(QStringLiteral(
            "SELECT id, title, content, tags, is_folder, parent_id, created_at, updated_at FROM titleitems"));
        QCOMPARE(items.size(), 1);
        QVERIFY(kCompactId.match(items[0][0].toString()).hasMatch());
        // mid(1, 5) takes title, content, tags, is_folder and parent_id; content and tags are
        // empty texts, not NULL.
        QCOMPARE(items[0].mid(1, 5), (QVariantList{u"Default"_s, u""_s, u""_s, qlonglong(0), u"0"_s}));
        QVERIFY(kTimeForm.match(items[0][6].toString()).hasMatch());
        QCOMPARE(items[0][7], items[0][6]);

        const QList<Note> root = _store->getNotes(QStringLiteral("Work"), QStringLiteral("0"), kDefaultOrder);
        QCOMPARE(titles(root), QStringList{u"Default"_s});
        QCOMPARE(root[0].id(), std::optional<QString>(items[0][0].toString()));
        // notebookId is not filled in from the file, so notes read back carry none even though the
        // notebook they came from is known.
        QVERIFY(!root[0].notebookId());
    }

    // Compares the stored CREATE text of each table and index in the order they were made, by
    // rowid of sqlite_master. "sql IS NOT NULL" skips the indexes SQLite makes by itself for the
    // TEXT primary keys, which have no statement text.
    void schemaStatements()
    {
        _store->initialize();
        _store->createLocalNotebook(QStringLiteral("Work"));
        const QStringList expected{
            u"CREATE TABLE version_info (version INTEGER PRIMARY KEY, created_at TEXT NOT NULL, updated_at TEXT NOT "
            "NULL)"_s,
            u"CREATE TABLE titleitems (id TEXT PRIMARY KEY, title TEXT NOT NULL, is_folder INTEGER DEFAULT 0, "
            "parent_id TEXT DEFAULT '0', content TEXT, tags TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT "
            "NULL, FOREIGN KEY (parent_id) REFERENCES titleitems (id) ON DELETE CASCADE)"_s,
            u"CREATE INDEX idx_titleitems_id ON titleitems(id)"_s,
            u"CREATE INDEX idx_titleitems_parent_id ON titleitems(parent_id)"_s,
            u"CREATE TABLE conversations (id TEXT PRIMARY KEY, titleitem_id TEXT NOT NULL, messages TEXT NOT NULL, "
            "model_id TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, FOREIGN KEY (titleitem_id) "
            "REFERENCES titleitems (id) ON DELETE CASCADE)"_s,
            u"CREATE INDEX idx_conversations_titleitem_id ON conversations(titleitem_id)"_s,
        };
        const RawFile raw(file(QStringLiteral("Work")));
        QStringList actual;
        for (const QVariantList &row :
             raw.rows(QStringLiteral("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid")))
            actual.append(normalised(row[0].toString()));
        QCOMPARE(actual.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i)
            QCOMPARE(actual[i], expected[i]);

        // And SQLite reads the declarations as meant: column order, the text
        // default of parent_id, the foreign keys.
        QCOMPARE(raw.rows(QStringLiteral("SELECT name, type, \"notnull\", dflt_value, pk FROM "
                                         "pragma_table_info('titleitems')")),
                 (QList<QVariantList>{{u"id"_s, u"TEXT"_s, 0, QVariant(), 1},
                                      {u"title"_s, u"TEXT"_s, 1, QVariant(), 0},
                                      {u"is_folder"_s, u"INTEGER"_s, 0, u"0"_s, 0},
                                      {u"parent_id"_s, u"TEXT"_s, 0, u"'0'"_s, 0},
                                      {u"content"_s, u"TEXT"_s, 0, QVariant(), 0},
                                      {u"tags"_s, u"TEXT"_s, 0, QVariant(), 0},
                                      {u"created_at"_s, u"TEXT"_s, 1, QVariant(), 0},
                                      {u"updated_at"_s, u"TEXT"_s, 1, QVariant(), 0}}));
        // One foreign key on conversations, deleting a conversation with its titleitems row.
        QCOMPARE(raw.rows(QStringLiteral("SELECT \"table\", \"from\", \"to\", on_delete FROM "
                                         "pragma_foreign_key_list('conversations')")),
                 (QList<QVariantList>{{u"titleitems"_s, u"titleitem_id"_s, u"id"_s, u"CASCADE"_s}}));
        // Enforcement stays off: root items name the parent "0".
        QCOMPARE(raw.value(QStringLiteral("PRAGMA foreign_keys")).toInt(), 0);
    }

    void upgrade_data()
    {
        // Both files get the same tables and differ only in user_version; each must take the same
        // single step to 11.
        QTest::addColumn<int>("oldVersion");
        QTest::newRow("from 10") << 10;
        QTest::newRow("from 3") << 3;
    }

    // The old file is written in its own block, so the raw connection is closed before the store
    // opens the file. The upgrade must log both messages, leave user_version 11 and a version
    // table with one row for 11, write no version_info, and keep the existing note readable.
    void upgrade()
    {
        QFETCH(int, oldVersion);
        QDir().mkpath(dir());
        {
            const RawFile raw(file(QStringLiteral("Old")));
            for (const QString &sql : kVersion10Schema)
                QCOMPARE(raw.exec(sql), QString());
            QCOMPARE(raw.exec(QStringLiteral("PRAGMA user_version = %1").arg(oldVersion)), QString());
        }
        _store->initialize();
        {
            // The capture lives only for this block, so only the messages of this one open are
            // looked at.
            ParvelloTest::LogCapture log;
            _store->initializeNotebookDb(QStringLiteral("Old"));
            QVERIFY(log.lines().contains(QStringLiteral("Upgrading database from version %1 to 11").arg(oldVersion)));
            QVERIFY(log.lines().contains(
                QStringLiteral("Updating database to version 11: Adding child_num to titleitems table")));
        }
        {
            const RawFile raw(file(QStringLiteral("Old")));
            QCOMPARE(raw.value(QStringLiteral("PRAGMA user_version")).toInt(), 11);
            const QList<QVariantList> rows = raw.rows(QStringLiteral("SELECT id, version, updated_at FROM version"));
            QCOMPARE(rows.size(), 1);
            QCOMPARE(rows[0][1].toInt(), 11);
            QVERIFY(kTimeForm.match(rows[0][2].toString()).hasMatch());
            // An upgrade writes no version_info row.
            QCOMPARE(raw.count(QStringLiteral("sqlite_master WHERE name = 'version_info'")), 0);
        }
        QCOMPARE(titles(_store->getNotes(QStringLiteral("Old"), QStringLiteral("0"), kDefaultOrder)),
                 QStringList{u"Old chat"_s});

        // Opened again: already at 11, nothing more happens.
        _store->closeCurrentDatabase();
        {
            ParvelloTest::LogCapture log;
            _store->initializeNotebookDb(QStringLiteral("Old"));
            QVERIFY(!log.contains(QStringLiteral("Upgrading database")));
        }
        const RawFile raw(file(QStringLiteral("Old")));
        // Still one row in version, so opening a file already at 11 adds none.
        QCOMPARE(raw.count(QStringLiteral("version")), 1);
    }

    // A file at user_version 12 holding a table this code does not know. Its bytes are read before
    // the store starts, so any write to the file shows up in the final comparison.
    void newerFileOpenedUnchanged()
    {
        QDir().mkpath(dir());
        {
            const RawFile raw(file(QStringLiteral("Future")));
            for (const QString &sql : kVersion10Schema)
                QCOMPARE(raw.exec(sql), QString());
            QCOMPARE(raw.exec(QStringLiteral("CREATE TABLE newer_things (x)")), QString());
            QCOMPARE(raw.exec(QStringLiteral("PRAGMA user_version = 12")), QString());
        }
        QFile f(file(QStringLiteral("Future")));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray before = f.readAll();
        f.close();

        _store->initialize();
        ParvelloTest::LogCapture log;
        QCOMPARE(titles(_store->getNotes(QStringLiteral("Future"), QStringLiteral("0"), kDefaultOrder)),
                 QStringList{u"Old chat"_s});
        QVERIFY(!log.contains(QStringLiteral("Upgrading")));
        // Open read-only, with a word in the log: this version's writes
        // could break what the newer one relies on.
        QVERIFY(_store->isReadOnly(QStringLiteral("Future")));
        QVERIFY(log.contains(QStringLiteral("opening it read-only")));
        // The insert must be refused with an error containing "readonly" rather than carried out.
        const QString refused = errorOf([&] {
            _store->insertNote(QStringLiteral("Future"),
                               Note(Note::Fields{.title = u"new"_s, .content = QString(), .createdAt = _base, .updatedAt = _base}));
        });
        QVERIFY2(refused.contains(QStringLiteral("readonly")), qPrintable(refused));
        // The store closes the file before its bytes are read again.
        _store->closeCurrentDatabase();

        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
    }

    void lockedNotebookFailsAtOnce()
    {
        // The notebook is closed after the first insert, so the next call has to open the file
        // again while the external lock is held.
        openTestNotebook();
        add(u"a"_s);
        _store->closeCurrentDatabase();
        ParvelloTest::ExternalLock lock(file(kNotebook));
        QVERIFY(lock.isHeld());
        QElapsedTimer clock;
        clock.start();
        bool busy = false;
        try {
            _store->getNotes(kNotebook, u"0"_s, kDefaultOrder);
        } catch (const DatabaseError &e) {
            busy = e.isBusy();
        }
        QVERIFY(busy);
        // Not the five seconds SQLite's driver waits by default.
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        lock.release();
        // Once the lock is gone the same call works; "Default", made at run time, is newer than
        // "a" at _base and so lists first under updated_at DESC.
        QCOMPARE(titles(_store->getNotes(kNotebook, u"0"_s, kDefaultOrder)), (QStringList{u"Default"_s, u"a"_s}));
    }

    // The clash makes the schema step fail; afterwards no notebook is current, user_version is
    // still 0 and no version_info table exists, so the failed attempt left the file's version as
    // it was.
    void failedCreateStepLeavesNoVersion()
    {
        // A file some other tool made: version 0, but a table in the way.
        QDir().mkpath(dir());
        {
            const RawFile raw(file(QStringLiteral("Clash")));
            QCOMPARE(raw.exec(QStringLiteral("CREATE TABLE titleitems (whatever)")), QString());
        }
        _store->initialize();
        const QString error = errorOf([&] { _store->initializeNotebookDb(QStringLiteral("Clash")); });
        QVERIFY2(error.contains(QStringLiteral("already exists")), qPrintable(error));
        QCOMPARE(_store->currentNotebookId(), QString());

        const RawFile raw(file(QStringLiteral("Clash")));
        QCOMPARE(raw.value(QStringLiteral("PRAGMA user_version")).toInt(), 0);
        QCOMPARE(raw.count(QStringLiteral("sqlite_master WHERE name = 'version_info'")), 0);
    }

    // 8192 random bytes from a fixed seed, so every run writes the same bytes. The file is listed
    // anyway, since the listing goes by file name alone.
    void damagedNotebook()
    {
        QDir().mkpath(dir());
        QByteArray garbage(8192, Qt::Uninitialized);
        QRandomGenerator random(4242);
        for (char &c : garbage)
            c = static_cast<char>(random.bounded(256));
        {
            QFile f(file(QStringLiteral("Broken")));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(garbage);
        }
        _store->initialize();
        _store->createLocalNotebook(QStringLiteral("Good"));
        QCOMPARE(ids(_store->getNotebooks()), (QStringList{u"Broken"_s, u"Good"_s}));

        // Run twice: the second attempt fails in the same way and again leaves no notebook
        // current, and each time the good notebook can still be read and written.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const QString error = errorOf([&] { _store->initializeNotebookDb(QStringLiteral("Broken")); });
            QVERIFY2(error.contains(QStringLiteral("file is not a database")), qPrintable(error));
            QCOMPARE(_store->currentNotebookId(), QString());
            // The other notebook is untouched and usable.
            QCOMPARE(titles(_store->getNotes(QStringLiteral("Good"), QStringLiteral("0"), kDefaultOrder)),
                     QStringList{u"Default"_s});
            _store->saveConversation(QStringLiteral("Good"), QStringLiteral("n"), QStringLiteral("m"),
                                     transcript(QStringLiteral("hi")));
        }
        // Reaching the damaged notebook through getNotes fails with the same SQLite message.
        QCOMPARE(errorOf([&] { _store->getNotes(QStringLiteral("Broken"), QStringLiteral("0"), kDefaultOrder); })
                     .contains(QStringLiteral("file is not a database")),
                 true);
        // The damaged file is left as it was, not replaced by a new notebook.
        QFile f(file(QStringLiteral("Broken")));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), garbage);
    }

    // The store keeps one notebook open at a time, and openCount counts opens. After the close,
    // the three calls on A open it once, since calls on the notebook already open reuse it.
    // getNote on B switches (one open) and fails, ids being per file; saving on A switches back
    // (another), so the count stands at opened + 3.
    void switching()
    {
        _store->initialize();
        _store->createLocalNotebook(QStringLiteral("A"));
        _store->createLocalNotebook(QStringLiteral("B"));
        _store->closeCurrentDatabase();
        const int opened = _store->openCount();

        const QString inA = _store->insertNote(
            QStringLiteral("A"), Note(Note::Fields{.title = QStringLiteral("only in A"),
                                                   .createdAt = _base,
                                                   .updatedAt = _base}));
        _store->getNotes(QStringLiteral("A"), QStringLiteral("0"), kDefaultOrder);
        _store->getNote(QStringLiteral("A"), inA);
        QCOMPARE(_store->openCount(), opened + 1);
        QCOMPARE(_store->currentNotebookId(), QStringLiteral("A"));

        QCOMPARE(errorOf([&] { _store->getNote(QStringLiteral("B"), inA); }), QStringLiteral("Note not found"));
        QCOMPARE(_store->currentNotebookId(), QStringLiteral("B"));
        _store->saveConversation(QStringLiteral("A"), inA, QStringLiteral("m"), transcript(QStringLiteral("x")));
        QCOMPARE(_store->openCount(), opened + 3);
        QVERIFY(_store->getConversation(QStringLiteral("A"), inA));
        QVERIFY(!_store->getConversation(QStringLiteral("B"), inA));

        // Selecting a default-constructed Notebook leaves A current, while loadNotebooks leaves no
        // notebook current.
        _store->selectNotebook(Notebook(QStringLiteral("A"), QStringLiteral("A")));
        _store->selectNotebook(Notebook());
        QCOMPARE(_store->currentNotebookId(), QStringLiteral("A"));
        _store->loadNotebooks();
        QCOMPARE(_store->currentNotebookId(), QString());
    }

    // Each row gives a name, a word its error must contain, and whether opening must be refused as
    // well as creating.
    void refusedNotebookNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason");
        // Refused for opening too: they do not name a file of their own.
        QTest::addColumn<bool>("unsafe");
        QTest::newRow("parent folder") << u"../outside"_s << u"the characters"_s << true;
        QTest::newRow("sub-folder") << u"a/b"_s << u"the characters"_s << true;
        QTest::newRow("backslash") << u"a\\b"_s << u"the characters"_s << true;
        QTest::newRow("absolute") << u"/tmp/elsewhere"_s << u"the characters"_s << true;
        QTest::newRow("NUL") << (u"Work"_s + QChar(0) + u"evil"_s) << u"control characters"_s << true;
        QTest::newRow("tab") << u"a\tb"_s << u"control characters"_s << true;
        QTest::newRow("empty") << QString() << u"empty"_s << true;
        QTest::newRow("dot") << u"."_s << u"name folders"_s << true;
        QTest::newRow("dot dot") << u".."_s << u"name folders"_s << true;
        QTest::newRow("trailing dot") << u"notes."_s << u"dot or a space"_s << false;
        QTest::newRow("trailing space") << u"notes "_s << u"dot or a space"_s << false;
        QTest::newRow("colon") << u"a:b"_s << u"the characters"_s << false;
        QTest::newRow("question mark") << u"why?"_s << u"the characters"_s << false;
        // Device names are matched in any letter case and with an extension, so "con" and
        // "LPT1.notes" are refused, while acceptedNotebookNames allows "CONSOLE", which only
        // starts like one.
        QTest::newRow("device name") << u"con"_s << u"device name"_s << false;
        QTest::newRow("device name with extension") << u"LPT1.notes"_s << u"device name"_s << false;
        // 100 × 'é' is 200 bytes in UTF-8, two bytes each; acceptedNotebookNames allows 66 of
        // them, 132 bytes.
        QTest::newRow("200 bytes") << QString(100, QChar(0x00e9)) << u"200 bytes"_s << false;
    }

    // A notebook Work is made through a raw connection, the CREATE TABLE giving the file some
    // content, and loadNotebooks makes the store list it. Each refused name must leave the
    // listing, the notebooks folder (hidden files included) and the temporary root as they were:
    // only Work and Work.covdata.
    void refusedNotebookNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, reason);
        QFETCH(bool, unsafe);
        _store->initialize();
        // A notebook whose file a name with a NUL would reach.
        const RawFile work(file(u"Work"_s));
        QVERIFY(work.exec(u"CREATE TABLE marker (x)"_s).isEmpty());
        _store->loadNotebooks();
        const QString refused = errorOf([&] { _store->createLocalNotebook(name); });
        QVERIFY2(refused.startsWith(QStringLiteral("Invalid notebook name: ")), qPrintable(refused));
        QVERIFY2(refused.contains(reason), qPrintable(refused));
        // notebookNameProblem is static and agrees with the store: non-empty text for every
        // refused name, empty for the accepted ones.
        QCOMPARE(DatabaseService::notebookNameProblem(name).isEmpty(), false);
        if (unsafe) {
            QVERIFY(errorOf([&] { _store->initializeNotebookDb(name); }).startsWith(QStringLiteral("Invalid notebook name")));
            QCOMPARE(_store->currentNotebookId(), QString());
        }
        QCOMPARE(ids(_store->getNotebooks()), QStringList{u"Work"_s});
        QCOMPARE(QDir(dir()).entryList(QDir::Files | QDir::Hidden), QStringList{u"Work.covdata"_s});
        QVERIFY(QDir(_root->path()).entryList(QDir::Files).isEmpty());
    }

    // Accepted: non-ASCII letters, an inner dot, a name that only starts like a device name, and
    // 66 two-byte letters.
    void acceptedNotebookNames()
    {
        for (const QString &name : {u"Work"_s, u"Ideen für 2025"_s, u"日本語のノート"_s, u"a.b"_s, u"CONSOLE"_s,
                                    QString(66, QChar(0x00e9))})
            QVERIFY2(DatabaseService::notebookNameProblem(name).isEmpty(), qPrintable(name));
    }

    // ---- notes and folders ----

    void getNotesOrder_data()
    {
        QTest::addColumn<QString>("order");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("fallback");

        QTest::newRow("updated_at DESC") << u"updated_at DESC"_s << QStringList{u"b"_s, u"c"_s, u"a"_s} << false;
        QTest::newRow("updated_at ASC") << u"updated_at ASC"_s << QStringList{u"a"_s, u"c"_s, u"b"_s} << false;
        QTest::newRow("title ASC") << u"title ASC"_s << QStringList{u"a"_s, u"b"_s, u"c"_s} << false;
        QTest::newRow("title DESC") << u"title DESC"_s << QStringList{u"c"_s, u"b"_s, u"a"_s} << false;
        QTest::newRow("spacing and case") << u"  TITLE   asc "_s << QStringList{u"a"_s, u"b"_s, u"c"_s} << false;
        QTest::newRow("unknown column") << u"created_at"_s << QStringList{u"b"_s, u"c"_s, u"a"_s} << true;
        // The order text does not reach the statement: it falls back, and the root listing at the
        // end shows titleitems is still there.
        QTest::newRow("statement smuggled in")
            << u"title; DROP TABLE titleitems"_s << QStringList{u"b"_s, u"c"_s, u"a"_s} << true;
        QTest::newRow("expression") << u"(SELECT 1) ASC"_s << QStringList{u"b"_s, u"c"_s, u"a"_s} << true;
        QTest::newRow("empty") << u""_s << QStringList{u"b"_s, u"c"_s, u"a"_s} << true;
    }

    void getNotesOrder()
    {
        QFETCH(QString, order);
        QFETCH(QStringList, expected);
        QFETCH(bool, fallback);
        openTestNotebook();
        const QString folder = add(QStringLiteral("folder"), QStringLiteral("0"), 1);
        add(QStringLiteral("a"), folder, 0, 1);
        add(QStringLiteral("b"), folder, 0, 3);
        add(QStringLiteral("c"), folder, 1, 2);

        ParvelloTest::LogCapture log;
        QCOMPARE(titles(_store->getNotes(kNotebook, folder, order)), expected);
        QCOMPARE(log.contains(QStringLiteral("DatabaseService: unsupported order")), fallback);
        // The root listing puts Default before folder: Default was made at run time, folder at
        // _base.
        QCOMPARE(titles(_store->getNotes(kNotebook, QStringLiteral("0"), kDefaultOrder)),
                 (QStringList{u"Default"_s, u"folder"_s}));
    }

    void readingNotes()
    {
        openTestNotebook();
        const QDateTime created(QDate(2024, 2, 3), QTime(4, 5, 6, 789), Qt::LocalTime);
        // The id passed in is ignored and a generated one used; the notebookId passed in is not
        // read back, and the times reach the file in the written form, milliseconds included.
        const QString id = _store->insertNote(kNotebook, Note(Note::Fields{.id = QStringLiteral("ignored"),
                                                                           .title = QStringLiteral("Plan"),
                                                                           .content = QStringLiteral("body"),
                                                                           .tags = QStringLiteral("t1"),
                                                                           .parentId = QStringLiteral("p"),
                                                                           .isFolder = 1,
                                                                           .notebookId = kNotebook,
                                                                           .createdAt = created,
                                                                           .updatedAt = created.addDays(1)}));
        QVERIFY(kCompactId.match(id).hasMatch());
        const Note note = _store->getNote(kNotebook, id);
        QCOMPARE(note.id(), std::optional<QString>(id));
        QCOMPARE(note.title(), QStringLiteral("Plan"));
        QCOMPARE(note.content(), std::optional<QString>(QStringLiteral("body")));
        QCOMPARE(note.tags(), std::optional<QString>(QStringLiteral("t1")));
        QCOMPARE(note.parentId(), QStringLiteral("p"));
        QCOMPARE(note.isFolder(), 1);
        QVERIFY(!note.notebookId());
        QCOMPARE(note.createdAt(), created);
        QCOMPARE(note.updatedAt(), created.addDays(1));
        QCOMPARE(_store->getNoteContent(kNotebook, id), std::optional<QString>(QStringLiteral("body")));

        const RawFile raw(file(kNotebook));
        QCOMPARE(raw.value(QStringLiteral("SELECT created_at FROM titleitems WHERE id = ?"), {id}),
                 QVariant(QStringLiteral("2024-02-03T04:05:06.789")));
        // No row got the passed-in id.
        QCOMPARE(raw.count(QStringLiteral("titleitems WHERE id = 'ignored'")), 0);

        const QString noContent = _store->insertNote(
            kNotebook, Note(Note::Fields{.title = QStringLiteral("empty"), .createdAt = created, .updatedAt = created}));
        // getNoteContent returns empty both for a note with null content and for an unknown id,
        // while getNote throws for the unknown id.
        QVERIFY(!_store->getNoteContent(kNotebook, noContent));
        QVERIFY(!_store->getNoteContent(kNotebook, QStringLiteral("missing")));
        QCOMPARE(errorOf([&] { _store->getNote(kNotebook, QStringLiteral("missing")); }), QStringLiteral("Note not found"));
    }

    void renameAndMove()
    {
        openTestNotebook();
        const QString folder = add(QStringLiteral("folder"), QStringLiteral("0"), 1);
        const QString id = add(QStringLiteral("old"), QStringLiteral("0"), 0, 5);

        // updateNoteTitle stamps updated_at with the current time and keeps created_at at minute
        // 5, _base + 300 s; moveNoteToParent changes only the parent, so updatedAt stays as the
        // rename left it.
        _store->updateNoteTitle(kNotebook, id, QStringLiteral("new"));
        Note note = _store->getNote(kNotebook, id);
        QCOMPARE(note.title(), QStringLiteral("new"));
        QCOMPARE(note.createdAt(), _base.addSecs(300));
        QVERIFY(note.updatedAt() > QDateTime::currentDateTime().addSecs(-60));

        const QDateTime updated = note.updatedAt();
        _store->moveNoteToParent(kNotebook, id, folder);
        note = _store->getNote(kNotebook, id);
        QCOMPARE(note.parentId(), folder);
        QCOMPARE(note.updatedAt(), updated);
        QCOMPARE(titles(_store->getNotes(kNotebook, folder, kDefaultOrder)), QStringList{u"new"_s});
    }

    // The raw row stores 'yes' in is_folder; SQLite keeps text that cannot be read as a number as
    // text even in an INTEGER column. Listing that folder then fails with an error naming
    // is_folder instead of skipping the row, while the root listing, Default and folder, is
    // unaffected.
    void badRowFailsTheListing()
    {
        openTestNotebook();
        const QString folder = add(QStringLiteral("folder"), QStringLiteral("0"), 1);
        add(QStringLiteral("fine"), folder);
        {
            const RawFile raw(file(kNotebook));
            QCOMPARE(raw.exec(QStringLiteral("INSERT INTO titleitems VALUES ('bad', 'bad', 'yes', ?, NULL, NULL, "
                                             "'2024-01-01T00:00:00.000', '2024-01-01T00:00:00.000')"),
                              {folder}),
                     QString());
        }
        const QString error = errorOf([&] { _store->getNotes(kNotebook, folder, kDefaultOrder); });
        QVERIFY2(error.contains(QStringLiteral("is_folder")), qPrintable(error));
        QCOMPARE(_store->getNotes(kNotebook, QStringLiteral("0"), kDefaultOrder).size(), 2);
    }

    // duplicateNote makes a new row in the given parent with " (Copy)" appended, a new id, the
    // content copied and a creation time from the run, later than _base + 1 day. The note's
    // conversation is copied under a new id with the same messages and model.
    void duplicate()
    {
        openTestNotebook();
        const QString folder = add(QStringLiteral("folder"), QStringLiteral("0"), 1);
        const QString plan = add(QStringLiteral("Plan"), folder, 0, 1, QStringLiteral("plan body"));
        _store->saveConversation(kNotebook, plan, QStringLiteral("model-1"), transcript(QStringLiteral("hello")));
        add(QStringLiteral("child"), folder);

        const QString copy = _store->duplicateNote(kNotebook, plan, folder);
        QVERIFY(copy != plan);
        const Note dup = _store->getNote(kNotebook, copy);
        QCOMPARE(dup.title(), QStringLiteral("Plan (Copy)"));
        QCOMPARE(dup.parentId(), folder);
        QCOMPARE(dup.content(), std::optional<QString>(QStringLiteral("plan body")));
        QVERIFY(dup.createdAt() > _base.addDays(1));

        const auto original = _store->getConversation(kNotebook, plan);
        const auto copied = _store->getConversation(kNotebook, copy);
        QVERIFY(original && copied);
        QVERIFY(copied->value(QStringLiteral("id")) != original->value(QStringLiteral("id")));
        QCOMPARE(copied->value(QStringLiteral("titleitem_id")), QVariant(copy));
        QCOMPARE(copied->value(QStringLiteral("messages")), original->value(QStringLiteral("messages")));
        QCOMPARE(copied->value(QStringLiteral("model_id")), QVariant(QStringLiteral("model-1")));

        // A copy of a copy appends again: "Plan (Copy) (Copy)".
        const QString again = _store->duplicateNote(kNotebook, copy, folder);
        QCOMPARE(_store->getNote(kNotebook, again).title(), QStringLiteral("Plan (Copy) (Copy)"));

        // A folder duplicates as an empty folder.
        const QString folderCopy = _store->duplicateNote(kNotebook, folder, QStringLiteral("0"));
        QCOMPARE(_store->getNote(kNotebook, folderCopy).isFolder(), 1);
        QVERIFY(_store->getNotes(kNotebook, folderCopy, kDefaultOrder).isEmpty());

        // Counting rows before and after shows that a missing source adds nothing.
        const RawFile raw(file(kNotebook));
        const int rows = raw.count(QStringLiteral("titleitems"));
        QCOMPARE(errorOf([&] { _store->duplicateNote(kNotebook, QStringLiteral("missing"), folder); }),
                 QStringLiteral("Note not found"));
        QCOMPARE(raw.count(QStringLiteral("titleitems")), rows);
    }

    // copyNoteToParent copies a whole subtree into target: F with n1, n2 and the sub-folder S
    // holding n3, five rows, plus the two conversations of n1 and n3.
    void copyFolder()
    {
        openTestNotebook();
        const QString target = add(QStringLiteral("target"), QStringLiteral("0"), 1);
        const QString folder = add(QStringLiteral("F"), QStringLiteral("0"), 1, 10);
        const QString n1 = add(QStringLiteral("n1"), folder, 0, 11, QStringLiteral("first"));
        const QString n2 = add(QStringLiteral("n2"), folder, 0, 12);
        const QString sub = add(QStringLiteral("S"), folder, 1, 13);
        const QString n3 = add(QStringLiteral("n3"), sub, 0, 14);
        _store->saveConversation(kNotebook, n1, QStringLiteral("m1"), transcript(QStringLiteral("one")));
        _store->saveConversation(kNotebook, n3, QStringLiteral("m3"), transcript(QStringLiteral("three")));

        const RawFile raw(file(kNotebook));
        const int rowsBefore = raw.count(QStringLiteral("titleitems"));
        const int conversationsBefore = raw.count(QStringLiteral("conversations"));

        // A stale record of the source: the content comes from the file.
        Note source = _store->getNote(kNotebook, n1).copyWith({.content = QStringLiteral("stale")});
        // The single copy takes its content, "first", from the file rather than from the stale
        // record; it is deleted again so the counts below cover only the folder copy.
        const QString single = _store->copyNoteToParent(kNotebook, source, target);
        QCOMPARE(_store->getNote(kNotebook, single).content(), std::optional<QString>(QStringLiteral("first")));
        _store->deleteNote(kNotebook, single);

        const QString copy = _store->copyNoteToParent(kNotebook, _store->getNote(kNotebook, folder), target);
        QCOMPARE(raw.count(QStringLiteral("titleitems")), rowsBefore + 5);
        QCOMPARE(raw.count(QStringLiteral("conversations")), conversationsBefore + 2);

        const Note top = _store->getNote(kNotebook, copy);
        QCOMPARE(top.title(), QStringLiteral("F"));
        QCOMPARE(top.parentId(), target);
        // The top copy keeps the source's title, with no " (Copy)", and its update time, minute
        // 10.
        QCOMPARE(top.updatedAt(), _base.addSecs(600));
        const QList<Note> children = _store->getNotes(kNotebook, copy, QStringLiteral("title ASC"));
        // Under title ASC, "S" sorts before "n1" because upper case comes first; every child copy
        // has a new id.
        QCOMPARE(titles(children), (QStringList{u"S"_s, u"n1"_s, u"n2"_s}));
        for (const Note &child : children)
            QVERIFY(child.id() != std::optional<QString>(n1) && child.id() != std::optional<QString>(n2)
                    && child.id() != std::optional<QString>(sub));
        const QList<Note> deep = _store->getNotes(kNotebook, *children[0].id(), kDefaultOrder);
        QCOMPARE(titles(deep), QStringList{u"n3"_s});
        QVERIFY(deep[0].id() != std::optional<QString>(n3));

        const auto conversation = _store->getConversation(kNotebook, *deep[0].id());
        QVERIFY(conversation);
        QCOMPARE(conversation->value(QStringLiteral("messages")), QVariant(transcript(QStringLiteral("three"))));
        QCOMPARE(conversation->value(QStringLiteral("model_id")), QVariant(QStringLiteral("m3")));
        // children[2] is the copy of n2, which had no conversation, so none is made for it.
        QVERIFY(!_store->getConversation(kNotebook, *children[2].id()));
        // The source is untouched.
        QCOMPARE(titles(_store->getNotes(kNotebook, folder, QStringLiteral("title ASC"))),
                 (QStringList{u"S"_s, u"n1"_s, u"n2"_s}));
    }

    void copyAndDeleteAlwaysEnd()
    {
        openTestNotebook();
        const QString folder = add(QStringLiteral("F"), QStringLiteral("0"), 1);
        const QString sub = add(QStringLiteral("S"), folder, 1);
        add(QStringLiteral("n"), sub);
        const RawFile raw(file(kNotebook));
        const int before = raw.count(QStringLiteral("titleitems"));
        _store->copyNoteToParent(kNotebook, _store->getNote(kNotebook, folder), sub);
        // F, S and n once more: the tree as it was before the copy.
        QCOMPARE(raw.count(QStringLiteral("titleitems")), before + 3);

        // A parent cycle (X moved below its own sub-folder Y): copying and
        // deleting still end, each row taken once.
        const QString x = add(QStringLiteral("X"), QStringLiteral("0"), 1);
        const QString y = add(QStringLiteral("Y"), x, 1);
        _store->moveNoteToParent(kNotebook, x, y);
        const int withCycle = raw.count(QStringLiteral("titleitems"));
        const QString copy = _store->copyNoteToParent(kNotebook, _store->getNote(kNotebook, x), QStringLiteral("0"));
        // X and Y are copied once each: two new rows, with Y the only child of the new X.
        QCOMPARE(raw.count(QStringLiteral("titleitems")), withCycle + 2);
        QCOMPARE(titles(_store->getNotes(kNotebook, copy, kDefaultOrder)), QStringList{QStringLiteral("Y")});
        _store->deleteNote(kNotebook, x);
        // The copy added two rows and the delete removed X and Y, two rows, so the total is back
        // at withCycle: the copies stay and the cycle is gone.
        QCOMPARE(raw.count(QStringLiteral("titleitems")), withCycle);
        QCOMPARE(raw.count(QStringLiteral("titleitems WHERE id IN ('%1', '%2')").arg(x, y)), 0);
    }

    void deleteSubtree()
    {
        openTestNotebook();
        const QString a = add(QStringLiteral("A"), QStringLiteral("0"), 1);
        const QString b = add(QStringLiteral("B"), a, 1);
        const QString c = add(QStringLiteral("C"), b);
        const QString d = add(QStringLiteral("D"), a);
        const QString e = add(QStringLiteral("E"));
        for (const QString &id : {c, d, e})
            _store->saveConversation(kNotebook, id, QStringLiteral("m"), transcript(QStringLiteral("x")));

        _store->deleteNote(kNotebook, a);
        const RawFile raw(file(kNotebook));
        QCOMPARE(raw.rows(QStringLiteral("SELECT title FROM titleitems ORDER BY title")),
                 (QList<QVariantList>{{u"Default"_s}, {u"E"_s}}));
        QCOMPARE(raw.rows(QStringLiteral("SELECT titleitem_id FROM conversations")), (QList<QVariantList>{{e}}));
        QCOMPARE(titles(_store->searchNotes(kNotebook, QStringLiteral("x"))), QStringList{u"E"_s});

        // Deleting something that is not there is no failure.
        _store->deleteNote(kNotebook, QStringLiteral("missing"));
    }

    void deleteDeepChain()
    {
        // Far deeper than any recursion limit: 20000 nested folders.
        openTestNotebook();
        // Builds the chain n0 to n19999, each under the one before, through a raw connection
        // inside one transaction, so the 20000 inserts share one commit. The times 't' are never
        // read through the store. Deleting n10 removes n10 to n19999 and the conversation on the
        // deepest, leaving Default and n0 to n9: 11 rows.
        const int depth = 20000;
        {
            const RawFile raw(file(kNotebook));
            QCOMPARE(raw.exec(QStringLiteral("BEGIN")), QString());
            for (int i = 0; i < depth; ++i) {
                QCOMPARE(raw.exec(QStringLiteral("INSERT INTO titleitems (id, title, is_folder, parent_id, created_at, "
                                                 "updated_at) VALUES (?, 'f', 1, ?, 't', 't')"),
                                  {QStringLiteral("n%1").arg(i), i == 0 ? QStringLiteral("0") : QStringLiteral("n%1").arg(i - 1)}),
                         QString());
            }
            QCOMPARE(raw.exec(QStringLiteral("INSERT INTO conversations VALUES ('c', ?, '[]', 'm', 't', 't')"),
                              {QStringLiteral("n%1").arg(depth - 1)}),
                     QString());
            QCOMPARE(raw.exec(QStringLiteral("COMMIT")), QString());
        }
        _store->deleteNote(kNotebook, QStringLiteral("n10"));
        const RawFile raw(file(kNotebook));
        QCOMPARE(raw.count(QStringLiteral("titleitems")), 1 + 10);
        QCOMPARE(raw.count(QStringLiteral("conversations")), 0);
    }

    void multiRowChangesAreAtomic_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("trigger");

        // The three notes already have three conversations, so this trigger fires on the first
        // conversation the copy writes, when the count reaches 4.
        QTest::newRow("copy") << u"copy"_s
                              << u"AFTER INSERT ON conversations WHEN (SELECT count(*) FROM conversations) > 3"_s;
        // The duplicate fails on its conversation copy; the delete fails when n2's row is removed,
        // partway through the subtree.
        QTest::newRow("duplicate") << u"duplicate"_s << u"AFTER INSERT ON conversations"_s;
        QTest::newRow("delete") << u"delete"_s << u"BEFORE DELETE ON titleitems WHEN old.title = 'n2'"_s;
    }

    void multiRowChangesAreAtomic()
    {
        QFETCH(QString, operation);
        QFETCH(QString, trigger);
        openTestNotebook();
        const QString folder = add(QStringLiteral("F"), QStringLiteral("0"), 1);
        QStringList notes;
        for (const char *title : {"n1", "n2", "n3"}) {
            notes.append(add(QLatin1String(title), folder));
            _store->saveConversation(kNotebook, notes.last(), QStringLiteral("m"), transcript(QLatin1String(title)));
        }

        const RawFile raw(file(kNotebook));
        // Rows of both tables in id order as one list, so any leftover or missing row after a
        // failure shows in the comparison.
        const auto snapshot = [&] {
            return raw.rows(QStringLiteral("SELECT id, title, parent_id FROM titleitems ORDER BY id"))
                + raw.rows(QStringLiteral("SELECT id, titleitem_id FROM conversations ORDER BY id"));
        };
        // RAISE(ABORT, ...) fails the statement with that text, which must come through in the
        // DatabaseError message.
        QCOMPARE(raw.exec(QStringLiteral("CREATE TRIGGER fail %1 BEGIN SELECT RAISE(ABORT, 'disk on fire'); END")
                              .arg(trigger)),
                 QString());
        const QList<QVariantList> before = snapshot();

        ParvelloTest::LogCapture log;
        const QString error = errorOf([&] {
            if (operation == QLatin1String("copy"))
                _store->copyNoteToParent(kNotebook, _store->getNote(kNotebook, folder), QStringLiteral("0"));
            else if (operation == QLatin1String("duplicate"))
                _store->duplicateNote(kNotebook, notes[0], folder);
            else
                _store->deleteNote(kNotebook, folder);
        });
        QVERIFY2(error.contains(QStringLiteral("disk on fire")), qPrintable(error));
        QCOMPARE(snapshot(), before);
        // Only deleteNote logs its failure, as "Error deleting note: " followed by the same
        // message.
        QCOMPARE(log.contains(QStringLiteral("Error deleting note: ") + error), operation == QLatin1String("delete"));

        // The connection is usable afterwards (no transaction left open).
        QCOMPARE(raw.exec(QStringLiteral("DROP TRIGGER fail")), QString());
        // With the trigger dropped the delete completes, removing F, its three notes and their
        // three conversations.
        _store->deleteNote(kNotebook, folder);
        QCOMPARE(raw.count(QStringLiteral("conversations")), 0);
    }

    // Each row gives a search text and the titles expected, newest update first: Travel (minute 9)
    // before Lisbon trips (6), Plan (4) before Budget 2024 (3). Titles of notes and folders match,
    // content of notes only, and transcripts only by message text and only for notes. Case is
    // ignored for ASCII letters alone.
    void search_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");

        // Message texts only: the transcript's JSON keys are no match.
        QTest::newRow("transcript key is not message text") << u"role"_s << QStringList{};
        QTest::newRow("message text") << u"PLEASE"_s << QStringList{u"Recipes"_s};
        // "%" and "_" are plain characters.
        QTest::newRow("percent is literal") << u"50%"_s << QStringList{};
        QTest::newRow("underscore is literal") << u"x_z"_s << QStringList{};
        QTest::newRow("title of a folder; ASCII case-insensitive")
            << u"LISBON"_s << QStringList{u"Travel"_s, u"Lisbon trips"_s};
        QTest::newRow("content of notes, not of folders") << u"budget"_s << QStringList{u"Plan"_s, u"Budget 2024"_s};
        QTest::newRow("folder never through transcript") << u"zanzibar"_s << QStringList{};
        QTest::newRow("title and transcript: listed once") << u"recipes"_s << QStringList{u"Recipes"_s};
        QTest::newRow("non-ASCII letters match exactly only") << u"ÉTÉ"_s << QStringList{};
        QTest::newRow("non-ASCII same case") << u"été"_s << QStringList{u"Summer été"_s};
        // The text is bound as a value, so quotes and SQL words are only characters to look for.
        QTest::newRow("quote is only text") << u"' OR 1=1 --"_s << QStringList{};
        QTest::newRow("nothing") << u"no such words"_s << QStringList{};
    }

    void search()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        openTestNotebook();
        // Default is deleted first, so only the ten items added below can match; their minutes fix
        // the update order. Travel matches "LISBON" through its transcript, while Archive's
        // content "Lisbon budget" does not count because Archive is a folder.
        _store->deleteNote(kNotebook, *_store->getNotes(kNotebook, QStringLiteral("0"), kDefaultOrder)[0].id());

        add(QStringLiteral("500 items"), QStringLiteral("0"), 0, 1);
        add(QStringLiteral("xyz"), QStringLiteral("0"), 0, 2);
        add(QStringLiteral("Budget 2024"), QStringLiteral("0"), 1, 3);
        const QString plan = add(QStringLiteral("Plan"), QStringLiteral("0"), 0, 4, QStringLiteral("quarterly budget"));
        const QString travel = add(QStringLiteral("Travel"), QStringLiteral("0"), 0, 9);
        add(QStringLiteral("Lisbon trips"), QStringLiteral("0"), 1, 6);
        add(QStringLiteral("Archive"), QStringLiteral("0"), 1, 7, QStringLiteral("Lisbon budget"));
        const QString folderWithChat = add(QStringLiteral("Old folder"), QStringLiteral("0"), 1, 8);
        const QString recipes = add(QStringLiteral("Recipes"), QStringLiteral("0"), 0, 5);
        add(QStringLiteral("Summer été"), QStringLiteral("0"), 0, 0);

        _store->saveConversation(kNotebook, travel, QStringLiteral("m"), transcript(QStringLiteral("Going to Lisbon")));
        _store->saveConversation(kNotebook, plan, QStringLiteral("m"), transcript(QStringLiteral("numbers")));
        _store->saveConversation(kNotebook, recipes, QStringLiteral("m"), transcript(QStringLiteral("recipes please")));
        // A stray transcript on a folder must not make it a search hit.
        _store->saveConversation(kNotebook, folderWithChat, QStringLiteral("m"),
                                 transcript(QStringLiteral("zanzibar")));

        QCOMPARE(titles(_store->searchNotes(kNotebook, text)), expected);
        // Searching leaves the notebook as it was: the root still holds all ten items.
        QCOMPARE(_store->getNotes(kNotebook, QStringLiteral("0"), kDefaultOrder).size(), 10);
    }

    void conversationSavedTwice()
    {
        openTestNotebook();
        const QString id = add(QStringLiteral("chat"));
        QVERIFY(!_store->getConversation(kNotebook, id));

        // Saving a second time changes the existing row: one row remains, holding the second
        // transcript and model.
        _store->saveConversation(kNotebook, id, QStringLiteral("m1"), transcript(QStringLiteral("first")));
        _store->saveConversation(kNotebook, id, QStringLiteral("m2"), transcript(QStringLiteral("second")));

        const auto row = _store->getConversation(kNotebook, id);
        QVERIFY(row);
        // The keys come back in alphabetical order, the order QVariantMap keeps.
        QCOMPARE(QStringList(row->keys()),
                 (QStringList{u"created_at"_s, u"id"_s, u"messages"_s, u"model_id"_s, u"titleitem_id"_s, u"updated_at"_s}));
        QVERIFY(kCompactId.match(row->value(QStringLiteral("id")).toString()).hasMatch());
        QCOMPARE(row->value(QStringLiteral("titleitem_id")), QVariant(id));
        QCOMPARE(row->value(QStringLiteral("messages")), QVariant(transcript(QStringLiteral("second"))));
        QCOMPARE(row->value(QStringLiteral("model_id")), QVariant(QStringLiteral("m2")));
        const QString created = row->value(QStringLiteral("created_at")).toString();
        const QString updated = row->value(QStringLiteral("updated_at")).toString();
        QVERIFY(kTimeForm.match(created).hasMatch());
        // The texts compare as times because the written form is fixed-width and zero-padded.
        QVERIFY2(updated > created, qPrintable(created + QLatin1Char(' ') + updated));

        const RawFile raw(file(kNotebook));
        QCOMPARE(raw.count(QStringLiteral("conversations")), 1);
        // The note's own row is not touched by saving its transcript.
        QCOMPARE(_store->getNote(kNotebook, id).updatedAt(), _base);
    }
};

PARVELLO_TEST_MAIN(TestDatabaseService)
#include "tst_databaseservice.moc"
