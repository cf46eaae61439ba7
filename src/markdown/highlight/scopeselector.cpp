// A small recursive-descent reader for scope selectors (see scopeselector.h).
// Tokens: "L:"/"R:", names of word characters, dots, colons and hyphens, and
// the single characters , | - ( ).
#include "scopeselector.h"

#include <cstring>
#include <memory>

namespace Highlight {

namespace {

using Matcher = std::function<bool(const QStringList &)>;

// A hyphen is accepted only after the first character. A leading "-" therefore becomes the
// negation token, while "text.html.x-foo" keeps its hyphen inside the name.
bool isNameChar(QChar c, bool first)
{
    return c.isLetterOrNumber() || c == u'_' || c == u'.' || c == u':' || (!first && c == u'-');
}

// Whitespace and any unlisted character are dropped and serve only to separate names. Example:
// "L:text.html -comment" gives "L:", "text.html", "-", "comment".
QStringList tokenize(const QString &s)
{
    QStringList out;
    qsizetype i = 0;
    while (i < s.size()) {
        const QChar c = s[i];
        // This is tested before names because L and R are name characters too; "Lx" or a lone "L"
        // still reads as a name.
        if ((c == u'L' || c == u'R') && i + 1 < s.size() && s[i + 1] == u':') {
            out << s.mid(i, 2);
            i += 2;
        } else if (isNameChar(c, true)) {
            qsizetype j = i + 1;
            while (j < s.size() && isNameChar(s[j], false))
                ++j;
            out << s.mid(i, j - i);
            i = j;
        } else if (c == u',' || c == u'|' || c == u'-' || c == u'(' || c == u')') {
            out << QString(c);
            ++i;
        } else {
            ++i;
        }
    }
    return out;
}

// The punctuation tokens , | - ( ) contain no such character and are rejected, which is how
// operand() tells a name from an operator.
bool isIdentifier(const QString &t)
{
    for (QChar c : t) {
        if (c.isLetterOrNumber() || c == u'_' || c == u'.' || c == u':')
            return true;
    }
    return false;
}

// Each name must match a scope of the path, in order.
bool pathMatches(const QStringList &names, const QStringList &scopes)
{
    // Matching is greedy: each name takes the first scope after the previous match. Example: names
    // "source.js string" against "source.js meta.tag string.quoted" match at positions 0 and 2.
    if (scopes.size() < names.size())
        return false;
    qsizetype from = 0;
    for (const QString &name : names) {
        bool found = false;
        for (qsizetype i = from; i < scopes.size(); ++i) {
            if (scopeHasPrefix(scopes[i], name)) {
                from = i + 1;
                found = true;
                break;
            }
        }
        if (!found)
            return false;
    }
    return true;
}

// Keeps one token of lookahead in _token; a null _token marks the end of input. A selector is
// comma-separated conjunctions, a conjunction is a run of operands, and an operand is "-" operand,
// a parenthesised group, or a run of names.
class Parser
{
public:
    explicit Parser(QStringList tokens)
        : _tokens(std::move(tokens))
    {
        next();
    }

    std::vector<ScopeSelector> parse()
    {
        std::vector<ScopeSelector> out;
        while (!_token.isNull()) {
            int priority = 0;
            if (_token.size() == 2 && _token[1] == u':') {
                // "R:" gives 1 and "L:" gives -1.
                priority = _token[0] == u'R' ? 1 : -1;
                next();
            }
            out.push_back({conjunction(), priority});
            // Any token other than "," ends parsing, and the remaining tokens are ignored.
            if (_token != QLatin1StringView(","))
                break;
            next();
        }
        return out;
    }

private:
    void next() { _token = _pos < _tokens.size() ? _tokens[_pos++] : QString(); }

    Matcher operand()
    {
        if (_token == QLatin1StringView("-")) {
            next();
            Matcher negated = operand();
            // When "-" is followed by nothing parseable, negated is null and this operand never
            // matches.
            return [negated](const QStringList &s) { return negated && !negated(s); };
        }
        if (_token == QLatin1StringView("(")) {
            next();
            Matcher inner = innerExpression();
            // A missing ")" is accepted: the group then ends at the end of input.
            if (_token == QLatin1StringView(")"))
                next();
            return inner;
        }
        if (!_token.isNull() && isIdentifier(_token)) {
            QStringList names;
            do {
                names << _token;
                next();
            } while (!_token.isNull() && isIdentifier(_token));
            // Consecutive names form a single path operand, so they must appear in that order
            // along the scope path.
            return [names](const QStringList &s) { return pathMatches(names, s); };
        }
        // A null Matcher ends the loop in conjunction().
        return nullptr;
    }

    Matcher conjunction()
    {
        std::vector<Matcher> all;
        // A conjunction with no operands matches every path, since the loop below finds nothing
        // false.
        for (Matcher m = operand(); m; m = operand())
            all.push_back(std::move(m));
        return [all](const QStringList &s) {
            for (const Matcher &m : all) {
                if (!m(s))
                    return false;
            }
            return true;
        };
    }

    Matcher innerExpression()
    {
        std::vector<Matcher> any;
        for (;;) {
            any.push_back(conjunction());
            // Inside parentheses both "|" and "," mean "or", and runs of them collapse into one
            // separator.
            if (_token == QLatin1StringView("|") || _token == QLatin1StringView(",")) {
                do
                    next();
                while (_token == QLatin1StringView("|") || _token == QLatin1StringView(","));
            } else {
                break;
            }
        }
        return [any](const QStringList &s) {
            for (const Matcher &m : any) {
                if (m(s))
                    return true;
            }
            return false;
        };
    }

    QStringList _tokens;
    qsizetype _pos = 0;
    QString _token;
};

} // namespace

bool scopeHasPrefix(const QString &scope, const QString &prefix)
{
    // Called for every scope of a path and every name of a selector: the
    // cheap tests (length, the dot after the prefix, the first letter) reject
    // nearly all pairs before the characters are compared.
    const qsizetype n = prefix.size();
    if (scope.isEmpty() || scope.size() < n)
        return false;
    // An empty prefix matches nothing.
    if (n == 0)
        return false;
    // This enforces a part boundary: "string" matches "string.quoted" but not "strings".
    if (scope.size() > n && scope[n] != u'.')
        return false;
    if (scope[0] != prefix[0])
        return false;
    // Compares raw UTF-16 units, so matching is case-sensitive.
    return std::memcmp(scope.constData(), prefix.constData(), size_t(n) * sizeof(QChar)) == 0;
}

std::vector<ScopeSelector> parseScopeSelector(const QString &selector)
{
    return Parser(tokenize(selector)).parse();
}

} // namespace Highlight
