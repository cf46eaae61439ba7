// The transcript of one chat as a list model: one row per ChatMessage,
// oldest first. Every change names the rows it touches: a streamed piece
// is appended to the content in place (amortised O(piece)) and reported as
// dataChanged for that one row; sends insert rows, deletions remove them,
// and only loading a stored transcript resets the model.
//
// The model also keeps the transcript's stored JSON text as it was last
// asked for, element by element, so that saving a chat whose last reply is
// streaming serialises that reply again and not the whole chat.
//
// UI thread only.
#pragma once

#include "models/chatmessage.h"

#include <QAbstractListModel>

#include <algorithm>
#include <vector>

class ChatMessageModel final : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        RoleRole = Qt::UserRole + 1,  // text
        ContentRole,                  // text
        ModelNameRole,                // text, "" when absent
        ErrorRole,                    // bool
        ErrorCauseRole,               // text
    };

    explicit ChatMessageModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<ChatMessage> &messages() const { return _messages; }
    const ChatMessage &at(int row) const { return _messages.at(row); }
    int size() const { return static_cast<int>(_messages.size()); }
    bool isEmpty() const { return _messages.isEmpty(); }

    // Replaces the whole transcript (a load).
    void reset(QList<ChatMessage> messages);
    void append(ChatMessage message);
    // Appends piece to row's content; sets modelName when given.
    void appendContent(int row, QStringView piece, const std::optional<QString> &modelName = std::nullopt);
    // Replaces row with message.
    void replace(int row, ChatMessage message);
    void remove(int row, int count = 1);
    void clear();

    QJsonArray toJson() const { return ChatMessage::toJsonArray(_messages); }

    // The transcript's stored text: byte for byte
    // QJsonDocument(toJson()).toJson(Compact) as valid UTF-8. Elements of
    // rows that did not change since the last call are reused: the cost is
    // that of serialising the changed rows plus one copy of the text.
    QByteArray storedJson();

    // Serialising the elements elsewhere (a worker thread), for long texts:
    // pendingJson() gives the rows whose elements are not kept yet and the
    // first one's index; serialise() makes their elements (any thread);
    // adoptJson() keeps those of them that did not change in between.
    struct PendingJson
    {
        int first = 0;
        QList<ChatMessage> rows;
    };
    PendingJson pendingJson();
    // Characters of text in the rows whose elements are not kept.
    qsizetype pendingJsonLength() const;
    static QList<QByteArray> serialise(const QList<ChatMessage> &rows);
    void adoptJson(int first, const QList<QByteArray> &elements);

    // Bumped by every change.
    quint64 revision() const { return _revision; }
    // The first row that changed (or moved) since the last call, and from
    // now on the end: rows before it are as they were at the last call.
    // restoreChangedFrom() gives a row back when what was taken was not
    // stored after all.
    int takeChangedFrom();
    void restoreChangedFrom(int row) { _changedFrom = std::min(_changedFrom, row); }

private:
    void changed(int row);
    // Makes _json hold "[" and the kept elements only, in a buffer of its own.
    void trimJson();

    QList<ChatMessage> _messages;
    quint64 _revision = 0;
    int _changedFrom = 0;
    // "[" and the elements of the first _jsonRows rows joined by ","; the
    // elements' ends in _jsonEnds; "]" after them when it was last given out.
    QByteArray _json;
    std::vector<qsizetype> _jsonEnds;
    int _jsonRows = 0;
    // The first row changed since pendingJson() was last called.
    int _jsonLow = 0;
};
