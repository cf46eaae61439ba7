// File format: {"format": "parvello-preferences", "version": 1,
//               "values": {"<key>": {"<type>": <value>}, ...}}
// where <type> is one of "bool", "int", "double", "string". The type tag
// keeps 4 (an integer) apart from 4.0 (a floating-point number), which plain
// JSON numbers cannot. Other fields of the document and entries of other
// shapes may come from a newer version; they are carried along unchanged.
#include "utils/preferencesstore.h"

#include "utils/atomicfile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMutex>
#include <QStandardPaths>
#include <QThreadPool>
#include <QWaitCondition>

#include <memory>

Q_LOGGING_CATEGORY(lcPrefs, "parvello.settings")

namespace {

constexpr auto formatName = QLatin1StringView("parvello-preferences");

std::unique_ptr<PreferencesStore> &storage()
{
    static std::unique_ptr<PreferencesStore> store;
    return store;
}

PreferencesStore::ProblemHandler &problemHandler()
{
    static PreferencesStore::ProblemHandler handler;
    return handler;
}

QString tagFor(PreferencesStore::Type type)
{
    switch (type) {
    case PreferencesStore::Type::Bool: return QStringLiteral("bool");
    case PreferencesStore::Type::Int: return QStringLiteral("int");
    case PreferencesStore::Type::Double: return QStringLiteral("double");
    case PreferencesStore::Type::String: return QStringLiteral("string");
    }
    return {};
}

std::optional<PreferencesStore::Value> decodeEntry(const QJsonValue &json)
{
    if (!json.isObject())
        return std::nullopt;
    const QJsonObject entry = json.toObject();
    if (entry.size() != 1)
        return std::nullopt;
    const QString tag = entry.begin().key();
    const QJsonValue v = entry.begin().value();
    using T = PreferencesStore::Type;
    if (tag == u"bool" && v.isBool())
        return PreferencesStore::Value{T::Bool, v.toBool()};
    if (tag == u"int" && v.isDouble()) {
        const double d = v.toDouble();
        if (d != static_cast<double>(static_cast<qint64>(d)))
            return std::nullopt;
        return PreferencesStore::Value{T::Int, static_cast<qint64>(d)};
    }
    if (tag == u"double" && v.isDouble())
        return PreferencesStore::Value{T::Double, v.toDouble()};
    if (tag == u"string" && v.isString())
        return PreferencesStore::Value{T::String, v.toString()};
    return std::nullopt;
}

QJsonValue encodeValue(const PreferencesStore::Value &value)
{
    switch (value.type) {
    case PreferencesStore::Type::Bool: return value.data.toBool();
    case PreferencesStore::Type::Int: return value.data.toLongLong();
    case PreferencesStore::Type::Double: return value.data.toDouble();
    case PreferencesStore::Type::String: return value.data.toString();
    }
    return {};
}

// The thread background writes run on: one, so that they stay in order.
QThreadPool &writerThread()
{
    static QThreadPool pool;
    pool.setMaxThreadCount(1);
    return pool;
}

} // namespace

// Every write of the file, from either thread, is numbered when its content
// is taken; the file only ever moves to a higher number, so a background
// write that comes late never puts back an older content.
struct PreferencesStore::Writer
{
    QMutex file;              // held while the file is written
    quint64 onDisk = 0;       // the number of the content the file holds (under `file`)

    QMutex mutex;             // guards what follows
    QWaitCondition settled;
    quint64 numbered = 0;     // the last number given
    QByteArray pending;       // the newest background content not taken yet
    quint64 pendingNumber = 0;
    quint64 asked = 0;        // the newest background write asked for
    quint64 done = 0;         // background writes up to this one are done or failed

    quint64 next()
    {
        QMutexLocker lock(&mutex);
        return ++numbered;
    }
    void finished(quint64 number)
    {
        QMutexLocker lock(&mutex);
        done = std::max(done, number);
        settled.wakeAll();
    }
};

PreferencesStore::PreferencesStore(QString path)
    : _path(std::move(path)), _writer(std::make_shared<Writer>())
{
}

PreferencesStore::~PreferencesStore()
{
    flush();
}

void PreferencesStore::flush()
{
    QMutexLocker lock(&_writer->mutex);
    while (_writer->done < _writer->asked)
        _writer->settled.wait(&_writer->mutex);
}

void PreferencesStore::setStringInBackground(const QString &key, const QString &v)
{
    ensureLoaded();
    if (!_blockedReason.isEmpty()) {
        report(Problem::WriteFailed, _blockedReason);
        return;
    }
    const Value value{Type::String, v};
    if (holds(key, value))
        return;
    _values.insert(key, value);
    _unknownEntries.remove(key);
    if (!_frozenReason.isEmpty())
        return;
    QByteArray bytes = encode(_values, _unknownEntries);
    {
        QMutexLocker lock(&_writer->mutex);
        _writer->pending = std::move(bytes);
        _writer->pendingNumber = ++_writer->numbered;
        _writer->asked = _writer->pendingNumber;
    }
    // Several writes in quick succession: the first job to run writes the
    // newest content, the others find nothing left to do.
    const std::shared_ptr<Writer> writer = _writer;
    const QString path = _path;
    writerThread().start([writer, path] {
        QMutexLocker fileLock(&writer->file);
        QByteArray content;
        quint64 number = 0;
        {
            QMutexLocker lock(&writer->mutex);
            number = writer->pendingNumber;
            content = std::exchange(writer->pending, QByteArray());
        }
        if (content.isEmpty() || number <= writer->onDisk) {
            writer->finished(number);
            return;
        }
        QString why;
        const bool written = AtomicFile::write(path, content, &why);
        if (written)
            writer->onDisk = number;
        fileLock.unlock();
        writer->finished(number);
        if (written)
            return;
        qCWarning(lcPrefs).noquote() << "AppSetting: preferences file not written:" << why;
        // Told on the UI thread, by the store that asked (if it is still the
        // process-wide one).
        if (QCoreApplication *app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(app, [writer, why] {
                if (storage() && storage()->_writer == writer)
                    storage()->report(Problem::WriteFailed, why);
            }, Qt::QueuedConnection);
        }
    });
}

PreferencesStore &PreferencesStore::instance()
{
    auto &store = storage();
    if (!store)
        store.reset(new PreferencesStore(defaultFilePath()));
    return *store;
}

void PreferencesStore::useFile(const QString &path)
{
    storage().reset(new PreferencesStore(path));
}

QString PreferencesStore::defaultFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation)
           + QStringLiteral("/preferences.json");
}

QString PreferencesStore::typeName(Type type)
{
    return tagFor(type);
}

void PreferencesStore::setProblemHandler(ProblemHandler handler)
{
    problemHandler() = std::move(handler);
    // The file is usually read before the window exists; a newer format
    // found then is told as soon as someone listens.
    if (PreferencesStore *store = storage().get(); store && !store->_frozenReason.isEmpty())
        store->report(Problem::NewerFormat, store->_frozenReason);
}

void PreferencesStore::report(Problem problem, const QString &detail)
{
    bool &reported = problem == Problem::WriteFailed ? _writeFailureReported : _newerFormatReported;
    const ProblemHandler &handler = problemHandler();
    if (reported || !handler)
        return;
    reported = true;
    handler(problem, detail);
}

void PreferencesStore::ensureLoaded()
{
    if (_loaded)
        return;
    _loaded = true;
    _values.clear();
    _document = {};
    _unknownEntries = {};

    QFile file(_path);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        // Unreadable is not damaged: leave the file alone and refuse to
        // overwrite what we could not read.
        _blockedReason = QStringLiteral("cannot read %1: %2").arg(_path, file.errorString());
        qCWarning(lcPrefs).noquote() << "AppSetting: preferences file" << _blockedReason
                                     << "- settings will not be saved this run";
        return;
    }
    const QByteArray bytes = file.readAll();
    file.close();

    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        moveAside(parseError.errorString());
        return;
    }
    const QJsonObject root = doc.object();
    if (!doc.isObject() || root.value(u"format").toString() != formatName
        || !root.value(u"values").isObject()) {
        moveAside(QStringLiteral("not a preferences document"));
        return;
    }
    _document = root;
    const QJsonValue version = root.value(u"version");
    if (version.isDouble() && version.toDouble() > formatVersion) {
        // Written by a newer program: read what we understand and leave the
        // file alone, or the next write would drop what only it knows.
        _frozenReason = QStringLiteral("%1 was written by a newer version of the program (format %2); "
                                       "changes are kept for this run only")
                            .arg(_path)
                            .arg(version.toDouble());
        qCWarning(lcPrefs).noquote() << "AppSetting: preferences file" << _frozenReason;
        report(Problem::NewerFormat, _frozenReason);
    }
    const QJsonObject values = root.value(u"values").toObject();
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (auto v = decodeEntry(it.value())) {
            _values.insert(it.key(), *v);
        } else {
            _unknownEntries.insert(it.key(), it.value());
            qCWarning(lcPrefs).noquote() << "AppSetting: keeping unreadable preferences entry" << it.key()
                                         << "as it is";
        }
    }
}

void PreferencesStore::moveAside(const QString &reason)
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = _path + QStringLiteral(".damaged-") + stamp;
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = _path + QStringLiteral(".damaged-%1-%2").arg(stamp).arg(n);

    if (QFile::rename(_path, target)) {
        qCWarning(lcPrefs).noquote() << "AppSetting: preferences file" << _path << "is damaged (" + reason + ");"
                                     << "moved it to" << target << "and starting with empty preferences";
    } else {
        _blockedReason = QStringLiteral("damaged file %1 could not be moved aside").arg(_path);
        qCWarning(lcPrefs).noquote() << "AppSetting: preferences file" << _path << "is damaged (" + reason + ")"
                                     << "and could not be moved aside; starting with empty preferences"
                                     << "and leaving the file untouched";
    }
}

bool PreferencesStore::contains(const QString &key)
{
    ensureLoaded();
    return _values.contains(key);
}

std::optional<PreferencesStore::Value> PreferencesStore::value(const QString &key)
{
    ensureLoaded();
    const auto it = _values.constFind(key);
    if (it == _values.cend())
        return std::nullopt;
    return *it;
}

bool PreferencesStore::setBool(const QString &key, bool v, QString *error)
{
    return write(key, Value{Type::Bool, v}, error);
}

bool PreferencesStore::setInt(const QString &key, qint64 v, QString *error)
{
    return write(key, Value{Type::Int, v}, error);
}

bool PreferencesStore::setDouble(const QString &key, double v, QString *error)
{
    return write(key, Value{Type::Double, v}, error);
}

bool PreferencesStore::setString(const QString &key, const QString &v, QString *error)
{
    return write(key, Value{Type::String, v}, error);
}

bool PreferencesStore::remove(const QString &key, QString *error)
{
    return write(key, std::nullopt, error);
}

bool PreferencesStore::holds(const QString &key, const std::optional<Value> &v) const
{
    if (_unknownEntries.contains(key))
        return false;
    const auto current = _values.constFind(key);
    return v ? current != _values.cend() && current->type == v->type && current->data == v->data
             : current == _values.cend();
}

bool PreferencesStore::write(const QString &key, std::optional<Value> v, QString *error)
{
    ensureLoaded();
    if (!_blockedReason.isEmpty()) {
        if (error)
            *error = _blockedReason;
        report(Problem::WriteFailed, _blockedReason);
        return false;
    }
    // What is already stored needs no write: the window sets the last chat,
    // notebook and model on every start, and each write costs an fsync.
    if (holds(key, v))
        return true;
    QMap<QString, Value> next = _values;
    QJsonObject unknown = _unknownEntries;
    unknown.remove(key);
    if (v)
        next.insert(key, *v);
    else
        next.remove(key);
    if (_frozenReason.isEmpty()) {
        QString why;
        // Waits for a background write in progress, if any (one file write).
        const quint64 number = _writer->next();
        QMutexLocker fileLock(&_writer->file);
        const bool saved = save(next, unknown, &why);
        if (saved)
            _writer->onDisk = number;
        fileLock.unlock();
        if (!saved) {
            if (error)
                *error = why;
            report(Problem::WriteFailed, why);
            return false;
        }
        _writeFailureReported = false;
    }
    _values = std::move(next);
    _unknownEntries = std::move(unknown);
    return true;
}

bool PreferencesStore::save(const QMap<QString, Value> &values, const QJsonObject &unknown, QString *error) const
{
    return AtomicFile::write(_path, encode(values, unknown), error);
}

QByteArray PreferencesStore::encode(const QMap<QString, Value> &values, const QJsonObject &unknown) const
{
    QJsonObject encoded = unknown;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        encoded.insert(it.key(), QJsonObject{{tagFor(it->type), encodeValue(*it)}});
    QJsonObject root = _document;
    root.insert(QStringLiteral("format"), formatName);
    root.insert(QStringLiteral("version"), formatVersion);
    root.insert(QStringLiteral("values"), encoded);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}
