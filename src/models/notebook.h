// One notebook: one SQLite file in the notebooks folder. Its id and its name
// are both the file name without the ".covdata" extension.
#pragma once

#include <QString>

class Notebook final
{
public:
    Notebook() = default;
    Notebook(const QString &id, const QString &name, const QString &type = QStringLiteral("local"));

    QString id() const { return _id; }
    QString name() const { return _name; }
    // Always "local" for notebooks kept in files on this machine.
    QString type() const { return _type; }

    bool operator==(const Notebook &other) const = default;

private:
    QString _id;
    QString _name;
    QString _type = QStringLiteral("local");
};
