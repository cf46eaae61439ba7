// The persistent key-value store behind AppSetting: one JSON file in the
// user's configuration folder, loaded once and written atomically on every
// change. Values keep their type (boolean, integer, floating point, text).
#pragma once

#include <QMap>
#include <QString>
#include <QVariant>

#include <optional>

class PreferencesStore final
{
public:
    enum class Type { Bool, Int, Double, String };

    struct Value
    {
        Type type = Type::String;
        QVariant data; // bool, qint64, double or QString according to type
    };

    // The process-wide store, created on first use at defaultFilePath().
    static PreferencesStore &instance();

    // Points the process-wide store at another file (tests, portable runs).
    // In-memory values are dropped; the file is read on the next access.
    static void useFile(const QString &path);

    // "<config location>/preferences.json", where the config location is the
    // platform's per-user application configuration folder.
    static QString defaultFilePath();

    static QString typeName(Type type);

    QString filePath() const { return _path; }

    bool contains(const QString &key);
    std::optional<Value> value(const QString &key);

    // Each write replaces the value (whatever its previous type) and saves
    // the whole file. On failure nothing changes and *error says why.
    bool setBool(const QString &key, bool v, QString *error = nullptr);
    bool setInt(const QString &key, qint64 v, QString *error = nullptr);
    bool setDouble(const QString &key, double v, QString *error = nullptr);
    bool setString(const QString &key, const QString &v, QString *error = nullptr);
    bool remove(const QString &key, QString *error = nullptr);

private:
    explicit PreferencesStore(QString path);

    void ensureLoaded();
    void moveAside(const QString &reason);
    bool write(const QString &key, std::optional<Value> v, QString *error);
    bool save(const QMap<QString, Value> &values, QString *error) const;

    QString _path;
    QMap<QString, Value> _values;
    bool _loaded = false;
    // Set when a damaged file could not be moved out of the way: writing
    // would destroy it, so every write fails until the user deals with it.
    QString _blockedReason;
};
