#include "models/chatmessagemodel.h"

ChatMessageModel::ChatMessageModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int ChatMessageModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : size();
}

QVariant ChatMessageModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= size())
        return {};
    const ChatMessage &message = _messages.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case ContentRole: return message.content;
    case RoleRole: return message.role;
    case ModelNameRole: return message.modelName.value_or(QString());
    case ErrorRole: return message.error;
    case ErrorCauseRole: return message.errorCause;
    default: return {};
    }
}

QHash<int, QByteArray> ChatMessageModel::roleNames() const
{
    return {{RoleRole, "role"},   {ContentRole, "content"}, {ModelNameRole, "modelName"},
            {ErrorRole, "error"}, {ErrorCauseRole, "errorCause"}};
}

void ChatMessageModel::reset(QList<ChatMessage> messages)
{
    beginResetModel();
    _messages = std::move(messages);
    endResetModel();
}

void ChatMessageModel::append(ChatMessage message)
{
    const int row = size();
    beginInsertRows({}, row, row);
    _messages.append(std::move(message));
    endInsertRows();
}

void ChatMessageModel::appendContent(int row, QStringView piece, const std::optional<QString> &modelName)
{
    if (row < 0 || row >= size())
        return;
    ChatMessage &message = _messages[row];
    // QString grows its capacity geometrically: appending is amortised
    // O(piece) as long as nobody else holds the same text buffer.
    message.content.append(piece);
    QList<int> roles{ContentRole, Qt::DisplayRole};
    if (modelName && message.modelName != modelName) {
        message.modelName = modelName;
        roles.append(ModelNameRole);
    }
    const QModelIndex at = index(row);
    emit dataChanged(at, at, roles);
}

void ChatMessageModel::replace(int row, ChatMessage message)
{
    if (row < 0 || row >= size())
        return;
    _messages[row] = std::move(message);
    const QModelIndex at = index(row);
    emit dataChanged(at, at);
}

void ChatMessageModel::remove(int row, int count)
{
    if (row < 0 || count <= 0 || row + count > size())
        return;
    beginRemoveRows({}, row, row + count - 1);
    _messages.remove(row, count);
    endRemoveRows();
}

void ChatMessageModel::clear()
{
    if (_messages.isEmpty())
        return;
    remove(0, size());
}
