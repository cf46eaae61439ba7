// The set of grammars the highlighter knows, read from a folder (by default
// the program's resources, ":/grammars") holding index.json and one JSON file
// per grammar.
//
// Only the index is read up front; a grammar file is read the first time its
// language or scope is asked for, and a language's compiled Grammar is made
// on first request. Language names and aliases are matched without regard to
// case; an unknown language gives no grammar (callers show plain text).
//
// A grammar can also be made on a worker thread (loadInBackground), so that
// the first block of a language does not hold up the UI thread while its
// JSON is read and its rules and first regexes are compiled. The registry's
// tables are guarded by a mutex; a grammar is published only once it is
// complete, and from then on it belongs to the thread that tokenizes with it
// (the UI thread for `shared()`): Grammar itself is not thread-safe.
#pragma once

#include "grammar.h"

#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QThreadPool;

namespace Highlight {

class GrammarRegistry final
{
public:
    static constexpr const char *kDefaultFolder = ":/grammars";

    explicit GrammarRegistry(const QString &folder = QLatin1StringView(kDefaultFolder));
    ~GrammarRegistry();

    static GrammarRegistry &shared();

    // The compiled grammar of a language name or alias; null when unknown.
    // Made on the calling thread when not made yet.
    Grammar *grammarForLanguage(const QString &language);
    // True when grammarForLanguage() would not have to make anything: the
    // language is unknown, or its grammar was made (or failed to be).
    bool isLoaded(const QString &language) const;
    // Makes the grammar of `language` on a worker thread unless it is
    // loaded or already being made; `ready` is then called on the thread of
    // the application object (the UI thread) once it is published. Any
    // thread; a null `ready` is allowed.
    void loadInBackground(const QString &language, std::function<void()> ready);
    // The canonical language name for a name or alias, empty when unknown.
    QString languageName(const QString &language) const;
    QStringList languages() const;

    // For the engine: the raw grammar of a scope (null when absent), the
    // injection grammars contributed to a scope, and the highlight class of
    // one scope name (see scopeclasses.h).
    std::shared_ptr<const RawGrammar> rawGrammar(const QString &scopeName);
    QStringList injectionsFor(const QString &scopeName) const;
    int scopeClass(const QString &scope);

private:
    struct Entry
    {
        QString name;
        QString scopeName;
        QString file;
    };
    std::shared_ptr<Grammar> build(const QString &name);

    QString _folder;
    QHash<QString, int> _byLanguage; // lower-case name or alias → entry
    QHash<QString, int> _byScope;
    std::vector<Entry> _entries;
    QHash<QString, QStringList> _injections; // target scope → injection grammar scopes
    QHash<QString, std::shared_ptr<const RawGrammar>> _raw;
    QHash<QString, std::shared_ptr<Grammar>> _grammars; // by canonical name
    QHash<QString, int> _classes;
    QSet<QString> _loading; // canonical names being made on a worker
    // Guards _raw, _grammars, _classes and _loading; the rest is fixed once
    // the index is read.
    mutable QMutex _lock;
    QThreadPool *_pool = nullptr; // made on first background load
};

} // namespace Highlight
