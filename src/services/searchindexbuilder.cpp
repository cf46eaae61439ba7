#include "services/searchindexbuilder.h"

#include "services/searchtext.h"

#include <QAtomicInt>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <limits>

namespace {

constexpr int kChunk = 64;  // transcripts per read of the notebook

QString connectionName(const char *what)
{
    static QAtomicInt number;
    return QStringLiteral("parvello.searchbuild.%1.%2").arg(QLatin1String(what)).arg(number.fetchAndAddRelaxed(1));
}

// Opens a connection and removes it again when it goes out of scope.
class Connection final
{
public:
    Connection(const QString &path, bool readOnly)
        : _name(connectionName(readOnly ? "notebook" : "index"))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _name);
        db.setDatabaseName(path);
        if (readOnly)
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (!db.open())
            _error = db.lastError().text();
    }
    ~Connection()
    {
        {
            QSqlDatabase db = QSqlDatabase::database(_name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(_name);
    }
    QSqlDatabase db() const { return QSqlDatabase::database(_name, false); }
    QString error() const { return _error; }

private:
    QString _name;
    QString _error;
};

struct Failure
{
    QString message;
};

QSqlQuery prepare(const QSqlDatabase &db, const QString &sql)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(sql))
        throw Failure{query.lastError().text()};
    return query;
}

void exec(QSqlQuery &query)
{
    if (!query.exec())
        throw Failure{query.lastError().text()};
}

void exec(const QSqlDatabase &db, const QString &sql)
{
    QSqlQuery query = prepare(db, sql);
    exec(query);
}

} // namespace

QStringList SearchIndexBuilder::schema()
{
    return {
        QStringLiteral("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)"),
        QStringLiteral("CREATE TABLE messages (id INTEGER PRIMARY KEY, note_id TEXT NOT NULL, body TEXT NOT NULL)"),
        QStringLiteral("CREATE INDEX messages_note ON messages(note_id)"),
        // Contentless: the texts are kept once, in messages. Trigrams of
        // fold()ed text, compared case-sensitively, give ASCII-only folding.
        // No positions, no column sizes: lookups only ask which rows hold a
        // set of trigrams.
        QStringLiteral("CREATE VIRTUAL TABLE fts USING fts5(body, content='', columnsize=0, detail=none, "
                       "tokenize='trigram case_sensitive 1')"),
        QStringLiteral("CREATE TABLE unindexed (id INTEGER PRIMARY KEY)"),
    };
}

QString SearchIndexBuilder::build(const QString &notebookPath, const QString &indexPath, quint32 stamp,
                                  const std::atomic<bool> &cancel,
                                  const std::function<void(qint64, qint64)> &progress, int maxPages)
{
    QFile::remove(indexPath);
    try {
        const Connection notebook(notebookPath, true);
        if (!notebook.error().isEmpty())
            throw Failure{notebook.error()};
        const Connection index(indexPath, false);
        if (!index.error().isEmpty())
            throw Failure{index.error()};
        const QSqlDatabase source = notebook.db();
        QSqlDatabase target = index.db();

        // Before the first table: messages of a few KB fill 4 KB pages
        // badly (two long ones rarely share one), and the segments FTS5
        // merges away leave free pages that only auto-vacuum returns; both
        // together make the file about a third smaller.
        exec(target, QStringLiteral("PRAGMA page_size = 16384"));
        exec(target, QStringLiteral("PRAGMA auto_vacuum = FULL"));
        exec(target, QStringLiteral("PRAGMA journal_mode = OFF"));
        exec(target, QStringLiteral("PRAGMA synchronous = OFF"));
        // Room for the index's pages while its segments are merged (KB).
        exec(target, QStringLiteral("PRAGMA cache_size = -32768"));
        if (maxPages > 0)
            exec(target, QStringLiteral("PRAGMA max_page_count = %1").arg(std::max(1, maxPages / 4)));
        if (!target.transaction())
            throw Failure{target.lastError().text()};
        for (const QString &statement : schema())
            exec(target, statement);

        qint64 total = 0;
        {
            QSqlQuery count = prepare(source, QStringLiteral("SELECT count(*) FROM conversations"));
            exec(count);
            if (count.next())
                total = count.value(0).toLongLong();
        }
        progress(0, total);

        // Each chunk's transcripts are copied out as they are stored, which
        // holds the notebook's read lock for a moment only; their messages
        // are taken apart afterwards, on the index's connection, with the
        // same SQL functions as the scan uses.
        QSqlQuery read = prepare(source, QStringLiteral("SELECT rowid, titleitem_id, messages FROM conversations "
                                                        "WHERE rowid > ? ORDER BY rowid LIMIT %1")
                                             .arg(kChunk));
        QSqlQuery split = prepare(target, QStringLiteral("SELECT %1 FROM (SELECT ? AS messages) c, %2 m WHERE %3 "
                                                         "ORDER BY m.id")
                                              .arg(SearchText::messageText, SearchText::messagesJoin,
                                                   SearchText::messageFilter));
        QSqlQuery insertMessage = prepare(target, QStringLiteral("INSERT INTO messages (note_id, body) VALUES (?, ?)"));
        QSqlQuery insertTerms = prepare(target, QStringLiteral("INSERT INTO fts (rowid, body) VALUES (?, ?)"));
        QSqlQuery insertLong = prepare(target, QStringLiteral("INSERT INTO unindexed (id) VALUES (?)"));

        qint64 after = std::numeric_limits<qint64>::min();
        qint64 done = 0;
        for (;;) {
            if (cancel.load())
                throw Failure{QStringLiteral("cancelled")};
            struct Transcript
            {
                QString noteId;
                QVariant messages;
            };
            QList<Transcript> chunk;
            read.bindValue(0, after);
            exec(read);
            while (read.next()) {
                after = read.value(0).toLongLong();
                chunk.append({read.value(1).toString(), read.value(2)});
            }
            // Releases the notebook's read lock before anything else.
            read.finish();
            if (chunk.isEmpty())
                break;

            for (const Transcript &transcript : std::as_const(chunk)) {
                split.bindValue(0, transcript.messages);
                exec(split);
                QStringList bodies;
                while (split.next())
                    bodies.append(split.value(0).toString());
                split.finish();
                for (const QString &body : std::as_const(bodies)) {
                    insertMessage.bindValue(0, transcript.noteId);
                    insertMessage.bindValue(1, body);
                    exec(insertMessage);
                    if (body.size() >= longMessage) {
                        insertLong.bindValue(0, insertMessage.lastInsertId());
                        exec(insertLong);
                        continue;
                    }
                    insertTerms.bindValue(0, insertMessage.lastInsertId());
                    insertTerms.bindValue(1, SearchText::fold(body));
                    exec(insertTerms);
                }
            }
            done += chunk.size();
            progress(done, std::max(done, total));
        }
        // Fewer, larger segments answer faster.
        exec(target, QStringLiteral("INSERT INTO fts (fts) VALUES ('optimize')"));
        {
            QSqlQuery meta = prepare(target, QStringLiteral("INSERT INTO meta (key, value) VALUES ('format', ?), "
                                                            "('stamp', ?)"));
            meta.bindValue(0, QString::number(format));
            meta.bindValue(1, QString::number(stamp));
            exec(meta);
        }
        if (!target.commit())
            throw Failure{target.lastError().text()};
        // The file is used in WAL mode; switched here, off the UI thread,
        // since the switch writes and syncs the file.
        exec(target, QStringLiteral("PRAGMA journal_mode = WAL"));
        // The index connection is closed by ~Connection before the file is
        // handed over.
        return {};
    } catch (const Failure &failure) {
        QFile::remove(indexPath);
        return failure.message.isEmpty() ? QStringLiteral("unknown error") : failure.message;
    }
}
