/*
 * Keeps a chat's messages as list-model rows and, alongside them, a cached compact JSON array text
 * built one element per row. Every mutator calls changed() with the lowest row it touches before
 * editing, which bumps the revision and lowers three marks: the first changed row for
 * takeChangedFrom(), the count of cached elements still valid, and the low mark for the worker
 * path. storedJson() cuts the cache back to its valid elements and serialises only the rows after
 * them. The worker path runs pendingJson(), then serialise() elsewhere, then adoptJson(), which
 * keeps only elements of rows left unchanged since pendingJson().
 */
#include "models/chatmessagemodel.h"

#include <utility>

ChatMessageModel::ChatMessageModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int ChatMessageModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: only the invisible root has rows, so any valid parent reports none.
    return parent.isValid() ? 0 : size();
}

QVariant ChatMessageModel::data(const QModelIndex &index, int role) const
{
    // An invalid index or a row outside the current size gives an invalid QVariant.
    if (!index.isValid() || index.row() < 0 || index.row() >= size())
        return {};
    const ChatMessage &message = _messages.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    // DisplayRole falls through to the content, so views that use no role names still show the
    // text.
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

void ChatMessageModel::changed(int row)
{
    // The marks only ever move down here. For example, appendContent on row 5 while 8 elements are
    // cached sets _jsonRows to 5, so the next storedJson() rewrites rows 5 to 7.
    ++_revision;
    _changedFrom = std::min(_changedFrom, row);
    _jsonRows = std::min(_jsonRows, row);
    _jsonLow = std::min(_jsonLow, row);
}

int ChatMessageModel::takeChangedFrom()
{
    // Hands out the mark and resets it to the current size, so a second call with no change in
    // between returns size().
    return std::exchange(_changedFrom, size());
}

void ChatMessageModel::trimJson()
{
    // keep is the byte offset just past the last valid element, or 1 for the lone "[". This drops
    // the stale elements and the trailing "]".
    const qsizetype keep = _jsonRows > 0 ? _jsonEnds.at(_jsonRows - 1) : 1;
    if (_json.isEmpty() || _jsonRows == 0) {
        _json = QByteArrayLiteral("[");
        // The literal gets a heap buffer of its own, so isDetached() later reports false only
        // while a text given out by storedJson() is still held.
        _json.detach();
    } else if (!_json.isDetached()) {
        // The last text given out is still held (as a save's basis): start a
        // buffer of our own with the reusable elements rather than copying
        // the whole text first.
        QByteArray own;
        own.reserve(_json.size() + 64);
        own.append(_json.constData(), keep);
        _json = std::move(own);
    } else {
        // The buffer is unshared, so it is cut in place and keeps its capacity for the appends
        // that follow.
        _json.truncate(keep);
    }
    // Keeps _jsonEnds.size() equal to _jsonRows.
    _jsonEnds.resize(_jsonRows);
}

QByteArray ChatMessageModel::storedJson()
{
    trimJson();
    for (int row = _jsonRows; row < size(); ++row) {
        // A comma goes before every element except row 0's.
        if (row > 0)
            _json.append(',');
        _json.append(_messages.at(row).storedJson());
        _jsonEnds.push_back(_json.size());
    }
    _jsonRows = size();
    // The "]" is added after the rows are counted, and the next trimJson() cuts it off again. The
    // returned QByteArray shares the buffer, which is why trimJson() checks isDetached().
    _json.append(']');
    return _json;
}

ChatMessageModel::PendingJson ChatMessageModel::pendingJson()
{
    // Raising the low mark to size means any change made from now on lowers it again, and
    // adoptJson() can detect that change.
    _jsonLow = size();
    // The rows are returned as value copies, so serialise() can work on them without touching the
    // model.
    return {_jsonRows, _messages.mid(_jsonRows)};
}

qsizetype ChatMessageModel::pendingJsonLength() const
{
    qsizetype length = 0;
    for (int row = _jsonRows; row < size(); ++row)
        length += _messages.at(row).content.size();
    return length;
}

// Static and uses no member, so it can run on any thread with its own copy of the rows.
QList<QByteArray> ChatMessageModel::serialise(const QList<ChatMessage> &rows)
{
    QList<QByteArray> elements;
    elements.reserve(rows.size());
    for (const ChatMessage &message : rows)
        elements.append(message.storedJson());
    return elements;
}

void ChatMessageModel::adoptJson(int first, const QList<QByteArray> &elements)
{
    // Rows above `first` changed meanwhile, or elements were kept since.
    if (first != _jsonRows || _jsonLow < first)
        return;
    // Elements are kept only up to the first row changed since pendingJson(), and never past the
    // elements given or the current size. For example, with first 3, four elements, row 5 changed
    // meanwhile and size 8, valid is 5: rows 3 and 4 are kept, and rows 5 to 7 are left for
    // storedJson().
    const int valid = std::min({first + static_cast<int>(elements.size()), _jsonLow, size()});
    trimJson();
    for (int row = first; row < valid; ++row) {
        if (row > 0)
            _json.append(',');
        _json.append(elements.at(row - first));
        _jsonEnds.push_back(_json.size());
    }
    _jsonRows = std::max(_jsonRows, valid);
}

void ChatMessageModel::reset(QList<ChatMessage> messages)
{
    // Row 0 invalidates every cached element and marks the whole transcript as changed.
    changed(0);
    beginResetModel();
    _messages = std::move(messages);
    endResetModel();
}

void ChatMessageModel::append(ChatMessage message)
{
    const int row = size();
    // The new row's index is passed, so the elements of every earlier row stay valid.
    changed(row);
    beginInsertRows({}, row, row);
    _messages.append(std::move(message));
    endInsertRows();
}

void ChatMessageModel::appendContent(int row, QStringView piece, const std::optional<QString> &modelName)
{
    // A row out of range is ignored without moving any mark.
    if (row < 0 || row >= size())
        return;
    changed(row);
    ChatMessage &message = _messages[row];
    // QString grows its capacity geometrically: appending is amortised
    // O(piece) as long as nobody else holds the same text buffer.
    message.content.append(piece);
    QList<int> roles{ContentRole, Qt::DisplayRole};
    // The two optionals are compared, so a name equal to the stored one neither adds ModelNameRole
    // nor counts as a change.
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
    changed(row);
    _messages[row] = std::move(message);
    const QModelIndex at = index(row);
    // No role list is given, so views treat every role of the row as changed.
    emit dataChanged(at, at);
}

void ChatMessageModel::remove(int row, int count)
{
    // A count of zero or less, or a range past the end, is ignored.
    if (row < 0 || count <= 0 || row + count > size())
        return;
    // The rows after the removed ones move up, so every element from row on is invalidated.
    changed(row);
    beginRemoveRows({}, row, row + count - 1);
    _messages.remove(row, count);
    endRemoveRows();
}

void ChatMessageModel::clear()
{
    // Clearing an empty model returns before remove() and leaves the revision and the marks
    // untouched.
    if (_messages.isEmpty())
        return;
    remove(0, size());
}
