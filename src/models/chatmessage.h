// One message of a chat's transcript, and its stored JSON form.
//
// Stored form: a JSON object with "role" and "content" always, and, when
// they are known, "timestamp" (milliseconds since the Unix epoch),
// "model" (the answering model's id), "modelName" (its product name),
// "error" (true for a failed reply or send) and "errorCause" (the cause of
// the failure in plain words, shown under the reply). Readers that know
// only role and content ignore the rest.
//
// A transcript read back keeps role, content and the error members; the
// time and model members are written for messages made in this run only.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>

struct ChatMessage
{
    QString role;     // "user", "assistant", "system", or whatever was stored
    QString content;  // Markdown text
    std::optional<qint64> timestamp;
    std::optional<QString> model;
    std::optional<QString> modelName;
    bool error = false;
    QString errorCause;  // "" when none is known

    bool isUser() const { return role == u"user"; }

    QJsonObject toJson() const;
    // The stored element as compact JSON in valid UTF-8: byte for byte the
    // element that QJsonDocument(toJsonArray(...)).toJson(Compact) writes for
    // this message, after the detour through QString that a stored text takes
    // (so a lone surrogate is stored as U+FFFD, as it always was).
    QByteArray storedJson() const;
    // A stored element: an object gives its role, content and error members
    // (texts in their text form, "" when missing); anything else gives an
    // empty message.
    static ChatMessage fromStored(const QJsonValue &value);

    static QJsonArray toJsonArray(const QList<ChatMessage> &messages);
    // Throws std::runtime_error when json is not a JSON array.
    static QList<ChatMessage> fromStoredJson(const QByteArray &json);

    bool operator==(const ChatMessage &other) const = default;
};
