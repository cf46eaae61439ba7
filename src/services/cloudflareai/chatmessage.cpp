/*
 * Converts chat messages between the Role enum, its wire names and JSON. Reading is stricter than
 * writing: an unknown role or content that is not text throws.
 */
#include "services/cloudflareai/chatmessage.h"

#include <stdexcept>

namespace cloudflareai {

QString roleName(Role role)
{
    // Any role other than user maps to "assistant"; with only two enum values this covers every
    // case.
    return role == Role::user ? QStringLiteral("user") : QStringLiteral("assistant");
}

QString roleText(Role role)
{
    return QStringLiteral("Role.") + roleName(role);
}

ChatMessage::ChatMessage(Role role, QString content)
    : _role(role)
    , _content(std::move(content))
{
}

QJsonObject ChatMessage::toJson() const
{
    return QJsonObject{{QStringLiteral("role"), roleName(_role)}, {QStringLiteral("content"), _content}};
}

ChatMessage ChatMessage::fromJson(const QVariantMap &map)
{
    const QString role = map.value(QStringLiteral("role")).toString();
    Role parsed;
    if (role == QLatin1String("user"))
        parsed = Role::user;
    else if (role == QLatin1String("assistant") || role == QLatin1String("system"))
        parsed = Role::assistant;
    else
        throw std::runtime_error("Invalid role");
    const QVariant content = map.value(QStringLiteral("content"));
    // Missing content gives an invalid QVariant, whose type is not QString, so it throws too.
    // Numbers are not converted to text.
    if (content.typeId() != QMetaType::QString)
        throw std::runtime_error("Invalid content");
    return ChatMessage(parsed, content.toString());
}

} // namespace cloudflareai
