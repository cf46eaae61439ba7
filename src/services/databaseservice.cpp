// The notebook store. The first half handles files and schema (notebook
// folder, listing, opening at schema version 11 with its create and upgrade
// steps, switching between notebooks); the second half the rows: notes and
// folders of titleitems and the transcripts of conversations.
//
// Statements take outside text only as bound arguments. The one piece of SQL a
// caller chooses, the order of getNotes, is picked from a fixed list.
#include "services/databaseservice.h"

#include "services/databasetime.h"
#include "services/searchindex.h"
#include "services/searchtext.h"
#include "utils/commonutil.h"

#include <QDir>
#include <QFileInfo>
#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPromise>
#include <QSet>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStandardPaths>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

Q_LOGGING_CATEGORY(lcDatabase, "parvello.database")

namespace {

const QString kNotInitialized = QStringLiteral("Database path not initialized");
const QString kNoteNotFound = QStringLiteral("Note not found");
const QString kExtension = QStringLiteral(".covdata");
const QString kDefaultOrder = QStringLiteral("updated_at DESC");

// The schema of a new file, in the order the create step runs it.
const QString kCreateVersionInfo = QStringLiteral(
    "CREATE TABLE version_info (\n"
    "  version INTEGER PRIMARY KEY,\n"
    "  created_at TEXT NOT NULL,\n"
    "  updated_at TEXT NOT NULL\n"
    ")");
const QString kCreateTitleItems = QStringLiteral(
    "CREATE TABLE titleitems (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  title TEXT NOT NULL,\n"
    "  is_folder INTEGER DEFAULT 0,\n"
    "  parent_id TEXT DEFAULT '0',\n"
    "  content TEXT,\n"
    "  tags TEXT,\n"
    "  created_at TEXT NOT NULL,\n"
    "  updated_at TEXT NOT NULL,\n"
    "  FOREIGN KEY (parent_id) REFERENCES titleitems (id) ON DELETE CASCADE\n"
    ")");
const QString kCreateTitleItemsIdIndex = QStringLiteral("CREATE INDEX idx_titleitems_id ON titleitems(id)");
const QString kCreateTitleItemsParentIndex =
    QStringLiteral("CREATE INDEX idx_titleitems_parent_id ON titleitems(parent_id)");
const QString kCreateConversations = QStringLiteral(
    "CREATE TABLE conversations (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  titleitem_id TEXT NOT NULL,\n"
    "  messages TEXT NOT NULL,\n"
    "  model_id TEXT NOT NULL,\n"
    "  created_at TEXT NOT NULL,\n"
    "  updated_at TEXT NOT NULL,\n"
    "  FOREIGN KEY (titleitem_id) REFERENCES titleitems (id) ON DELETE CASCADE\n"
    ")");
const QString kCreateConversationsIndex =
    QStringLiteral("CREATE INDEX idx_conversations_titleitem_id ON conversations(titleitem_id)");
// Written by upgrades only.
const QString kCreateVersion = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS version (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  version INTEGER NOT NULL,\n"
    "  updated_at TEXT NOT NULL\n"
    ")");

// The item and everything below it. UNION (not UNION ALL) stops at rows
// already seen, so even a parent cycle in a damaged file terminates.
const QString kSubtree = QStringLiteral(
    "WITH RECURSIVE subtree(id) AS ("
    " SELECT id FROM titleitems WHERE id = ?"
    " UNION SELECT t.id FROM titleitems t JOIN subtree s ON t.parent_id = s.id) ");

// The UI connection waits at most about a frame for a lock (unless one of
// our own saves runs on the worker, see _applyBusyWait).
constexpr int uiBusyWaitMs = 10;
const QString kUiConnectOptions = QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(uiBusyWaitMs);

// SQLITE_BUSY and SQLITE_LOCKED, also as the low byte of extended codes.
bool isBusyError(const QSqlError &error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    return ok && ((code & 0xff) == 5 || (code & 0xff) == 6);
}

[[noreturn]] void throwError(const QSqlError &error)
{
    throw DatabaseError(error.text(), isBusyError(error));
}

QSqlQuery run(const QSqlDatabase &db, const QString &sql, const QVariantList &args = {})
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(sql))
        throwError(query.lastError());
    for (const QVariant &arg : args)
        query.addBindValue(arg);
    if (!query.exec())
        throwError(query.lastError());
    return query;
}

QVariantMap rowMap(const QSqlQuery &query)
{
    const QSqlRecord record = query.record();
    QVariantMap map;
    for (int i = 0; i < record.count(); ++i)
        map.insert(record.fieldName(i), query.isNull(i) ? QVariant() : query.value(i));
    return map;
}

Note toNote(const QVariantMap &row)
{
    try {
        return Note::fromMap(row);
    } catch (const std::invalid_argument &e) {
        throw DatabaseError(QString::fromStdString(e.what()));
    }
}

QList<Note> notesOf(QSqlQuery &&query)
{
    QList<Note> notes;
    while (query.next())
        notes.append(toNote(rowMap(query)));
    return notes;
}

// Inserts one row; the column names come from this file or from the file's
// own schema, and are quoted all the same.
void insertRow(const QSqlDatabase &db, const QString &table, const QVariantMap &row, const QStringList &columns)
{
    QStringList names;
    QVariantList values;
    for (const QString &column : columns) {
        names.append(db.driver()->escapeIdentifier(column, QSqlDriver::FieldName));
        values.append(row.value(column));
    }
    const QString placeholders = QStringList(names.size(), QStringLiteral("?")).join(QLatin1Char(','));
    run(db, QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)").arg(table, names.join(QLatin1Char(',')), placeholders),
        values);
}

void insertNoteRow(const QSqlDatabase &db, const Note &note)
{
    QStringList columns = Note::mapKeys();
    columns.removeOne(QStringLiteral("notebook_id"));
    insertRow(db, QStringLiteral("titleitems"), note.toMap(), columns);
}

// Columns of a row read with SELECT *, in the file's column order.
QStringList columnsOf(const QSqlQuery &query)
{
    const QSqlRecord record = query.record();
    QStringList columns;
    for (int i = 0; i < record.count(); ++i)
        columns.append(record.fieldName(i));
    return columns;
}

std::optional<QVariantMap> conversationOf(const QSqlDatabase &db, const QString &noteId)
{
    QSqlQuery query = run(db, QStringLiteral("SELECT * FROM conversations WHERE titleitem_id = ? LIMIT 1"), {noteId});
    if (!query.next())
        return std::nullopt;
    return rowMap(query);
}

std::optional<QString> contentOf(const QSqlDatabase &db, const QString &id)
{
    QSqlQuery query = run(db, QStringLiteral("SELECT content FROM titleitems WHERE id = ?"), {id});
    if (!query.next() || query.isNull(0))
        return std::nullopt;
    return query.value(0).toString();
}

QVariant idArg(const std::optional<QString> &id)
{
    return id ? QVariant(*id) : QVariant();
}

// Maps the caller's order text onto one of the orders the program uses, so
// that no caller text becomes part of a statement.
QString orderClause(const QString &orderBy)
{
    static const QStringList allowed{
        QStringLiteral("updated_at DESC"),
        QStringLiteral("updated_at ASC"),
        QStringLiteral("title ASC"),
        QStringLiteral("title DESC"),
    };
    const QString wanted = orderBy.simplified();
    for (const QString &order : allowed)
        if (order.compare(wanted, Qt::CaseInsensitive) == 0)
            return order;
    qCWarning(lcDatabase).noquote() << QStringLiteral("DatabaseService: unsupported order \"%1\", using %2")
                                           .arg(orderBy, kDefaultOrder);
    return kDefaultOrder;
}

// Rolls back unless commit() was reached, so a failure half-way through a
// multi-row change leaves the file as it was.
class Transaction final
{
public:
    explicit Transaction(QSqlDatabase &db)
        : _db(db)
    {
        if (!_db.transaction())
            throwError(_db.lastError());
    }
    ~Transaction()
    {
        if (!_done)
            _db.rollback();
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    void commit()
    {
        if (!_db.commit())
            throwError(_db.lastError());
        _done = true;
    }

private:
    QSqlDatabase &_db;
    bool _done = false;
};

bool hasControlCharacter(const QString &text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

// The notebook id becomes a file name: it must name a file directly in the
// notebooks folder, and nothing in it may change which file that is (a NUL
// ends the name early for the system). Names of existing files are only
// held to this; new notebooks to notebookNameProblem() as well. Returns the
// file's path.
QString checkNotebookName(const QString &directory, const QString &notebookId)
{
    const QString path = QDir(directory).filePath(notebookId + kExtension);
    if (notebookId.isEmpty() || notebookId == u"." || notebookId == u".." || hasControlCharacter(notebookId)
        || notebookId.contains(QLatin1Char('/')) || notebookId.contains(QLatin1Char('\\'))
        || QFileInfo(path).absolutePath() != QFileInfo(directory).absoluteFilePath()) {
        QString shown = notebookId;
        for (QChar &c : shown)
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                c = QChar(0xFFFD);
        throw DatabaseError(QStringLiteral("Invalid notebook name: %1").arg(shown));
    }
    return path;
}

// Opens a connection of the calling (worker) thread to an existing notebook
// file. The connection waits up to wait for a lock; a file of a newer schema
// is opened read-only.
class WorkerConnection final
{
public:
    WorkerConnection(const QString &path, std::chrono::milliseconds wait)
    {
        static std::atomic<int> number{0};
        _name = QStringLiteral("parvello.worker.%1").arg(++number);
        if (!QFileInfo::exists(path))
            throw DatabaseError(QStringLiteral("The notebook file %1 does not exist").arg(path));
        _db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _name);
        _db.setDatabaseName(path);
        const QString busy = QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(wait.count());
        _db.setConnectOptions(busy);
        if (!_db.open())
            throwError(_db.lastError());
        int version = 0;
        {
            QSqlQuery query = run(_db, QStringLiteral("PRAGMA user_version"));
            if (query.next())
                version = query.value(0).toInt();
        }
        if (version > DatabaseService::schemaVersion) {
            _db.close();
            _db.setConnectOptions(busy + QStringLiteral(";QSQLITE_OPEN_READONLY"));
            if (!_db.open())
                throwError(_db.lastError());
        }
    }
    ~WorkerConnection()
    {
        _db.close();
        _db = QSqlDatabase();
        QSqlDatabase::removeDatabase(_name);
    }
    WorkerConnection(const WorkerConnection &) = delete;
    WorkerConnection &operator=(const WorkerConnection &) = delete;

    QSqlDatabase &db() { return _db; }

private:
    QString _name;
    QSqlDatabase _db;
};

// Runs job on pool and hands its result, or the DatabaseError it threw,
// to whoever awaits the future.
template<typename T, typename Job>
QFuture<T> runOnWorker(QThreadPool &pool, Job job)
{
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    pool.start([promise, job = std::move(job)]() mutable {
        try {
            promise->addResult(job());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}

int nextConnectionNumber()
{
    static int number = 0;
    return ++number;
}

} // namespace

// ---------------------------------------------------------------------------
// Files and schema

DatabaseService &DatabaseService::instance()
{
    // Never destroyed: the connection must not be torn down after the
    // application object is gone, and the process end closes the file.
    static DatabaseService *service = new DatabaseService;
    return *service;
}

DatabaseService::DatabaseService()
    : _connectionName(QStringLiteral("parvello.notebooks.%1").arg(nextConnectionNumber()))
{
    _worker.setMaxThreadCount(1);
}

DatabaseService::~DatabaseService()
{
    _searchIndexes.clear();
    if (QSqlDatabase::contains(_connectionName)) {
        QSqlDatabase::database(_connectionName, false).close();
        QSqlDatabase::removeDatabase(_connectionName);
    }
}

void DatabaseService::setDatabasesDirectory(const QString &path)
{
    _databasesDirectory = path;
}

void DatabaseService::initialize()
{
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE")))
        throw DatabaseError(QStringLiteral("The SQLite driver (QSQLITE) is not available"));
    if (!QSqlDatabase::contains(_connectionName))
        QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _connectionName);
    loadNotebooks();
}

void DatabaseService::loadNotebooks()
{
    closeCurrentDatabase();

    const QString base = _databasesDirectory.isEmpty()
        ? QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
        : _databasesDirectory;
    const QString directory = QDir(base).filePath(QStringLiteral("parvello/conversations"));
    if (!QDir().mkpath(directory))
        throw DatabaseError(QStringLiteral("Cannot create the notebooks folder %1").arg(directory));
    _directory = QDir::cleanPath(directory);
    qCDebug(lcDatabase).noquote() << QStringLiteral("Database path: ") + _directory;

    QStringList paths;
    const QFileInfoList entries = QDir(_directory).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries)
        if (entry.filePath().endsWith(kExtension))
            paths.append(entry.filePath());
    // Plain comparison of UTF-16 code units: upper case sorts before lower.
    std::sort(paths.begin(), paths.end(), [](const QString &a, const QString &b) { return a.compare(b) < 0; });

    _notebooks.clear();
    for (const QString &path : paths) {
        const QString name = QFileInfo(path).fileName().chopped(kExtension.size());
        _notebooks.append(Notebook(name, name));
    }
}

QList<Notebook> DatabaseService::getNotebooks() const
{
    if (_directory.isEmpty())
        throw DatabaseError(kNotInitialized);
    return _notebooks;
}

QString DatabaseService::createNotebook(const Notebook &notebook)
{
    return createLocalNotebook(notebook.name()).name();
}

Notebook DatabaseService::createLocalNotebook(const QString &name)
{
    if (_directory.isEmpty())
        throw DatabaseError(kNotInitialized);
    const QString now = DatabaseTime::nowText();

    // Checked before the map changes, so a refused name never appears as a notebook.
    if (const QString problem = notebookNameProblem(name); !problem.isEmpty())
        throw DatabaseError(QStringLiteral("Invalid notebook name: ") + problem);
    checkNotebookName(_directory, name);
    const Notebook notebook(name, name);
    // An existing entry of that name keeps its place; a new one goes last.
    const auto existing = std::find_if(_notebooks.begin(), _notebooks.end(),
                                       [&](const Notebook &n) { return n.id() == name; });
    if (existing != _notebooks.end())
        *existing = notebook;
    else
        _notebooks.append(notebook);

    QSqlDatabase db = _switchDatabase(name);
    QVariantMap row{
        {QStringLiteral("id"), CommonUtil::generateCompactUuid()},
        {QStringLiteral("title"), QStringLiteral("Default")},
        {QStringLiteral("content"), QStringLiteral("")},
        {QStringLiteral("tags"), QStringLiteral("")},
        {QStringLiteral("is_folder"), 0},
        {QStringLiteral("parent_id"), QStringLiteral("0")},
        {QStringLiteral("created_at"), now},
        {QStringLiteral("updated_at"), now},
    };
    insertRow(db, QStringLiteral("titleitems"), row,
              {QStringLiteral("id"), QStringLiteral("title"), QStringLiteral("content"), QStringLiteral("tags"),
               QStringLiteral("is_folder"), QStringLiteral("parent_id"), QStringLiteral("created_at"),
               QStringLiteral("updated_at")});
    _written(name);
    return notebook;
}

QString DatabaseService::notebookNameProblem(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("the name is empty");
    if (name == u"." || name == u"..")
        return QStringLiteral("\".\" and \"..\" name folders, not files");
    if (hasControlCharacter(name))
        return QStringLiteral("control characters are not allowed");
    static const QString forbidden = QStringLiteral("<>:\"/\\|?*");
    for (const QChar c : name)
        if (forbidden.contains(c))
            return QStringLiteral("the characters < > : \" / \\ | ? * are not allowed");
    if (name.endsWith(u'.') || name.endsWith(u' '))
        return QStringLiteral("it cannot end with a dot or a space");
    if (name.toUtf8().size() >= 200)
        return QStringLiteral("it must be shorter than 200 bytes");
    // Windows gives these names to devices, with any extension.
    const QString stem = name.section(u'.', 0, 0).trimmed().toUpper();
    static const QStringList reserved = [] {
        QStringList names{QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"), QStringLiteral("NUL")};
        for (int i = 1; i <= 9; ++i)
            names << QStringLiteral("COM%1").arg(i) << QStringLiteral("LPT%1").arg(i);
        return names;
    }();
    if (reserved.contains(stem))
        return QStringLiteral("\"%1\" is a device name on Windows").arg(name);
    return {};
}

bool DatabaseService::isReadOnly(const QString &notebookId) const
{
    return _readOnly.count(notebookId) > 0;
}

QString DatabaseService::_filePath(const QString &notebookId) const
{
    if (_directory.isEmpty())
        throw DatabaseError(kNotInitialized);
    return checkNotebookName(_directory, notebookId);
}

void DatabaseService::selectNotebook(const Notebook &notebook)
{
    if (!notebook.id().isEmpty())
        _switchDatabase(notebook.name());
}

void DatabaseService::initializeNotebookDb(const QString &notebookId)
{
    _switchDatabase(notebookId);
}

void DatabaseService::closeCurrentDatabase()
{
    if (_connected) {
        QSqlDatabase db = QSqlDatabase::database(_connectionName, false);
        if (db.isOpen())
            db.close();
    }
    _connected = false;
    _currentNotebookId.clear();
}

QSqlDatabase DatabaseService::_switchDatabase(const QString &notebookId)
{
    if (_connected && _currentNotebookId == notebookId) {
        QSqlDatabase db = QSqlDatabase::database(_connectionName, false);
        if (db.isOpen())
            return db;
    }
    closeCurrentDatabase();

    if (_directory.isEmpty())
        throw DatabaseError(kNotInitialized);
    const QString path = checkNotebookName(_directory, notebookId);

    if (!QSqlDatabase::contains(_connectionName))
        QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _connectionName);
    QSqlDatabase db = QSqlDatabase::database(_connectionName, false);
    db.setDatabaseName(path);
    db.setConnectOptions(kUiConnectOptions);
    if (!db.open())
        throwError(db.lastError());
    ++_openCount;
    try {
        _openAtSchemaVersion(db);
    } catch (...) {
        db.close();
        throw;
    }
    if (_readOnly.count(notebookId) > 0) {
        // Made by a newer version: nothing this version writes may touch it.
        db.close();
        db.setConnectOptions(kUiConnectOptions + QStringLiteral(";QSQLITE_OPEN_READONLY"));
        if (!db.open())
            throwError(db.lastError());
    }
    _connected = true;
    _currentNotebookId = notebookId;
    if (_workerSaves.count(notebookId) > 0)
        _applyBusyWait(notebookId);
    return db;
}

void DatabaseService::_openAtSchemaVersion(QSqlDatabase &db)
{
    Transaction transaction(db);
    int oldVersion = 0;
    {
        QSqlQuery query = run(db, QStringLiteral("PRAGMA user_version"));
        if (query.next())
            oldVersion = query.value(0).toInt();
    }
    if (oldVersion > schemaVersion) {
        // Written by a newer program: leave it exactly as it is, and open it
        // read-only (see _switchDatabase).
        transaction.commit();
        const QString id = QFileInfo(db.databaseName()).completeBaseName();
        if (_readOnly.insert(id).second)
            qCWarning(lcDatabase).noquote()
                << QStringLiteral("DatabaseService: notebook %1 has schema version %2, newer than %3; opening it read-only")
                       .arg(id)
                       .arg(oldVersion)
                       .arg(schemaVersion);
        return;
    }
    if (oldVersion == 0) {
        const QString now = DatabaseTime::nowText();
        run(db, kCreateVersionInfo);
        run(db, QStringLiteral("INSERT INTO version_info (version, created_at, updated_at) VALUES (?, ?, ?)"),
            {schemaVersion, now, now});
        run(db, kCreateTitleItems);
        run(db, kCreateTitleItemsIdIndex);
        run(db, kCreateTitleItemsParentIndex);
        run(db, kCreateConversations);
        run(db, kCreateConversationsIndex);
    } else if (oldVersion < schemaVersion) {
        const QString now = DatabaseTime::nowText();
        run(db, kCreateVersion);
        qCDebug(lcDatabase).noquote()
            << QStringLiteral("Upgrading database from version %1 to %2").arg(oldVersion).arg(schemaVersion);
        // Files of version 11 have no child_num column and nothing uses one,
        // so the upgrade to 11 adds none either; the line is kept for the log.
        qCDebug(lcDatabase).noquote()
            << QStringLiteral("Updating database to version 11: Adding child_num to titleitems table");
        run(db, QStringLiteral("INSERT INTO version (version, updated_at) VALUES (?, ?)"), {schemaVersion, now});
    }
    if (oldVersion != schemaVersion)
        run(db, QStringLiteral("PRAGMA user_version = %1").arg(schemaVersion));
    transaction.commit();
}

// ---------------------------------------------------------------------------
// Notes and folders

QList<Note> DatabaseService::getNotes(const QString &notebookId, const QString &parentId, const QString &orderBy)
{
    const QSqlDatabase db = _switchDatabase(notebookId);
    return notesOf(run(db, QStringLiteral("SELECT * FROM titleitems WHERE parent_id = ? ORDER BY ") + orderClause(orderBy),
                       {parentId}));
}

Note DatabaseService::getNote(const QString &notebookId, const QString &id)
{
    const QSqlDatabase db = _switchDatabase(notebookId);
    QSqlQuery query = run(db, QStringLiteral("SELECT * FROM titleitems WHERE id = ? LIMIT 1"), {id});
    if (!query.next())
        throw DatabaseError(kNoteNotFound);
    return toNote(rowMap(query));
}

std::optional<QString> DatabaseService::getNoteContent(const QString &notebookId, const QString &id)
{
    return contentOf(_switchDatabase(notebookId), id);
}

QString DatabaseService::insertNote(const QString &notebookId, const Note &note)
{
    const QSqlDatabase db = _switchDatabase(notebookId);
    const QString id = CommonUtil::generateCompactUuid();
    insertNoteRow(db, note.copyWith({.id = id}));
    _written(notebookId);
    return id;
}

void DatabaseService::updateNoteTitle(const QString &notebookId, const QString &id, const QString &title)
{
    const QSqlDatabase db = _switchDatabase(notebookId);
    run(db, QStringLiteral("UPDATE titleitems SET title = ?, updated_at = ? WHERE id = ?"),
        {title, DatabaseTime::nowText(), id});
    _written(notebookId);
}

void DatabaseService::moveNoteToParent(const QString &notebookId, const QString &id, const QString &parentId)
{
    const QSqlDatabase db = _switchDatabase(notebookId);
    run(db, QStringLiteral("UPDATE titleitems SET parent_id = ? WHERE id = ?"), {parentId, id});
    _written(notebookId);
}

QString DatabaseService::copyNoteToParent(const QString &notebookId, const Note &note, const QString &parentId)
{
    QSqlDatabase db = _switchDatabase(notebookId);
    Transaction transaction(db);
    QStringList copies;
    const QString id = _copyItem(db, note, parentId, &copies);
    transaction.commit();
    _written(notebookId, copies);
    return id;
}

// Copies an item and everything below it. The source subtree is read in full
// before anything is written, so the copy is finite and reproduces the tree as
// it was, even where the target lies inside the source. Children are copied
// in "updated_at DESC" order, each before its own children, without recursion.
QString DatabaseService::_copyItem(QSqlDatabase &db, const Note &note, const QString &parentId, QStringList *copies)
{
    struct Item
    {
        Note source;
        qsizetype parent; // index into items, -1 for the top item
    };
    QList<Item> items{{note, -1}};
    // Depth-first pre-order, as a recursive copy visits the rows; a parent
    // always comes before its children, so its new id is known in time.
    QList<qsizetype> order;
    QList<qsizetype> stack{0};
    // A parent cycle (a damaged file, or a folder moved below itself) must
    // not make the copy endless: each source row is copied once.
    QSet<QString> seen{note.id().value_or(QString())};
    while (!stack.isEmpty()) {
        const qsizetype index = stack.takeLast();
        order.append(index);
        const Note source = items.at(index).source;
        if (source.isFolder() != 1)
            continue;
        const QList<Note> children = notesOf(
            run(db, QStringLiteral("SELECT * FROM titleitems WHERE parent_id = ? ORDER BY updated_at DESC"),
                {idArg(source.id())}));
        // Pushed last-first so that the first child is copied first.
        for (auto it = children.crbegin(); it != children.crend(); ++it) {
            if (seen.contains(it->id().value_or(QString())))
                continue;
            seen.insert(it->id().value_or(QString()));
            items.append({*it, index});
            stack.append(items.size() - 1);
        }
    }

    const QString now = DatabaseTime::nowText();
    QList<QString> newIds(items.size());
    for (const qsizetype index : order) {
        const Item &item = items.at(index);
        const QString newId = CommonUtil::generateCompactUuid();
        newIds[index] = newId;
        if (copies)
            copies->append(newId);
        const QString newParent = item.parent < 0 ? parentId : newIds.at(item.parent);
        // The caller's note may be stale: its content is taken from the file.
        const std::optional<QString> content = item.parent < 0 ? contentOf(db, item.source.id().value_or(QString()))
                                                               : item.source.content();
        insertNoteRow(db, item.source.copyWith({.id = newId, .content = content, .parentId = newParent}));

        if (const auto conversation = conversationOf(db, item.source.id().value_or(QString()))) {
            QVariantMap row = *conversation;
            row[QStringLiteral("id")] = CommonUtil::generateCompactUuid();
            row[QStringLiteral("titleitem_id")] = newId;
            row[QStringLiteral("created_at")] = now;
            row[QStringLiteral("updated_at")] = now;
            insertRow(db, QStringLiteral("conversations"), row,
                      {QStringLiteral("id"), QStringLiteral("titleitem_id"), QStringLiteral("messages"),
                       QStringLiteral("model_id"), QStringLiteral("created_at"), QStringLiteral("updated_at")});
        }
    }
    return newIds.at(0);
}

QString DatabaseService::duplicateNote(const QString &notebookId, const QString &id, const QString &parentId)
{
    QSqlDatabase db = _switchDatabase(notebookId);
    Transaction transaction(db);
    const QString now = DatabaseTime::nowText();
    const QString newId = CommonUtil::generateCompactUuid();
    {
        QSqlQuery query = run(db, QStringLiteral("SELECT * FROM titleitems WHERE id = ?"), {id});
        if (!query.next())
            throw DatabaseError(kNoteNotFound);
        // Every column of the file is copied, including any this program
        // does not know.
        QVariantMap row = rowMap(query);
        const QStringList columns = columnsOf(query);
        query.finish();
        row[QStringLiteral("id")] = newId;
        row[QStringLiteral("parent_id")] = parentId;
        row[QStringLiteral("title")] = row.value(QStringLiteral("title")).toString() + QStringLiteral(" (Copy)");
        row[QStringLiteral("created_at")] = now;
        row[QStringLiteral("updated_at")] = now;
        insertRow(db, QStringLiteral("titleitems"), row, columns);
    }
    {
        QSqlQuery query = run(db, QStringLiteral("SELECT * FROM conversations WHERE titleitem_id = ?"), {id});
        QList<QVariantMap> rows;
        QStringList columns;
        while (query.next()) {
            rows.append(rowMap(query));
            columns = columnsOf(query);
        }
        query.finish();
        for (QVariantMap &row : rows) {
            row[QStringLiteral("id")] = CommonUtil::generateCompactUuid();
            row[QStringLiteral("titleitem_id")] = newId;
            row[QStringLiteral("created_at")] = now;
            row[QStringLiteral("updated_at")] = now;
            insertRow(db, QStringLiteral("conversations"), row, columns);
        }
    }
    transaction.commit();
    _written(notebookId, {newId});
    return newId;
}

void DatabaseService::deleteNote(const QString &notebookId, const QString &id)
{
    try {
        QSqlDatabase db = _switchDatabase(notebookId);
        Transaction transaction(db);
        // The chats whose transcripts go, for the search index.
        QStringList removed;
        {
            QSqlQuery query = run(db, kSubtree + QStringLiteral("SELECT DISTINCT titleitem_id FROM conversations "
                                                               "WHERE titleitem_id IN (SELECT id FROM subtree)"),
                                  {id});
            while (query.next())
                removed.append(query.value(0).toString());
        }
        run(db, kSubtree + QStringLiteral("DELETE FROM conversations WHERE titleitem_id IN (SELECT id FROM subtree)"),
            {id});
        run(db, kSubtree + QStringLiteral("DELETE FROM titleitems WHERE id IN (SELECT id FROM subtree)"), {id});
        transaction.commit();
        _written(notebookId, removed);
    } catch (const DatabaseError &e) {
        qCWarning(lcDatabase).noquote() << QStringLiteral("Error deleting note: ") + e.message();
        throw;
    }
}

QList<Note> DatabaseService::searchNotes(const QString &notebookId, const QString &text)
{
    const QSqlDatabase db = _switchDatabase(notebookId);
    // The text is found literally: no character of it is a wildcard, and
    // ASCII letters only are compared case-insensitively (LIKE's rule).
    const SearchText::Contains title = SearchText::contains(QStringLiteral("title"), text);
    const SearchText::Contains content = SearchText::contains(QStringLiteral("content"), text);
    QList<Note> found = notesOf(run(db,
                                    QStringLiteral("SELECT * FROM titleitems WHERE %1 OR (%2 AND is_folder = 0) "
                                                   "ORDER BY updated_at DESC, rowid")
                                        .arg(title.sql, content.sql),
                                    {title.argument, content.argument}));

    // Chats with a message containing the text: from the index when it is
    // current, otherwise by reading every transcript's message texts. Rows
    // updated at the same time keep the file's order (rowid), so both ways
    // list them alike.
    SearchIndex *index = searchIndex(notebookId);
    std::optional<QStringList> hits;
    if (index && index->ensureCurrent())
        hits = index->findNotes(text);
    if (hits) {
        const QString ids =
            QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(*hits)).toJson(QJsonDocument::Compact));
        found += notesOf(run(db,
                             QStringLiteral("SELECT * FROM titleitems WHERE id IN (SELECT value FROM json_each(?)) "
                                            "AND is_folder = 0 ORDER BY updated_at DESC, rowid"),
                             {ids}));
    } else {
        const SearchText::Contains message = SearchText::contains(SearchText::messageText, text);
        // Where the text reads the same inside JSON, transcripts whose JSON
        // lacks it are passed over before their messages are parsed.
        const std::optional<QString> prefilter =
            SearchText::plainInJson(text) ? SearchText::likePattern(text) : std::nullopt;
        QVariantList args;
        if (prefilter)
            args.append(*prefilter);
        args.append(message.argument);
        found += notesOf(run(db,
                             QStringLiteral("SELECT * FROM titleitems WHERE id IN (SELECT c.titleitem_id FROM "
                                            "conversations c, %1 m WHERE %4 %2 AND %3) "
                                            "AND is_folder = 0 ORDER BY updated_at DESC, rowid")
                                 .arg(SearchText::messagesJoin, SearchText::messageFilter, message.sql,
                                      prefilter ? QStringLiteral("c.messages LIKE ? ESCAPE '\\' AND") : QString()),
                             args));
    }

    QSet<QString> seen;
    QList<Note> unique;
    for (const Note &note : std::as_const(found)) {
        const QString key = note.notebookId().value_or(QString()) + QLatin1Char('_') + note.id().value_or(QString());
        if (seen.contains(key))
            continue;
        seen.insert(key);
        unique.append(note);
    }
    std::stable_sort(unique.begin(), unique.end(),
                     [](const Note &a, const Note &b) { return a.updatedAt() > b.updatedAt(); });
    return unique;
}

QStringList DatabaseService::messageTexts(const QString &notebookId, const QString &noteId)
{
    const QSqlDatabase db = _switchDatabase(notebookId);
    SearchIndex *index = searchIndex(notebookId);
    if (index && index->state() == SearchIndex::State::Ready)
        if (const std::optional<QStringList> texts = index->messageTexts(noteId))
            return *texts;
    QSqlQuery query = run(db,
                          QStringLiteral("SELECT %1 FROM conversations c, %2 m WHERE c.titleitem_id = ? AND %3 "
                                         "ORDER BY c.rowid, m.id")
                              .arg(SearchText::messageText, SearchText::messagesJoin, SearchText::messageFilter),
                          {noteId});
    QStringList texts;
    while (query.next())
        texts.append(query.value(0).toString());
    return texts;
}

SearchIndex *DatabaseService::searchIndex(const QString &notebookId)
{
    if (!_searchIndexEnabled)
        return nullptr;
    if (_directory.isEmpty())
        throw DatabaseError(kNotInitialized);
    const QString path = checkNotebookName(_directory, notebookId);
    auto &index = _searchIndexes[path];
    if (!index)
        index = std::make_unique<SearchIndex>(path);
    return index.get();
}

void DatabaseService::_written(const QString &notebookId, const QStringList &noteIds)
{
    if (SearchIndex *index = searchIndex(notebookId))
        index->notesWritten(noteIds);
}

// ---------------------------------------------------------------------------
// Transcripts

std::optional<QVariantMap> DatabaseService::getConversation(const QString &notebookId, const QString &noteId)
{
    return conversationOf(_switchDatabase(notebookId), noteId);
}

void DatabaseService::saveConversation(const QString &notebookId, const QString &noteId, const QString &modelId,
                                       const QString &messagesJson)
{
    const QSqlDatabase db = _switchDatabase(notebookId);
    const QString now = DatabaseTime::nowText();
    const std::optional<QVariantMap> existing = conversationOf(db, noteId);
    if (!existing) {
        run(db,
            QStringLiteral("INSERT INTO conversations (id, titleitem_id, messages, model_id, created_at, updated_at) "
                           "VALUES (?, ?, ?, ?, ?, ?)"),
            {CommonUtil::generateCompactUuid(), noteId, messagesJson, modelId, now, now});
    } else {
        run(db, QStringLiteral("UPDATE conversations SET messages = ?, model_id = ?, updated_at = ? WHERE id = ?"),
            {messagesJson, modelId, now, existing->value(QStringLiteral("id"))});
    }
    _written(notebookId, {noteId});
}

namespace {

// Whether the file stores text as UTF-8 (every notebook this program makes
// does; SQLite files may also use UTF-16). Only then do a transcript's bytes
// go in and out unconverted.
bool storesUtf8(const QSqlDatabase &db)
{
    QSqlQuery query = run(db, QStringLiteral("PRAGMA encoding"));
    return query.next() && query.value(0).toString() == u"UTF-8";
}

// A chat's transcript row: its messages as the stored bytes.
std::optional<DatabaseService::StoredTranscript> transcriptOf(const QSqlDatabase &db, const QString &noteId)
{
    const bool utf8 = storesUtf8(db);
    QSqlQuery query = run(db,
                          utf8 ? QStringLiteral("SELECT CAST(messages AS BLOB), model_id, updated_at FROM conversations "
                                                "WHERE titleitem_id = ? LIMIT 1")
                               : QStringLiteral("SELECT messages, model_id, updated_at FROM conversations "
                                                "WHERE titleitem_id = ? LIMIT 1"),
                          {noteId});
    if (!query.next())
        return std::nullopt;
    DatabaseService::StoredTranscript transcript;
    if (!query.isNull(0))
        transcript.messages = utf8 ? query.value(0).toByteArray() : query.value(0).toString().toUtf8();
    transcript.modelId = query.isNull(1) ? QVariant() : query.value(1);
    transcript.updatedAt = query.isNull(2) ? QVariant() : query.value(2);
    return transcript;
}

// The checked save, on whichever connection: one IMMEDIATE transaction, so
// nobody writes between the look at the stored transcript and the write.
// In a UTF-8 file the stored bytes are compared with basis inside SQLite and
// the new text is bound as bytes and stored as text, so a long chat's text
// is never converted to UTF-16 and back for a save.
DatabaseService::SaveResult checkedSave(const QSqlDatabase &db, const QString &noteId, const QString &modelId,
                                        const QByteArray &messagesJson, const QByteArray &basis)
{
    using Result = DatabaseService::SaveResult;
    const bool utf8 = storesUtf8(db);
    run(db, QStringLiteral("BEGIN IMMEDIATE"));
    try {
        Result result;
        QSqlQuery note = run(db, QStringLiteral("SELECT 1 FROM titleitems WHERE id = ?"), {noteId});
        const bool noteExists = note.next();
        note.finish();
        QVariant rowId;
        bool same = false;
        if (utf8) {
            // An empty basis cannot be bound as an empty blob (Qt binds it
            // as NULL): it is compared by length.
            QSqlQuery existing = run(db,
                                     QStringLiteral("SELECT id, length(CAST(messages AS BLOB)), "
                                                    "CAST(messages AS BLOB) = ? FROM conversations "
                                                    "WHERE titleitem_id = ? LIMIT 1"),
                                     {basis.isEmpty() ? QVariant(QMetaType::fromType<QByteArray>()) : QVariant(basis),
                                      noteId});
            if (existing.next()) {
                rowId = existing.value(0);
                same = basis.isEmpty() ? existing.value(1).toLongLong() == 0 : existing.value(2).toInt() == 1;
            } else {
                same = basis.isEmpty();
            }
        } else {
            const std::optional<QVariantMap> existing = conversationOf(db, noteId);
            if (existing)
                rowId = existing->value(QStringLiteral("id"));
            same = (existing ? existing->value(QStringLiteral("messages")).toString().toUtf8() : QByteArray()) == basis;
        }
        if (!noteExists) {
            result.outcome = DatabaseService::SaveOutcome::NoteGone;
        } else if (!same) {
            result.outcome = DatabaseService::SaveOutcome::Changed;
            if (const auto stored = transcriptOf(db, noteId))
                result.storedMessages = stored->messages;
        } else {
            const QString now = DatabaseTime::nowText();
            const QVariant text = utf8 ? QVariant(messagesJson) : QVariant(QString::fromUtf8(messagesJson));
            const QString value = utf8 ? QStringLiteral("CAST(? AS TEXT)") : QStringLiteral("?");
            if (!rowId.isValid()) {
                run(db,
                    QStringLiteral("INSERT INTO conversations (id, titleitem_id, messages, model_id, created_at, "
                                   "updated_at) VALUES (?, ?, %1, ?, ?, ?)")
                        .arg(value),
                    {CommonUtil::generateCompactUuid(), noteId, text, modelId, now, now});
            } else {
                run(db,
                    QStringLiteral("UPDATE conversations SET messages = %1, model_id = ?, updated_at = ? WHERE id = ?")
                        .arg(value),
                    {text, modelId, now, rowId});
            }
        }
        run(db, QStringLiteral("COMMIT"));
        return result;
    } catch (...) {
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        throw;
    }
}

} // namespace

DatabaseService::SaveResult DatabaseService::saveConversationChecked(const QString &notebookId, const QString &noteId,
                                                                     const QString &modelId,
                                                                     const QByteArray &messagesJson,
                                                                     const QByteArray &basis,
                                                                     const TranscriptChange &change)
{
    const QSqlDatabase db = _switchDatabase(notebookId);
    const SaveResult result = checkedSave(db, noteId, modelId, messagesJson, basis);
    if (result.outcome == SaveOutcome::Saved)
        _transcriptWritten(notebookId, noteId, change);
    return result;
}

QCoro::Task<std::optional<DatabaseService::StoredTranscript>> DatabaseService::loadTranscript(QString notebookId,
                                                                                             QString noteId,
                                                                                             bool onWorker)
{
    // The notebook is opened (and brought to the current schema) on the UI
    // connection as for any read; with onWorker only the row is read there.
    try {
        const QSqlDatabase db = _switchDatabase(notebookId);
        if (!onWorker)
            co_return transcriptOf(db, noteId);
    } catch (const DatabaseError &e) {
        if (!e.isBusy())
            throw;
    }
    // On the worker, which also waits for a lock held by someone else.
    const QString path = _filePath(notebookId);
    const std::chrono::milliseconds wait = _lockWait;
    QFuture<std::optional<StoredTranscript>> future =
        runOnWorker<std::optional<StoredTranscript>>(_worker, [path, noteId, wait]() {
            WorkerConnection connection(path, wait);
            return transcriptOf(connection.db(), noteId);
        });
    co_return co_await future;
}

QCoro::Task<DatabaseService::SaveResult> DatabaseService::saveConversationWhenFree(QString notebookId, QString noteId,
                                                                                 QString modelId,
                                                                                 QByteArray messagesJson,
                                                                                 QByteArray basis,
                                                                                 TranscriptChange change)
{
    // A long transcript goes straight to the worker: writing and syncing
    // megabytes would hold the window for longer than frames.
    if (messagesJson.size() < saveOnWorkerFrom) {
        try {
            co_return saveConversationChecked(notebookId, noteId, modelId, messagesJson, basis, change);
        } catch (const DatabaseError &e) {
            if (!e.isBusy())
                throw;
        }
    }
    const QString path = _filePath(notebookId);
    const std::chrono::milliseconds wait = _lockWait;
    // While it runs, the UI connection waits for the worker's lock instead
    // of failing at once, and the search index knows the change counter may
    // move by our own hand.
    ++_workerSaves[notebookId];
    _applyBusyWait(notebookId);
    if (SearchIndex *index = _searchIndexEnabled ? searchIndex(notebookId) : nullptr)
        index->expectWrite(noteId);
    QFuture<SaveResult> future =
        runOnWorker<SaveResult>(_worker, [path, noteId, modelId, messagesJson, basis, wait]() {
            WorkerConnection connection(path, wait);
            return checkedSave(connection.db(), noteId, modelId, messagesJson, basis);
        });
    SaveResult result;
    std::exception_ptr failure;
    try {
        result = co_await future;
    } catch (...) {
        failure = std::current_exception();
    }
    // Back on the UI thread.
    if (--_workerSaves[notebookId] == 0)
        _workerSaves.erase(notebookId);
    _applyBusyWait(notebookId);
    if (SearchIndex *index = _searchIndexEnabled && !_directory.isEmpty() ? searchIndex(notebookId) : nullptr)
        index->writeSettled(noteId);
    if (failure)
        std::rethrow_exception(failure);
    if (result.outcome == SaveOutcome::Saved)
        _transcriptWritten(notebookId, noteId, change);
    co_return result;
}

void DatabaseService::_applyBusyWait(const QString &notebookId)
{
    if (!_connected || _currentNotebookId != notebookId)
        return;
    const qint64 wait = _workerSaves.count(notebookId) > 0 ? _lockWait.count() : uiBusyWaitMs;
    QSqlQuery(QSqlDatabase::database(_connectionName, false))
        .exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(wait));
}

void DatabaseService::_transcriptWritten(const QString &notebookId, const QString &noteId,
                                         const TranscriptChange &change)
{
    SearchIndex *index = searchIndex(notebookId);
    if (!index)
        return;
    if (change.indexLater)
        index->transcriptWrittenLater(noteId);
    else
        index->transcriptWritten(noteId, change.unchanged, change.texts);
}
