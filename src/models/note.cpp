/*
 * Converts between Note values and variant maps keyed by the table's column names, checking each
 * value's type as it is read. fromMap() reads through helpers that give nullopt for a missing or
 * null optional value and throw std::invalid_argument for a wrong type, naming the key and the
 * value's type name. toMap() writes absent optionals back as null variants and writes times
 * through DatabaseTime. copyWith() copies every field and overrides only the members present in
 * Changes. qHash() uses only the id, matching operator==, which compares ids.
 */
#include "models/note.h"

#include "services/databasetime.h"

#include <stdexcept>

namespace {

const QString kId = QStringLiteral("id");
const QString kTitle = QStringLiteral("title");
const QString kContent = QStringLiteral("content");
const QString kTags = QStringLiteral("tags");
const QString kParentId = QStringLiteral("parent_id");
const QString kIsFolder = QStringLiteral("is_folder");
const QString kNotebookId = QStringLiteral("notebook_id");
const QString kCreatedAt = QStringLiteral("created_at");
const QString kUpdatedAt = QStringLiteral("updated_at");

[[noreturn]] void invalid(const QString &key, const QVariant &value)
{
    // The message names the key and the value's type name, or "null" for an invalid variant; the
    // value itself never appears.
    throw std::invalid_argument(QStringLiteral("Invalid value for \"%1\" in note: %2")
                                    .arg(key, value.isValid() ? QString::fromLatin1(value.typeName()) : QStringLiteral("null"))
                                    .toStdString());
}

bool isText(const QVariant &value)
{
    // Only a QString-typed variant counts; a number or byte array is rejected rather than
    // converted.
    return value.isValid() && !value.isNull() && value.metaType().id() == QMetaType::QString;
}

std::optional<QString> optionalText(const QVariantMap &map, const QString &key)
{
    // A missing key gives an invalid QVariant, which is treated the same as null.
    const QVariant value = map.value(key);
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    if (!isText(value))
        invalid(key, value);
    return value.toString();
}

QString requiredText(const QVariantMap &map, const QString &key)
{
    const QVariant value = map.value(key);
    // A missing key, a null value and a non-text value all throw here.
    if (!isText(value))
        invalid(key, value);
    return value.toString();
}

int requiredInteger(const QVariantMap &map, const QString &key)
{
    const QVariant value = map.value(key);
    // A missing key gives an invalid QVariant, which is also null, so it throws here too.
    if (value.isNull())
        invalid(key, value);
    switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
        // Any of these integer types is accepted and read through toInt().
        return value.toInt();
    default:
        // invalid() is [[noreturn]], so this path needs no return after the switch.
        invalid(key, value);
    }
}

QDateTime requiredTime(const QVariantMap &map, const QString &key)
{
    // The value must first be text; a text that DatabaseTime::parse cannot read gives an invalid
    // time and throws with the stored value.
    const QDateTime time = DatabaseTime::parse(requiredText(map, key));
    if (!time.isValid())
        invalid(key, map.value(key));
    return time;
}

QVariant orNull(const std::optional<QString> &value)
{
    return value ? QVariant(*value) : QVariant();
}

} // namespace

Note::Note(Fields fields)
    : _f(std::move(fields))
{
}

Note Note::fromMap(const QVariantMap &map)
{
    Fields f;
    f.id = optionalText(map, kId);
    f.title = requiredText(map, kTitle);
    f.content = optionalText(map, kContent);
    f.tags = optionalText(map, kTags);
    // A missing or null parent makes the item a root item.
    f.parentId = optionalText(map, kParentId).value_or(QStringLiteral("0"));
    f.isFolder = requiredInteger(map, kIsFolder);
    f.notebookId = optionalText(map, kNotebookId);
    f.createdAt = requiredTime(map, kCreatedAt);
    f.updatedAt = requiredTime(map, kUpdatedAt);
    return Note(std::move(f));
}

QVariantMap Note::toMap() const
{
    return {
        {kId, orNull(_f.id)},
        {kTitle, _f.title},
        {kContent, orNull(_f.content)},
        {kTags, orNull(_f.tags)},
        {kParentId, _f.parentId},
        {kIsFolder, _f.isFolder},
        {kNotebookId, orNull(_f.notebookId)},
        {kCreatedAt, DatabaseTime::toText(_f.createdAt)},
        {kUpdatedAt, DatabaseTime::toText(_f.updatedAt)},
    };
}

const QStringList &Note::mapKeys()
{
    // Built once, on the first call.
    static const QStringList keys{kId, kTitle, kContent, kTags, kParentId, kIsFolder, kNotebookId, kCreatedAt, kUpdatedAt};
    return keys;
}

Note Note::copyWith(const Changes &changes) const
{
    Fields f = _f;
    // Only an engaged change is copied, so copyWith can replace id and content but never clear
    // them to null.
    if (changes.id)
        f.id = changes.id;
    if (changes.title)
        f.title = *changes.title;
    if (changes.content)
        f.content = changes.content;
    if (changes.parentId)
        f.parentId = *changes.parentId;
    if (changes.updatedAt)
        f.updatedAt = *changes.updatedAt;
    return Note(std::move(f));
}

QString Note::toString() const
{
    return QStringLiteral("Note(id: %1, title: %2, isFolder: %3, parentId: %4)")
        .arg(_f.id.value_or(QStringLiteral("null")), _f.title, QString::number(_f.isFolder), _f.parentId);
}

size_t qHash(const Note &note, size_t seed) noexcept
{
    // Every note without an id hashes alike, just as every such note compares equal to the others.
    return note.id() ? qHash(*note.id(), seed) : qHash(0, seed);
}
