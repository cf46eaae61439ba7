// Builds a search index file from a notebook file, on a worker thread.
//
// The notebook is opened read-only and read in short chunks, so the
// program's own connection can write between them (no long read lock is
// held). The new file is written from scratch without a journal: a crash
// leaves only a partial file that the next build replaces.
//
// Index file layout (format 3):
//   meta(key, value)        "format", "stamp" (written by SearchIndex)
//   messages(id, note_id, body)   one row per message text, in transcript order
//   fts                     contentless FTS5 trigram table over fold(body),
//                           rowid = messages.id, without positions
//                           (detail=none): it names the messages that hold
//                           every trigram of a text, and the text itself is
//                           then checked in messages. Positions would make
//                           the file about three times as large.
//   unindexed(id)           messages of longMessage units or more: kept out
//                           of fts (indexing a pasted book holds the window
//                           for seconds) and found by a scan of their texts.
#pragma once

#include <QString>

#include <atomic>
#include <functional>

class SearchIndexBuilder final
{
public:
    static constexpr int format = 3;
    // Messages at least this long (in UTF-16 units) are not in fts.
    static constexpr qsizetype longMessage = 64 * 1024;

    // The statements that create an empty index.
    static QStringList schema();

    // Reads every transcript of notebookPath and writes a complete index to
    // indexPath (replacing what is there). progress(done, total) is called
    // from the calling thread after each chunk of transcripts. Returns "" on
    // success, otherwise the error. Stops early, with an error, when cancel
    // becomes true. maxPages > 0 limits the file's size in pages, as a full
    // disk would.
    // stamp is recorded as the notebook stamp the index was made from.
    static QString build(const QString &notebookPath, const QString &indexPath, quint32 stamp,
                         const std::atomic<bool> &cancel,
                         const std::function<void(qint64 done, qint64 total)> &progress, int maxPages = 0);
};
