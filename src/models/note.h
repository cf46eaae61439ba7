// One row of the titleitems table: a chat ("note") or a folder. Notes and
// folders form a tree through parentId; root items have the parent id "0".
//
// A Note is an immutable value. It converts to and from the map form that the
// store reads and writes (keys are the column names, plus "notebook_id",
// which is carried but never stored). Two notes are equal when their ids are.
#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

class Note final
{
public:
    struct Fields
    {
        std::optional<QString> id = std::nullopt;
        QString title = QString();
        std::optional<QString> content = std::nullopt;
        std::optional<QString> tags = std::nullopt;
        QString parentId = QStringLiteral("0");
        int isFolder = 0;
        std::optional<QString> notebookId = std::nullopt;
        QDateTime createdAt = QDateTime();
        QDateTime updatedAt = QDateTime();
    };

    // The fields copyWith may replace; the others are always kept.
    struct Changes
    {
        std::optional<QString> id = std::nullopt;
        std::optional<QString> title = std::nullopt;
        std::optional<QString> content = std::nullopt;
        std::optional<QString> parentId = std::nullopt;
        std::optional<QDateTime> updatedAt = std::nullopt;
    };

    Note() = default;
    explicit Note(Fields fields);

    // Throws std::invalid_argument naming the offending key when "title" is
    // not text, "is_folder" not an integer, or a time not an ISO-8601 text.
    // "id", "content", "tags" and "notebook_id" may be missing or null; a
    // missing or null "parent_id" gives "0".
    static Note fromMap(const QVariantMap &map);

    // All nine keys (mapKeys()); times as ISO-8601 text, absent optional
    // values as null variants.
    QVariantMap toMap() const;
    // The keys of the map form in their canonical order (the table's column
    // order with "notebook_id" after "is_folder").
    static const QStringList &mapKeys();

    Note copyWith(const Changes &changes) const;

    const std::optional<QString> &id() const { return _f.id; }
    const QString &title() const { return _f.title; }
    const std::optional<QString> &content() const { return _f.content; }
    const std::optional<QString> &tags() const { return _f.tags; }
    const QString &parentId() const { return _f.parentId; }
    int isFolder() const { return _f.isFolder; }
    const std::optional<QString> &notebookId() const { return _f.notebookId; }
    const QDateTime &createdAt() const { return _f.createdAt; }
    const QDateTime &updatedAt() const { return _f.updatedAt; }

    // "Note(id: …, title: …, isFolder: …, parentId: …)"; a missing id reads "null".
    QString toString() const;

    bool operator==(const Note &other) const { return _f.id == other._f.id; }

private:
    Fields _f;
};

size_t qHash(const Note &note, size_t seed = 0) noexcept;
