// The transcript of one chat as a list model: one row per ChatMessage,
// oldest first. Every change names the rows it touches: a streamed piece
// is appended to the content in place (amortised O(piece)) and reported as
// dataChanged for that one row; sends insert rows, deletions remove them,
// and only loading a stored transcript resets the model.
//
// UI thread only.
#pragma once

#include "models/chatmessage.h"

#include <QAbstractListModel>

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

private:
    QList<ChatMessage> _messages;
};
