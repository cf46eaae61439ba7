// A compiled TextMate grammar and its line tokenizer.
//
// Rules come in five kinds: match, begin/end, begin/while, include-only (a
// list of patterns, the grammar root among them) and capture. They are
// compiled from the raw grammar tree on first use of the grammar; includes of
// other grammars load those grammars through the registry, each compiled anew
// into this grammar's rule table with "$base" pointing at this grammar's root.
// The regex scanner of a rule is built the first time the rule is on top of
// the stack, once for each combination of the \A and \G anchors being allowed.
//
// tokenizeLine() follows the TextMate model: the rule stack at the end of a
// line is the state the next line starts from. Tokens carry their scope path
// as a shared, immutable ScopeStack node; states are shared, immutable
// StateStack nodes and can be compared to find where re-highlighting may stop.
//
// Not thread-safe: a grammar and its caches belong to one thread at a time.
#pragma once

#include "onigregex.h"
#include "rawgrammar.h"
#include "scopeselector.h"

#include <QHash>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>

#include <memory>
#include <optional>
#include <vector>

namespace Highlight {

class GrammarRegistry;
class Rule;
struct GrammarInstance;

// One scope path, innermost last. `classIndex` caches the highlight class the
// registry's classifier gives the path (see scopeclasses.h).
struct ScopeStack
{
    std::shared_ptr<const ScopeStack> parent;
    QString scope;
    int classIndex = -1;
    int depth = 1;
    // Which of a grammar's injections apply inside this path (indexes into
    // its injection list), worked out the first time that grammar asks.
    mutable const void *injectionsOf = nullptr;
    mutable std::vector<int> injectionMatches;

    QStringList names() const;
    static bool equal(const ScopeStack *a, const ScopeStack *b);
};
using ScopePtr = std::shared_ptr<const ScopeStack>;

// One entry of the rule stack.
struct StateStack
{
    std::shared_ptr<const StateStack> parent;
    int ruleId = 0;
    int enterPos = -1;  // where the rule began, on the current line only
    int anchorPos = -1; // end of the begin match, on the current line only
    bool beginRuleCapturedEol = false;
    std::optional<QString> endRule; // end or while pattern with its back-references filled in
    ScopePtr nameScopes;
    ScopePtr contentNameScopes;
    int depth = 1;

    // Same rules, same resolved end patterns and same scopes all the way down.
    static bool equal(const StateStack *a, const StateStack *b);
};
using StatePtr = std::shared_ptr<const StateStack>;

struct Token
{
    int start = 0;
    int end = 0; // UTF-16 indexes; the last token may end at the length + 1 (the newline)
    ScopePtr scopes;
};

struct LineTokens
{
    std::vector<Token> tokens;
    StatePtr state;            // the rule stack the next line starts from
    bool stoppedEarly = false; // the line ran over its budget; the rest is plain
};

struct TokenizeLimits
{
    int timeBudgetMs = 50;                       // per line; 0 for none
    unsigned long retryLimitInSearch = 2'000'000; // per regex search
};

class Grammar final
{
public:
    Grammar(GrammarRegistry *registry, std::shared_ptr<const RawGrammar> raw);
    ~Grammar();
    Grammar(const Grammar &) = delete;
    Grammar &operator=(const Grammar &) = delete;

    const QString &scopeName() const;

    // Tokenizes one line (without its line break). `previous` is the state
    // the last line ended in, or null for the first line.
    LineTokens tokenizeLine(const QString &line, const StatePtr &previous,
                            const TokenizeLimits &limits = TokenizeLimits());

    // Internals shared with the rule compiler.
    Rule *rule(int id) const;
    int registerRule(std::unique_ptr<Rule> rule);
    int reserveRuleId();
    void setRule(int id, std::unique_ptr<Rule> rule);
    GrammarInstance *externalGrammar(const QString &scopeName, GrammarInstance *includer);
    std::shared_ptr<Regex> regex(const QString &pattern);
    ScopePtr pushScopes(const ScopePtr &base, const std::optional<QString> &scopePath);
    // Time spent compiling regexes so far; a line's budget does not count it.
    qint64 compileNanoseconds() const { return _compileNs; }
    void addCompileNanoseconds(qint64 ns) { _compileNs += ns; }

    struct Injection
    {
        std::function<bool(const QStringList &)> matches;
        int ruleId = 0;
        int priority = 0;
    };

private:
    friend class Tokenizer;
    const std::vector<Injection> &injections();
    ScopePtr pushOne(const ScopePtr &base, const QString &scope);

    GrammarRegistry *_registry;
    std::shared_ptr<const RawGrammar> _raw;
    std::unique_ptr<GrammarInstance> _root;
    std::vector<std::unique_ptr<GrammarInstance>> _included;
    QHash<QString, GrammarInstance *> _includedByScope;
    std::vector<std::unique_ptr<Rule>> _rules; // index = rule id
    int _rootRuleId = 0;
    QHash<QString, std::shared_ptr<Regex>> _regexes;
    std::optional<std::vector<Injection>> _injections;
    std::vector<std::unique_ptr<RawRule>> _synthetic; // include nodes made by the compiler
    ScopePtr _rootScopes;
    // Scope paths made so far, by parent and innermost scope: tokens with
    // the same path share one node (and what is cached on it).
    QHash<QPair<quintptr, QString>, ScopePtr> _scopePaths;
    qint64 _compileNs = 0;
};

} // namespace Highlight
