// The persistent key-value store behind AppSetting: one JSON file in the
// user's configuration folder, loaded once and written atomically on every
// change. Values keep their type (boolean, integer, floating point, text).
//
// Nothing this version does not understand is lost: entries of an unknown
// type and document fields it does not know are written back as they were
// read, and a file of a newer format is never rewritten (changes then stay
// in memory for the run). A write that cannot be completed leaves the file
// as it was and is reported: to the caller, and through the problem handler
// so that the window can tell the user.
#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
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

    enum class Problem {
        // A change could not be written; the file keeps its previous content.
        // Reported once until a write succeeds again.
        WriteFailed,
        // The file was written by a newer version: it is read, never
        // rewritten, and changes last only for this run. Reported once.
        NewerFormat,
    };
    // Called on the thread that made the change, with the problem and a
    // description (for the log; it names the file, never a value).
    using ProblemHandler = std::function<void(Problem problem, const QString &detail)>;
    static void setProblemHandler(ProblemHandler handler);

    // The format version this program writes.
    static constexpr int formatVersion = 1;

    QString filePath() const { return _path; }

    bool contains(const QString &key);
    std::optional<Value> value(const QString &key);

    // Each write replaces the value (whatever its previous type) and saves
    // the whole file. On failure nothing changes and *error says why. With a
    // file of a newer format the value changes in memory only, and the
    // write counts as done.
    bool setBool(const QString &key, bool v, QString *error = nullptr);
    bool setInt(const QString &key, qint64 v, QString *error = nullptr);
    bool setDouble(const QString &key, double v, QString *error = nullptr);
    bool setString(const QString &key, const QString &v, QString *error = nullptr);
    bool remove(const QString &key, QString *error = nullptr);

    // As setString(), for values that change with every click (the chat
    // opened last): the value is in memory at once and the file is written
    // on a background thread, so the UI thread does not wait for the disk
    // (syncing a file can take a frame or many while the disk is busy). A
    // write that fails is reported through the problem handler, on this
    // thread, a moment later; the value then stays in memory only (a later
    // write saves it with the rest). Writes reach the file in the order
    // they were made.
    void setStringInBackground(const QString &key, const QString &v);
    // Waits until the background writes made so far are done (or failed).
    void flush();

    ~PreferencesStore();
    PreferencesStore(const PreferencesStore &) = delete;
    PreferencesStore &operator=(const PreferencesStore &) = delete;

private:
    explicit PreferencesStore(QString path);
    struct Writer;

    void ensureLoaded();
    void moveAside(const QString &reason);
    // The store already has `v` for the key (nullopt: no value at all), so
    // there is nothing to write.
    bool holds(const QString &key, const std::optional<Value> &v) const;
    bool write(const QString &key, std::optional<Value> v, QString *error);
    bool save(const QMap<QString, Value> &values, const QJsonObject &unknown, QString *error) const;
    QByteArray encode(const QMap<QString, Value> &values, const QJsonObject &unknown) const;
    void report(Problem problem, const QString &detail);

    QString _path;
    QMap<QString, Value> _values;
    bool _loaded = false;
    // The document as read, for the fields this version does not know.
    QJsonObject _document;
    // Entries of a type this version cannot read, kept verbatim until the
    // key is written.
    QJsonObject _unknownEntries;
    // Set for a file of a newer format: it is never written.
    QString _frozenReason;
    bool _writeFailureReported = false;
    bool _newerFormatReported = false;
    // Set when a damaged file could not be moved out of the way: writing
    // would destroy it, so every write fails until the user deals with it.
    QString _blockedReason;
    // Orders the file writes of this thread and the background thread.
    std::shared_ptr<Writer> _writer;
};
