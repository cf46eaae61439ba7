// A generated notebook for the search benchmarks: chats of about a given
// size of transcript made of a small vocabulary, with a common word in
// every chat and a rare word in the middle one, written straight into the
// notebook file in one transaction (the store's own inserts would take
// minutes for 10,000 chats).
#pragma once

#include "utils/commonutil.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

#include <cstdio>

namespace BenchNotebook {

// Neither this word nor the absent one below is in the vocabulary, so the rare word turns up only
// where transcript() adds it, and the absent word is never written.
inline const QString kRareWord = QStringLiteral("quokkaphile");
inline const QString kAbsentWord = QStringLiteral("xylophonist");
inline const QString kCommonWord = QStringLiteral("because");

inline const QStringList &vocabulary()
{
    // Built once on first call and split on single spaces, so every entry is one whole word.
    static const QStringList words = QStringLiteral(
        "the model answer question code function value table window folder note chat stream token request "
        "response server client python rust query index result error message context prompt system user "
        "assistant temperature latency buffer memory thread render markdown latex matrix vector sum product "
        "example however therefore simple detail reason summary explain compare improve measure")
                                         .split(QLatin1Char(' '));
    return words;
}

// Adds random vocabulary words until the text reaches minChars, so it overshoots by at most one
// word and its separator; about one word in twelve is followed by ". ", and the text ends in a
// space.
inline QString sentence(QRandomGenerator &random, int minChars)
{
    QString text;
    const QStringList &words = vocabulary();
    while (text.size() < minChars) {
        text += words.at(random.bounded(words.size()));
        text += random.bounded(12) == 0 ? QStringLiteral(". ") : QStringLiteral(" ");
    }
    return text;
}

// A transcript of about bytes; the common word once in every chat.
inline QString transcript(QRandomGenerator &random, int bytes, bool withRareWord)
{
    QJsonArray messages;
    int size = 0;
    // size estimates the JSON length: the characters plus 40 per message for the role and quoting.
    // A user and assistant pair counts at least 2,280, so 20 KB (20,480) takes about nine pairs.
    // The common word needs a second message, which any budget over about 340 gives.
    for (int i = 0; size < bytes; ++i) {
        QString content = sentence(random, i % 2 == 0 ? 300 : 1900);
        if (i == 1)
            content += QLatin1Char(' ') + kCommonWord;
        if (withRareWord && i == 0)
            content += QLatin1Char(' ') + kRareWord;
        size += content.size() + 40;
        messages.append(QJsonObject{{QStringLiteral("role"), i % 2 == 0 ? QStringLiteral("user") : QStringLiteral("assistant")},
                                    {QStringLiteral("content"), content}});
    }
    return QString::fromUtf8(QJsonDocument(messages).toJson(QJsonDocument::Compact));
}

inline bool generate(const QString &path, int chats, int transcriptBytes)
{
    // The seed depends only on the chat count, so titles and transcripts repeat between runs of
    // the same size.
    QRandomGenerator random(20240501 + chats);
    bool ok = true;
    {
        // A named connection is kept inside this block so that no handle to it is left when it is
        // removed below.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("generator"));
        db.setDatabaseName(path);
        // The tables must already exist in the file, because the notebook was created by the store
        // first.
        ok = db.open() && db.transaction();
        QSqlQuery item(db);
        item.prepare(QStringLiteral("INSERT INTO titleitems (id, title, is_folder, parent_id, content, tags, "
                                    "created_at, updated_at) VALUES (?, ?, 0, '0', '', '', ?, ?)"));
        QSqlQuery conversation(db);
        conversation.prepare(QStringLiteral("INSERT INTO conversations (id, titleitem_id, messages, model_id, "
                                            "created_at, updated_at) VALUES (?, ?, ?, 'gpt-4o', ?, ?)"));
        const QDateTime start(QDate(2024, 1, 1), QTime(8, 0), Qt::LocalTime);
        // Stops at the first failed insert, and then the commit below is skipped.
        for (int c = 0; ok && c < chats; ++c) {
            const QString id = CommonUtil::generateCompactUuid();
            // Each chat is one minute after the previous one; for example, chat 2 is at 08:02.
            const QString when = start.addSecs(60 * c).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
            item.addBindValue(id);
            item.addBindValue(sentence(random, 30).trimmed());
            item.addBindValue(when);
            item.addBindValue(when);
            conversation.addBindValue(CommonUtil::generateCompactUuid());
            conversation.addBindValue(id);
            // Only the middle chat holds the rare word, for example chat 5,000 of 10,000.
            conversation.addBindValue(transcript(random, transcriptBytes, c == chats / 2));
            conversation.addBindValue(when);
            conversation.addBindValue(when);
            ok = item.exec() && conversation.exec();
            if (!ok)
                std::fprintf(stderr, "generation failed: %s %s\n", qPrintable(item.lastError().text()),
                             qPrintable(conversation.lastError().text()));
        }
        // When ok is false the transaction is never committed, so closing the file leaves none of
        // the inserts.
        ok = ok && db.commit();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("generator"));
    return ok;
}

} // namespace BenchNotebook
