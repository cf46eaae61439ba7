// The set of grammars the highlighter knows, read from a folder (by default
// the program's resources, ":/grammars") holding index.json and one JSON file
// per grammar.
//
// Only the index is read up front; a grammar file is read the first time its
// language or scope is asked for, and a language's compiled Grammar is made
// on first request. Language names and aliases are matched without regard to
// case; an unknown language gives no grammar (callers show plain text).
//
// Not thread-safe: use one registry per thread. `shared()` is the UI
// thread's.
#pragma once

#include "grammar.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>

namespace Highlight {

class GrammarRegistry final
{
public:
    static constexpr const char *kDefaultFolder = ":/grammars";

    explicit GrammarRegistry(const QString &folder = QLatin1StringView(kDefaultFolder));
    ~GrammarRegistry();

    static GrammarRegistry &shared();

    // The compiled grammar of a language name or alias; null when unknown.
    Grammar *grammarForLanguage(const QString &language);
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
    QString _folder;
    QHash<QString, int> _byLanguage; // lower-case name or alias → entry
    QHash<QString, int> _byScope;
    std::vector<Entry> _entries;
    QHash<QString, QStringList> _injections; // target scope → injection grammar scopes
    QHash<QString, std::shared_ptr<const RawGrammar>> _raw;
    QHash<QString, std::shared_ptr<Grammar>> _grammars; // by canonical name
    QHash<QString, int> _classes;
};

} // namespace Highlight
