// One message of a Cloudflare Workers AI conversation, as TextChatModel
// sends it. Role names are the wire names; "system" entries of a chat's
// history are read as assistant messages.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QVariantMap>

// In their own namespace: the chat's own message type is ::ChatMessage.
namespace cloudflareai {

enum class Role { user, assistant };

// "user" / "assistant".
QString roleName(Role role);
// "Role.user" / "Role.assistant".
QString roleText(Role role);

class ChatMessage final
{
public:
    ChatMessage(Role role, QString content);

    Role role() const { return _role; }
    const QString &content() const { return _content; }

    // {"role": role name, "content": content}.
    QJsonObject toJson() const;
    // "user" gives user; "assistant" and "system" give assistant; any other
    // role throws std::runtime_error("Invalid role"). A content that is not
    // text throws std::runtime_error("Invalid content").
    static ChatMessage fromJson(const QVariantMap &map);

    bool operator==(const ChatMessage &other) const = default;

private:
    Role _role;
    QString _content;
};

} // namespace cloudflareai
