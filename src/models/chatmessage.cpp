/*
 * Converts ChatMessage to and from JSON for storage. toJson always writes role and content, writes
 * the optional fields only when they are set, and writes error only as true. fromStored reads back
 * only role, content, error and errorCause, so timestamp, model and modelName are not restored
 * from storage. fromStoredJson throws when the text is not a JSON array. Elements that are not
 * objects become default messages rather than failing the list.
 */
#include "models/chatmessage.h"

#include "utils/jsontext.h"

#include <QJsonDocument>

#include <stdexcept>

namespace {

const QString roleKey = QStringLiteral("role");
const QString contentKey = QStringLiteral("content");
const QString timestampKey = QStringLiteral("timestamp");
const QString modelKey = QStringLiteral("model");
const QString modelNameKey = QStringLiteral("modelName");
const QString errorKey = QStringLiteral("error");
const QString errorCauseKey = QStringLiteral("errorCause");

} // namespace

QJsonObject ChatMessage::toJson() const
{
    QJsonObject object{{roleKey, role}, {contentKey, content}};
    if (timestamp)
        object.insert(timestampKey, *timestamp);
    if (model)
        object.insert(modelKey, *model);
    if (modelName)
        object.insert(modelNameKey, *modelName);
    if (error)
        object.insert(errorKey, true);
    // An empty cause is left out, so a reader sees no "errorCause" key rather than an empty
    // string.
    if (!errorCause.isEmpty())
        object.insert(errorCauseKey, errorCause);
    return object;
}

QByteArray ChatMessage::storedJson() const
{
    QByteArray json = QJsonDocument(toJson()).toJson(QJsonDocument::Compact);
    // When the text is not valid UTF-8, the round trip through QString swaps invalid sequences for
    // the replacement character, so the stored bytes always decode.
    if (!json.isValidUtf8())
        json = QString::fromUtf8(json).toUtf8();
    return json;
}

ChatMessage ChatMessage::fromStored(const QJsonValue &value)
{
    ChatMessage message;
    // A value that is not an object gives a default message instead of throwing.
    if (!value.isObject())
        return message;
    const QJsonObject object = value.toObject();
    message.role = jsonValueText(object.value(roleKey));
    message.content = jsonValueText(object.value(contentKey));
    message.error = object.value(errorKey).toBool(false);
    // The cause is kept only for error messages; a stored cause with error false is dropped.
    if (message.error)
        message.errorCause = object.value(errorCauseKey).toString();
    return message;
}

QJsonArray ChatMessage::toJsonArray(const QList<ChatMessage> &messages)
{
    QJsonArray array;
    for (const ChatMessage &message : messages)
        array.append(message.toJson());
    return array;
}

QList<ChatMessage> ChatMessage::fromStoredJson(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // A valid document that is not an array also throws, and then carries Qt's no-error text as
    // its reason.
    if (error.error != QJsonParseError::NoError || !document.isArray())
        throw std::runtime_error("stored messages are not a JSON array: " + error.errorString().toStdString());
    QList<ChatMessage> messages;
    const QJsonArray array = document.array();
    messages.reserve(array.size());
    // Elements that are not objects become default messages through fromStored, so the count
    // always matches the array.
    for (const QJsonValue &element : array)
        messages.append(fromStored(element));
    return messages;
}
