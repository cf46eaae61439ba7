#include "services/searchindex.h"

#include "services/searchindexbuilder.h"
#include "services/searchtext.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QLoggingCategory>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QTimer>

#ifdef Q_OS_LINUX
#include <sched.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

Q_LOGGING_CATEGORY(lcSearchIndex, "parvello.searchindex")

namespace {

// Longer texts are looked up by the trigrams of their first characters and
// then checked in full, so a pasted page does not become a query of
// thousands of trigrams.
constexpr qsizetype kLongestPhrase = 64;
// Chats applied at once after a write; more are applied between events.
constexpr qsizetype kApplyAtOnce = 8;

int nextNumber()
{
    static int number = 0;
    return ++number;
}

struct Failure
{
    QString message;
};

// Runs `body` inside a transaction on db: committed when it returns, rolled
// back when it throws.
template<typename Body>
void inTransaction(QSqlDatabase &db, Body &&body)
{
    if (!db.transaction())
        throw Failure{db.lastError().text()};
    try {
        body();
        if (!db.commit())
            throw Failure{db.lastError().text()};
    } catch (...) {
        db.rollback();
        throw;
    }
}

QSqlQuery run(const QSqlDatabase &db, const QString &sql, const QVariantList &args = {})
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(sql))
        throw Failure{query.lastError().text()};
    for (const QVariant &arg : args)
        query.addBindValue(arg);
    if (!query.exec())
        throw Failure{query.lastError().text()};
    return query;
}

QString jsonList(const QStringList &values)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(values)).toJson(QJsonDocument::Compact));
}

// An FTS5 phrase: the text in double quotes, inner quotes doubled.
QString phrase(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// An FTS5 query for the rows that hold every trigram of text (at least
// three code points): "abc" AND "bcd" AND ... Each trigram is looked up on
// its own, as the index keeps no positions to match a phrase with.
QString allTrigrams(const QString &text)
{
    QList<qsizetype> starts;  // where each code point begins
    for (qsizetype i = 0; i < text.size(); ++i) {
        starts.append(i);
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
    }
    starts.append(text.size());
    QStringList terms;
    QSet<QString> seen;
    for (qsizetype k = 0; k + 3 < starts.size(); ++k) {
        const QString trigram = text.mid(starts.at(k), starts.at(k + 3) - starts.at(k));
        if (!seen.contains(trigram)) {
            seen.insert(trigram);
            terms.append(phrase(trigram));
        }
    }
    return terms.join(QStringLiteral(" AND "));
}

// The index file and the two files SQLite keeps beside it in WAL mode; a
// stale log left beside a new file would be replayed into it.
void removeIndexFiles(const QString &path)
{
    QFile::remove(path + QStringLiteral("-wal"));
    QFile::remove(path + QStringLiteral("-shm"));
    QFile::remove(path);
}

// The build is batch work: on Linux it runs under SCHED_BATCH, which keeps
// its share of the processor but never preempts the UI thread when both
// wake, so the window's events go first. (QThread::LowPriority does nothing
// on Linux, and a raised nice value starved the build on a busy machine
// while the UI thread waited on the locks both take to post events.)
void markAsBatchWork()
{
#ifdef Q_OS_LINUX
    sched_param param{};
    param.sched_priority = 0;
    sched_setscheduler(0, SCHED_BATCH, &param);
#endif
}

QString firstCodePoints(const QString &text, qsizetype count)
{
    qsizetype i = 0;
    for (qsizetype n = 0; i < text.size() && n < count; ++i, ++n)
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
    return text.left(i);
}

// A message row of the index as stored.
struct StoredMessage
{
    qint64 id = 0;
    QString body;
    bool unindexed = false;  // not in fts
};

// Makes the rows `before` (the chat's rows from some position on, in order)
// hold the texts `after`: rows that already hold the same text at the start
// stay, the rest are removed and added.
void replaceMessages(const QSqlDatabase &db, const QString &noteId, const QList<StoredMessage> &before,
                     const QStringList &after)
{
    qsizetype same = 0;
    while (same < before.size() && same < after.size() && before.at(same).body == after.at(same))
        ++same;
    for (qsizetype i = same; i < before.size(); ++i) {
        const StoredMessage &old = before.at(i);
        if (old.unindexed) {
            run(db, QStringLiteral("DELETE FROM unindexed WHERE id = ?"), {old.id});
        } else {
            // Contentless FTS rows are removed by naming their terms again.
            run(db, QStringLiteral("INSERT INTO fts (fts, rowid, body) VALUES ('delete', ?, ?)"),
                {old.id, SearchText::fold(old.body)});
        }
        run(db, QStringLiteral("DELETE FROM messages WHERE id = ?"), {old.id});
    }
    for (qsizetype i = same; i < after.size(); ++i) {
        const QString &body = after.at(i);
        // A null text would be bound as NULL.
        const QSqlQuery insert = run(db, QStringLiteral("INSERT INTO messages (note_id, body) VALUES (?, ?)"),
                                     {noteId, body.isNull() ? QStringLiteral("") : body});
        if (body.size() >= SearchIndexBuilder::longMessage)
            run(db, QStringLiteral("INSERT INTO unindexed (id) VALUES (?)"), {insert.lastInsertId()});
        else
            run(db, QStringLiteral("INSERT INTO fts (rowid, body) VALUES (?, ?)"),
                {insert.lastInsertId(), SearchText::fold(body)});
    }
}

} // namespace

SearchIndex::SearchIndex(const QString &notebookPath, QObject *parent)
    : QObject(parent)
    , _notebookPath(notebookPath)
{
    const int number = nextNumber();
    _connection = QStringLiteral("parvello.searchindex.%1").arg(number);
    _notebookConnection = QStringLiteral("parvello.searchindex.notebook.%1").arg(number);
    // A build still running when the program ends is stopped first, so that
    // no worker uses SQLite while the application goes away.
    if (QCoreApplication::instance())
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &SearchIndex::stopBuild);
}

SearchIndex::~SearchIndex()
{
    stopBuild();
    close();
    if (QSqlDatabase::contains(_notebookConnection)) {
        QSqlDatabase::database(_notebookConnection, false).close();
        QSqlDatabase::removeDatabase(_notebookConnection);
    }
}

QString SearchIndex::pathFor(const QString &notebookPath)
{
    return notebookPath + QStringLiteral("-search");
}

std::optional<quint32> SearchIndex::notebookStamp(const QString &notebookPath)
{
    QFile file(notebookPath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray header = file.read(100);
    if (header.size() < 100 || !header.startsWith(QByteArrayLiteral("SQLite format 3\0")))
        return std::nullopt;
    const auto byte = [&header](int i) { return quint32(quint8(header.at(i))); };
    // Read and write versions 2 mean WAL mode.
    if (byte(18) == 2 || byte(19) == 2)
        return std::nullopt;
    return (byte(24) << 24) | (byte(25) << 16) | (byte(26) << 8) | byte(27);
}

void SearchIndex::setState(State state)
{
    if (_state == state)
        return;
    _state = state;
    emit progressChanged();
}

bool SearchIndex::ensureCurrent()
{
    if (_state == State::Building)
        return false;
    if (_state == State::Failed && _failedAt.isValid()
        && _failedAt.msecsTo(QDateTime::currentDateTimeUtc()) < _retryPauseMs)
        return false;
    const std::optional<quint32> stamp = notebookStamp(_notebookPath);
    if (!stamp) {
        close();
        if (_lastError.isEmpty())
            qCWarning(lcSearchIndex).noquote()
                << QStringLiteral("SearchIndex: cannot read the change counter of %1; searching without an index")
                       .arg(_notebookPath);
        _lastError = QStringLiteral("The notebook's change counter cannot be read");
        _failedAt = QDateTime::currentDateTimeUtc();
        setState(State::Failed);
        return false;
    }
    if (_state == State::Ready) {
        // Our own saves still in flight may have raised the counter; their
        // chats are applied when they are reported.
        if (*stamp >= _stamp && *stamp <= _stamp + _expected.size())
            return true;
        qCInfo(lcSearchIndex).noquote() << QStringLiteral("SearchIndex: %1 was changed by another program; rebuilding")
                                               .arg(_notebookPath);
        close();
    } else {
        switch (openExisting(*stamp, false)) {
        case Opened: return true;
        case Stale: break;
        case Unusable:
            _failedAt = QDateTime::currentDateTimeUtc();
            setState(State::Failed);
            return false;
        }
    }
    startBuild(*stamp);
    return false;
}

SearchIndex::OpenResult SearchIndex::openExisting(quint32 stamp, bool allowOneBehind)
{
    close();
    const QString file = path();
    if (!QFileInfo::exists(file))
        return Stale;
    // The owner's write permission, not access(): the file may have been
    // marked read-only by a user for whom access() allows everything.
    if (!(QFile::permissions(file) & QFileDevice::WriteOwner)) {
        // Our own writes could not be kept in it, and a file the user made
        // read-only is not replaced: search scans the notebook instead.
        _lastError = QStringLiteral("The search index file is read-only: %1").arg(file);
        qCWarning(lcSearchIndex).noquote() << QStringLiteral("SearchIndex: ") + _lastError;
        return Unusable;
    }
    QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _connection).setDatabaseName(file);
    QString failure;
    std::optional<quint32> indexed;
    try {
        QSqlDatabase db = QSqlDatabase::database(_connection, false);
        if (!db.open())
            throw Failure{db.lastError().text()};
        QString format;
        QString stored;
        {
            QSqlQuery meta = run(db, QStringLiteral("SELECT key, value FROM meta"));
            while (meta.next()) {
                if (meta.value(0).toString() == u"format")
                    format = meta.value(1).toString();
                else if (meta.value(0).toString() == u"stamp")
                    stored = meta.value(1).toString();
            }
        }
        bool ok = false;
        indexed = stored.toUInt(&ok);
        if (format != QString::number(SearchIndexBuilder::format) || !ok)
            throw Failure{QStringLiteral("not an index of this version")};
        // Touches the FTS table so that a damaged file shows now, not at
        // the first query.
        run(db, QStringLiteral("SELECT rowid FROM fts WHERE fts MATCH '\"abc\"' LIMIT 1")).finish();
    } catch (const Failure &e) {
        failure = e.message;
    }
    if (!failure.isEmpty()) {
        qCWarning(lcSearchIndex).noquote()
            << QStringLiteral("SearchIndex: %1 cannot be used (%2); rebuilding").arg(file, failure);
        close();
        return Stale;
    }
    if (*indexed != stamp && !(allowOneBehind && *indexed + 1 == stamp)) {
        close();
        return Stale;
    }
    _stamp = *indexed;
    _lastError.clear();
    configure();
    setState(State::Ready);
    return Opened;
}

void SearchIndex::close()
{
    // Reopened, the file is stale (its stamp was not written) or rebuilt.
    _behind.clear();
    if (QSqlDatabase::contains(_connection)) {
        QSqlDatabase::database(_connection, false).close();
        QSqlDatabase::removeDatabase(_connection);
    }
    if (_state == State::Ready)
        setState(State::Closed);
}

// The open index became unusable: it is closed and removed, and rebuilt at
// the next check.
void SearchIndex::discard(const QString &reason)
{
    qCWarning(lcSearchIndex).noquote() << QStringLiteral("SearchIndex: dropping %1: %2").arg(path(), reason);
    close();
    removeIndexFiles(path());
    setState(State::Closed);
}

void SearchIndex::startBuild(quint32 stamp)
{
    stopBuild();
    close();
    _buildSeen = stamp;
    _changedBehindBuild = false;
    _dirty.clear();
    _done = 0;
    _total = 0;
    _cancel = std::make_shared<std::atomic<bool>>(false);
    _buildError = std::make_shared<QString>();

    const QString notebook = _notebookPath;
    const quint32 builtFrom = stamp;
    _builtFrom = stamp;
    const QString target = path() + QStringLiteral(".tmp");
    const int maxPages = _maxPages;
    const auto cancel = _cancel;
    const auto error = _buildError;
    const int generation = ++_buildGeneration;
    // The destructor waits for the thread, so the index outlives every call
    // the worker posts to it; posted calls to a deleted object are dropped.
    SearchIndex *receiver = this;
    _thread = QThread::create([notebook, target, builtFrom, maxPages, cancel, error, receiver, generation] {
        markAsBatchWork();
        *error = SearchIndexBuilder::build(
            notebook, target, builtFrom, *cancel,
            [receiver, generation](qint64 done, qint64 total) {
                QMetaObject::invokeMethod(
                    receiver,
                    [receiver, generation, done, total] {
                        if (receiver->_buildGeneration != generation || receiver->_state != State::Building)
                            return;
                        receiver->_done = done;
                        receiver->_total = total;
                        emit receiver->progressChanged();
                    },
                    Qt::QueuedConnection);
            },
            maxPages);
#ifdef __GLIBC__
        // The build's page cache (tens of MB) was freed in this thread's
        // arena, which glibc would otherwise keep for the program's life.
        malloc_trim(0);
#endif
    });
    QThread *thread = _thread;
    connect(thread, &QThread::finished, this, [this, thread, error, generation] {
        if (generation != _buildGeneration || thread != _thread)
            return;
        _thread = nullptr;
        thread->deleteLater();
        finishBuild(*error);
    });
    qCInfo(lcSearchIndex).noquote() << QStringLiteral("SearchIndex: building %1").arg(path());
    setState(State::Building);
    emit progressChanged();
    thread->start(QThread::LowPriority);
}

void SearchIndex::stopBuild()
{
    if (!_thread)
        return;
    _cancel->store(true);
    ++_buildGeneration;
    _thread->wait();
    delete _thread;
    _thread = nullptr;
    QFile::remove(path() + QStringLiteral(".tmp"));
    if (_state == State::Building)
        setState(State::Closed);
}

void SearchIndex::finishBuild(const QString &error)
{
    const QString built = path() + QStringLiteral(".tmp");
    if (!error.isEmpty()) {
        QFile::remove(built);
        _lastError = error;
        _failedAt = QDateTime::currentDateTimeUtc();
        qCWarning(lcSearchIndex).noquote()
            << QStringLiteral("SearchIndex: building %1 failed: %2; searching without an index").arg(path(), error);
        setState(State::Failed);
        return;
    }
    const std::optional<quint32> now = notebookStamp(_notebookPath);
    if (!now || _changedBehindBuild || *now != _buildSeen) {
        // Another program wrote while we read: what we built may miss it.
        QFile::remove(built);
        if (now)
            startBuild(*now);
        else
            setState(State::Closed);
        return;
    }
    removeIndexFiles(path());
    if (!QFile::rename(built, path())) {
        QFile::remove(built);
        _lastError = QStringLiteral("Cannot write the search index file %1").arg(path());
        _failedAt = QDateTime::currentDateTimeUtc();
        setState(State::Failed);
        return;
    }
    QString openError;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _connection);
        db.setDatabaseName(path());
        if (!db.open())
            openError = db.lastError().text();
    }
    if (!openError.isEmpty()) {
        _lastError = openError;
        _failedAt = QDateTime::currentDateTimeUtc();
        close();
        setState(State::Failed);
        return;
    }
    configure();
    if (_dirty.isEmpty() && *now == _builtFrom) {
        // The file records the stamp it was built from, which is current:
        // nothing to write here on the UI thread.
        _stamp = *now;
        _lastError.clear();
        qCInfo(lcSearchIndex).noquote() << QStringLiteral("SearchIndex: %1 is ready").arg(path());
        setState(State::Ready);
        return;
    }
    // Chats written by this program during the build are read again: the
    // build may have read them before the write.
    catchUp(*now);
}

void SearchIndex::configure()
{
    // A cache: WAL with normal syncing never leaves it damaged, and a
    // commit lost in a crash leaves an older stamp, which means a rebuild.
    QSqlQuery(QSqlDatabase::database(_connection, false)).exec(QStringLiteral("PRAGMA journal_mode = WAL"));
    QSqlQuery(QSqlDatabase::database(_connection, false)).exec(QStringLiteral("PRAGMA synchronous = NORMAL"));
}

// Applies the chats in _dirty and then records stamp. A few are applied at
// once; more (a large copy, writes during a build) are applied a few at a
// time between events, searches scanning meanwhile, so that the window
// never waits for them.
void SearchIndex::catchUp(quint32 stamp)
{
    _buildSeen = stamp;
    if (_dirty.size() <= kApplyAtOnce) {
        const QStringList ids(_dirty.cbegin(), _dirty.cend());
        _dirty.clear();
        if (apply(ids) && writeStamp(stamp)) {
            _lastError.clear();
            setState(State::Ready);
        }
        return;
    }
    _changedBehindBuild = false;
    _done = 0;
    _total = _dirty.size();
    setState(State::Building);
    QTimer::singleShot(0, this, &SearchIndex::catchUpSlice);
}

void SearchIndex::catchUpSlice()
{
    if (_state != State::Building || _thread)
        return;
    QElapsedTimer slice;
    slice.start();
    while (!_dirty.isEmpty() && slice.elapsed() < 8) {
        const QString id = *_dirty.cbegin();
        _dirty.erase(_dirty.cbegin());
        if (!apply({id}))
            return;
        ++_done;
        _total = std::max(_total, _done + _dirty.size());
    }
    emit progressChanged();
    if (!_dirty.isEmpty()) {
        QTimer::singleShot(0, this, &SearchIndex::catchUpSlice);
        return;
    }
    const std::optional<quint32> now = notebookStamp(_notebookPath);
    if (!now || _changedBehindBuild || *now != _buildSeen) {
        close();
        setState(State::Closed);
        if (now)
            startBuild(*now);
        return;
    }
    if (writeStamp(*now)) {
        _lastError.clear();
        setState(State::Ready);
    }
}

bool SearchIndex::writeStamp(quint32 stamp)
{
    // The file claims to follow the notebook only when it holds every chat
    // as the notebook does.
    if (!_behind.isEmpty()) {
        _stamp = stamp;
        return true;
    }
    if (!dropOnFailure([&] {
            run(QSqlDatabase::database(_connection, false),
                QStringLiteral("INSERT OR REPLACE INTO meta (key, value) VALUES ('stamp', ?)"),
                {QString::number(stamp)});
        }))
        return false;
    _stamp = stamp;
    return true;
}

// Runs work; a failure it throws is remembered and drops the index.
bool SearchIndex::dropOnFailure(const std::function<void()> &work)
{
    try {
        work();
        return true;
    } catch (const Failure &e) {
        _lastError = e.message;
        discard(e.message);
        return false;
    }
}

// Makes the texts of the given chats what the notebook holds now, in one
// transaction. Messages a chat still has unchanged at the start of its
// transcript stay; only the rest is removed and added, so saving a reply
// indexes just the new messages. On failure the index is dropped.
bool SearchIndex::apply(const QStringList &noteIds)
{
    if (noteIds.isEmpty())
        return true;
    for (const QString &id : noteIds)
        _behind.remove(id);
    return dropOnFailure([&] {
        QSqlDatabase db = QSqlDatabase::database(_connection, false);
        const QString ids = jsonList(noteIds);
        QHash<QString, QStringList> fresh;
        {
            if (!QSqlDatabase::contains(_notebookConnection)) {
                QSqlDatabase notebook = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _notebookConnection);
                notebook.setDatabaseName(_notebookPath);
                // The UI thread waits no longer than a frame for a lock: a locked
                // notebook drops the index, which is then rebuilt off the UI thread.
                notebook.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=10"));
            }
            QSqlDatabase notebook = QSqlDatabase::database(_notebookConnection, false);
            if (!notebook.isOpen() && !notebook.open())
                throw Failure{notebook.lastError().text()};
            QSqlQuery read = run(notebook,
                                 QStringLiteral("SELECT c.titleitem_id, %1 FROM conversations c, %2 m "
                                                "WHERE c.titleitem_id IN (SELECT value FROM json_each(?)) AND %3 "
                                                "ORDER BY c.rowid, m.id")
                                     .arg(SearchText::messageText, SearchText::messagesJoin, SearchText::messageFilter),
                                 {ids});
            while (read.next())
                fresh[read.value(0).toString()].append(read.value(1).toString());
        }

        inTransaction(db, [&] {
            QHash<QString, QList<StoredMessage>> stored;
            {
                QSqlQuery old = run(db, QStringLiteral("SELECT note_id, id, body, id IN (SELECT id FROM unindexed) "
                                                       "FROM messages WHERE note_id IN (SELECT value FROM json_each(?)) "
                                                       "ORDER BY id"),
                                    {ids});
                while (old.next())
                    stored[old.value(0).toString()].append(
                        {old.value(1).toLongLong(), old.value(2).toString(), old.value(3).toBool()});
            }
            for (const QString &noteId : noteIds)
                replaceMessages(db, noteId, stored.take(noteId), fresh.take(noteId));
        });
    });
}

void SearchIndex::notesWritten(const QStringList &noteIds)
{
    const std::optional<quint32> stamp = notebookStamp(_notebookPath);
    // Our own writes on other connections may have raised the counter as
    // well: their chats are read again too.
    const quint32 allowance = static_cast<quint32>(_expected.size());
    if (_state == State::Building) {
        // A build or a catch-up is running: these chats are read again
        // before it ends.
        for (const QString &id : noteIds + _expected)
            _dirty.insert(id);
        if (!stamp || *stamp < _buildSeen || *stamp > _buildSeen + 1 + allowance)
            _changedBehindBuild = true;
        if (stamp)
            _buildSeen = *stamp;
        return;
    }
    if (!stamp)
        return;
    if (_state == State::Closed && openExisting(*stamp, true) != Opened)
        return;
    if (_state != State::Ready)
        return;
    if (*stamp < _stamp || *stamp > _stamp + 1 + allowance) {
        // Someone else wrote as well; the next check rebuilds.
        close();
        return;
    }
    for (const QString &id : noteIds + (*stamp > _stamp + 1 ? _expected : QStringList()))
        _dirty.insert(id);
    catchUp(*stamp);
}

void SearchIndex::transcriptWritten(const QString &noteId, int unchanged, const QStringList &texts)
{
    const std::optional<quint32> stamp = notebookStamp(_notebookPath);
    // Only our own write since the state the index holds: the chat's rows
    // are then those of the transcript this write started from.
    if (unchanged < 0 || _state != State::Ready || !stamp || *stamp != _stamp + 1) {
        notesWritten({noteId});
        return;
    }
    _behind.remove(noteId);
    if (applyTail(noteId, unchanged, texts) && writeStamp(*stamp))
        _lastError.clear();
}

void SearchIndex::transcriptWrittenLater(const QString &noteId)
{
    const std::optional<quint32> stamp = notebookStamp(_notebookPath);
    if (_state != State::Ready || !stamp || *stamp != _stamp + 1) {
        notesWritten({noteId});
        return;
    }
    _behind.insert(noteId);
    _stamp = *stamp;
}

// The chat's rows from position `unchanged` on become `texts`, in one
// transaction; on failure the index is dropped.
bool SearchIndex::applyTail(const QString &noteId, int unchanged, const QStringList &texts)
{
    return dropOnFailure([&] {
        QSqlDatabase db = QSqlDatabase::database(_connection, false);
        inTransaction(db, [&] {
            QList<StoredMessage> before;
            {
                // The skipped rows are stepped over in the note index;
                // their texts are not read.
                QSqlQuery old = run(db,
                                    QStringLiteral("SELECT id, body, id IN (SELECT id FROM unindexed) FROM messages "
                                                   "WHERE note_id = ? ORDER BY id LIMIT -1 OFFSET ?"),
                                    {noteId, unchanged});
                while (old.next())
                    before.append({old.value(0).toLongLong(), old.value(1).toString(), old.value(2).toBool()});
            }
            replaceMessages(db, noteId, before, texts);
        });
    });
}

std::optional<QStringList> SearchIndex::findNotes(const QString &text)
{
    if (_state != State::Ready)
        return std::nullopt;
    const QString folded = SearchText::fold(text);
    const auto ids = [](QSqlQuery &&query) {
        QStringList ids;
        while (query.next())
            ids.append(query.value(0).toString());
        return ids;
    };
    const qsizetype length = SearchText::codePoints(text);
    QString failure;
    // Lone surrogates and NUL characters have no trigram form that the
    // query language accepts; such texts are scanned like short ones.
    if (length >= 3 && !SearchText::hasOddCharacters(text)) {
        try {
            const QSqlDatabase db = QSqlDatabase::database(_connection, false);
            // The messages holding every trigram of the text; one trigram
            // is the text itself, longer texts are then looked for in them.
            // Long messages, which are not in fts, are scanned.
            const SearchText::Contains body = SearchText::contains(QStringLiteral("m.body"), text);
            const QString longOnes = QStringLiteral(" UNION SELECT m.note_id FROM unindexed u CROSS JOIN messages m "
                                                    "ON m.id = u.id WHERE %1")
                                         .arg(body.sql);
            if (length == 3)
                return ids(run(db,
                               QStringLiteral("SELECT m.note_id FROM fts CROSS JOIN messages m "
                                              "ON m.id = fts.rowid WHERE fts MATCH ?")
                                   + longOnes,
                               {phrase(folded), body.argument}));
            return ids(run(db,
                           QStringLiteral("SELECT m.note_id FROM fts CROSS JOIN messages m "
                                          "ON m.id = fts.rowid WHERE fts MATCH ? AND %1")
                                   .arg(body.sql)
                               + longOnes,
                           {allTrigrams(firstCodePoints(folded, kLongestPhrase)), body.argument, body.argument}));
        } catch (const Failure &e) {
            // A text the query language rejects: the scan below answers.
            qCDebug(lcSearchIndex).noquote() << QStringLiteral("SearchIndex: lookup failed (%1); scanning").arg(e.message);
        }
    }
    try {
        // Shorter than one trigram: a scan of the texts, still far smaller
        // than the transcripts' JSON.
        const SearchText::Contains body = SearchText::contains(QStringLiteral("body"), text);
        return ids(run(QSqlDatabase::database(_connection, false),
                       QStringLiteral("SELECT DISTINCT note_id FROM messages WHERE %1").arg(body.sql),
                       {body.argument}));
    } catch (const Failure &e) {
        failure = e.message;
    }
    discard(failure);
    return std::nullopt;
}

std::optional<QStringList> SearchIndex::messageTexts(const QString &noteId)
{
    if (_state != State::Ready)
        return std::nullopt;
    QString failure;
    try {
        QSqlQuery query = run(QSqlDatabase::database(_connection, false),
                              QStringLiteral("SELECT body FROM messages WHERE note_id = ? ORDER BY id"), {noteId});
        QStringList texts;
        while (query.next())
            texts.append(query.value(0).toString());
        return texts;
    } catch (const Failure &e) {
        failure = e.message;
    }
    discard(failure);
    return std::nullopt;
}
