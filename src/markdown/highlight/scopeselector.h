// Scope selectors as grammars use them for injections: "L:text.html -comment",
// "source.js meta.tag, R:(string | comment)". A selector is a list of
// alternatives separated by ",", each with an optional priority prefix
// (L: before the grammar's own rules, R: after); within one, space-separated
// scope names must appear in order along the scope path, "-" negates,
// "|" and "," inside parentheses mean "or".
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace Highlight {

struct ScopeSelector
{
    // Scope path outermost first.
    std::function<bool(const QStringList &)> matches;
    int priority = 0; // -1 left (wins ties with the grammar's own rules), 0 or 1 otherwise
};

std::vector<ScopeSelector> parseScopeSelector(const QString &selector);

// True when `scope` is `prefix` or starts with `prefix` followed by a dot.
bool scopeHasPrefix(const QString &scope, const QString &prefix);

} // namespace Highlight
