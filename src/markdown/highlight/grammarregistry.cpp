// See grammarregistry.h. The default folder ":/grammars" is the grammar pack
// the build writes as a binary resource file (grammars.rcc); it is registered
// on first use from, in this order: the file or folder named by the
// environment variable PARVELLO_GRAMMARS, grammars.rcc beside the program,
// and the build tree's copy.
#include "grammarregistry.h"

#include "scopeclasses.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QResource>
#include <QThreadPool>

namespace Highlight {

namespace {

// Returns the folder to read a registry from.
QString resolveFolder(const QString &folder)
{
    if (folder != QLatin1StringView(GrammarRegistry::kDefaultFolder))
        return folder;
    static const bool registered = [] {
        QStringList candidates;
        const QString env = qEnvironmentVariable("PARVELLO_GRAMMARS");
        if (!env.isEmpty())
            candidates << env;
        if (QCoreApplication::instance())
            candidates << QCoreApplication::applicationDirPath() + QLatin1StringView("/grammars.rcc");
#ifdef PARVELLO_BUILD_GRAMMARS_RCC
        candidates << QStringLiteral(PARVELLO_BUILD_GRAMMARS_RCC);
#endif
        for (const QString &c : candidates) {
            if (QFileInfo(c).isFile() && QResource::registerResource(c))
                return true;
        }
        return false;
    }();
    const QString env = qEnvironmentVariable("PARVELLO_GRAMMARS");
    if (!registered && !env.isEmpty() && QFileInfo(env).isDir())
        return env;
    return folder;
}

} // namespace

GrammarRegistry::GrammarRegistry(const QString &folder)
    : _folder(resolveFolder(folder))
{
    QFile file(_folder + QLatin1StringView("/index.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("Highlight: no grammar index in %s; code is shown without highlighting", qPrintable(_folder));
        return;
    }
    const QJsonArray index = QJsonDocument::fromJson(file.readAll()).array();
    for (const QJsonValue &v : index) {
        const QJsonObject o = v.toObject();
        Entry e{o.value(QLatin1StringView("name")).toString(), o.value(QLatin1StringView("scopeName")).toString(),
                o.value(QLatin1StringView("file")).toString()};
        if (e.name.isEmpty() || e.scopeName.isEmpty() || e.file.isEmpty())
            continue;
        const int at = int(_entries.size());
        _entries.push_back(e);
        _byScope.insert(e.scopeName, at);
        _byLanguage.insert(e.name.toLower(), at);
        for (const QJsonValue &a : o.value(QLatin1StringView("aliases")).toArray()) {
            const QString alias = a.toString().toLower();
            if (!alias.isEmpty() && !_byLanguage.contains(alias))
                _byLanguage.insert(alias, at);
        }
        for (const QJsonValue &t : o.value(QLatin1StringView("injectTo")).toArray())
            _injections[t.toString()] << e.scopeName;
    }
}

GrammarRegistry::~GrammarRegistry()
{
    // A worker still making a grammar uses this registry.
    if (_pool) {
        _pool->waitForDone();
        delete _pool;
    }
}

GrammarRegistry &GrammarRegistry::shared()
{
    static GrammarRegistry registry;
    return registry;
}

QString GrammarRegistry::languageName(const QString &language) const
{
    const auto it = _byLanguage.constFind(language.trimmed().toLower());
    return it == _byLanguage.constEnd() ? QString() : _entries[size_t(it.value())].name;
}

QStringList GrammarRegistry::languages() const
{
    QStringList out;
    for (const Entry &e : _entries)
        out << e.name;
    return out;
}

std::shared_ptr<Grammar> GrammarRegistry::build(const QString &name)
{
    const auto raw = rawGrammar(_entries[size_t(_byLanguage.value(name.toLower()))].scopeName);
    if (!raw)
        return nullptr;
    return std::make_shared<Grammar>(this, raw);
}

Grammar *GrammarRegistry::grammarForLanguage(const QString &language)
{
    const QString name = languageName(language);
    if (name.isEmpty())
        return nullptr;
    {
        const QMutexLocker locker(&_lock);
        const auto it = _grammars.constFind(name);
        if (it != _grammars.constEnd())
            return it.value().get();
    }
    // Made without the lock (it reads files and compiles); if a worker
    // published the same grammar meanwhile, theirs stays and ours goes.
    std::shared_ptr<Grammar> made = build(name);
    const QMutexLocker locker(&_lock);
    const auto it = _grammars.constFind(name);
    if (it != _grammars.constEnd())
        return it.value().get();
    _grammars.insert(name, made);
    return made.get();
}

bool GrammarRegistry::isLoaded(const QString &language) const
{
    const QString name = languageName(language);
    if (name.isEmpty())
        return true;
    const QMutexLocker locker(&_lock);
    return _grammars.contains(name);
}

void GrammarRegistry::loadInBackground(const QString &language, std::function<void()> ready)
{
    const QString name = languageName(language);
    if (name.isEmpty())
        return;
    {
        const QMutexLocker locker(&_lock);
        if (_grammars.contains(name) || _loading.contains(name))
            return;
        _loading.insert(name);
        if (!_pool) {
            // One worker: grammars are made one after the other, and a
            // second language waits rather than taking another core.
            _pool = new QThreadPool;
            _pool->setMaxThreadCount(1);
            _pool->setExpiryTimeout(5000);
        }
    }
    _pool->start([this, name, ready = std::move(ready)] {
        std::shared_ptr<Grammar> made = build(name);
        if (made) {
            // The first lines build the root rule's scanners (their regexes
            // compile on first use): done here, not on the UI thread. The
            // grammar is not published yet, so it is this thread's alone.
            const LineTokens first = made->tokenizeLine(QString(), nullptr);
            made->tokenizeLine(QString(), first.state);
        }
        {
            const QMutexLocker locker(&_lock);
            _loading.remove(name);
            if (!_grammars.contains(name))
                _grammars.insert(name, std::move(made));
        }
        if (ready && QCoreApplication::instance())
            QMetaObject::invokeMethod(QCoreApplication::instance(), ready, Qt::QueuedConnection);
    });
}

std::shared_ptr<const RawGrammar> GrammarRegistry::rawGrammar(const QString &scopeName)
{
    {
        const QMutexLocker locker(&_lock);
        const auto known = _raw.constFind(scopeName);
        if (known != _raw.constEnd())
            return known.value();
    }
    std::shared_ptr<const RawGrammar> raw;
    const auto it = _byScope.constFind(scopeName);
    if (it != _byScope.constEnd()) {
        QFile file(_folder + u'/' + _entries[size_t(it.value())].file);
        if (file.open(QIODevice::ReadOnly))
            raw = RawGrammar::fromJson(file.readAll());
        if (!raw)
            qWarning("Highlight: the grammar %s could not be read", qPrintable(scopeName));
    }
    const QMutexLocker locker(&_lock);
    // Read by two threads at once: the first one read stays.
    const auto known = _raw.constFind(scopeName);
    if (known != _raw.constEnd())
        return known.value();
    _raw.insert(scopeName, raw);
    return raw;
}

QStringList GrammarRegistry::injectionsFor(const QString &scopeName) const
{
    return _injections.value(scopeName);
}

int GrammarRegistry::scopeClass(const QString &scope)
{
    const QMutexLocker locker(&_lock);
    const auto it = _classes.constFind(scope);
    if (it != _classes.constEnd())
        return it.value();
    const int c = classIndexForScope(scope);
    _classes.insert(scope, c);
    return c;
}

} // namespace Highlight
