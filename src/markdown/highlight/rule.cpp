// Compiled rules: pattern lists, anchors, back-references and scope names
// with captured text.
#include "rule.h"

#include "grammar.h"

#include <QElapsedTimer>

namespace Highlight {

// Besides rewriting \z, this notes whether \A or \G occurs (hasAnchor) and whether back-references
// do. Example: "foo\z" becomes "foo$(?!\n)(?<!\n)".
RegexSource::RegexSource(const QString &pattern, int id)
    : ruleId(id)
{
    // \z (end of the text) becomes "end of the line but not before its
    // newline", since every line is searched with its newline appended.
    QString out;
    qsizetype last = 0;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != u'\\' || i + 1 >= pattern.size())
            continue;
        const QChar next = pattern[i + 1];
        if (next == u'z') {
            out += QStringView(pattern).mid(last, i - last);
            out += QLatin1StringView("$(?!\\n)(?<!\\n)");
            last = i + 2;
        } else if (next == u'A' || next == u'G') {
            hasAnchor = true;
        }
        // Skips the escaped character, so an escaped backslash followed by z or G is not taken as
        // an escape of its own.
        ++i;
    }
    // Any backslash before a digit counts, even after an escaped backslash:
    // that is how the reference engine reads it.
    for (qsizetype i = 0; i + 1 < pattern.size() && !hasBackReferences; ++i)
        hasBackReferences = pattern[i] == u'\\' && pattern[i + 1].isDigit();
    // With no \z, the pattern is kept as it is. Otherwise the pieces copied between replacements
    // are joined with the rest after the last one.
    source = last == 0 ? pattern : out + pattern.mid(last);
}

// Each disallowed \A or \G has its letter replaced by U+FFFF, so it is no longer that anchor. The
// pattern is returned unchanged when it has no anchor or both are allowed. Example: "\Gfoo" with
// allowG false becomes "\" followed by U+FFFF and "foo".
QString RegexSource::resolveAnchors(const QString &pattern, bool allowA, bool allowG) const
{
    if (!hasAnchor || (allowA && allowG))
        return pattern;
    QString out = pattern;
    for (qsizetype i = 0; i + 1 < out.size(); ++i) {
        if (out[i] != u'\\')
            continue;
        const QChar next = out[i + 1];
        if ((next == u'A' && !allowA) || (next == u'G' && !allowG))
            out[i + 1] = QChar(0xFFFF);
        ++i;
    }
    return out;
}

namespace {

// Backslash-escapes pattern metacharacters and whitespace in captured text, so the text is matched
// literally once placed in a pattern. Example: "a.b" becomes "a\.b".
QString escapeForRegex(QStringView text)
{
    QString out;
    out.reserve(text.size() * 2);
    for (QChar c : text) {
        switch (c.unicode()) {
        case '-': case '\\': case '{': case '}': case '*': case '+': case '?': case '|': case '^':
        case '$': case '.': case ',': case '[': case ']': case '(': case ')': case '#':
            out += u'\\';
            break;
        default:
            if (c.isSpace())
                out += u'\\';
            break;
        }
        out += c;
    }
    return out;
}

// Gives empty text for a group number past the captures or a group that did not match.
QStringView capturedText(const QString &line, const std::vector<CaptureIndex> &captures, size_t n)
{
    if (n >= captures.size() || captures[n].start < 0)
        return {};
    return QStringView(line).mid(captures[n].start, captures[n].end - captures[n].start);
}

} // namespace

// Each \N is replaced by the escaped text of group N from the begin match; a missing group gives
// nothing. The digit run stops growing once N reaches 100000, and any further digits stay as
// literal text. Example: end "\1" with group 1 "***" gives "\*\*\*".
QString RegexSource::resolveBackReferences(const QString &line, const std::vector<CaptureIndex> &captures) const
{
    QString out;
    out.reserve(source.size());
    for (qsizetype i = 0; i < source.size(); ++i) {
        if (source[i] == u'\\' && i + 1 < source.size() && source[i + 1].isDigit()) {
            qsizetype j = i + 1;
            size_t n = 0;
            while (j < source.size() && source[j].isDigit() && n < 100000) {
                n = n * 10 + size_t(source[j].digitValue());
                ++j;
            }
            out += escapeForRegex(capturedText(line, captures, n));
            i = j - 1;
            continue;
        }
        out += source[i];
    }
    return out;
}

// Finds $N or ${N. Rule names without either skip substitution altogether.
bool hasCaptureReferences(const QString &name)
{
    for (qsizetype i = 0; i + 1 < name.size(); ++i) {
        if (name[i] != u'$')
            continue;
        if (name[i + 1].isDigit())
            return true;
        if (name[i + 1] == u'{' && i + 2 < name.size() && name[i + 2].isDigit())
            return true;
    }
    return false;
}

// Handles $N, ${N:/downcase} and ${N:/upcase}, and removes leading dots from the captured text. A
// reference to a group beyond the captures is kept as written. Example: "entity.$1" with group 1
// ".Foo" gives "entity.Foo"; "${1:/downcase}" with "FOO" gives "foo".
QString replaceCaptures(const QString &name, const QString &line, const std::vector<CaptureIndex> &captures)
{
    QString out;
    qsizetype i = 0;
    while (i < name.size()) {
        if (name[i] == u'$' && i + 1 < name.size()) {
            qsizetype j = i + 1;
            size_t n = 0;
            QString command;
            bool matched = false;
            if (name[j].isDigit()) {
                while (j < name.size() && name[j].isDigit() && n < 100000)
                    n = n * 10 + size_t(name[j++].digitValue());
                matched = true;
            } else if (name[j] == u'{' && j + 1 < name.size() && name[j + 1].isDigit()) {
                qsizetype k = j + 1;
                while (k < name.size() && name[k].isDigit() && n < 100000)
                    n = n * 10 + size_t(name[k++].digitValue());
                for (const char *cmd : {"downcase", "upcase"}) {
                    const QString tail = QLatin1StringView(":/") + QLatin1StringView(cmd) + u'}';
                    if (QStringView(name).mid(k).startsWith(tail)) {
                        command = QLatin1StringView(cmd);
                        j = k + tail.size();
                        matched = true;
                        break;
                    }
                }
            }
            if (matched && n < captures.size()) {
                QString text = capturedText(line, captures, n).toString();
                while (text.startsWith(u'.'))
                    text.remove(0, 1);
                if (command == QLatin1StringView("downcase"))
                    text = text.toLower();
                else if (command == QLatin1StringView("upcase"))
                    text = text.toUpper();
                out += text;
                i = j;
                continue;
            }
            if (matched) {
                out += QStringView(name).mid(i, j - i);
                i = j;
                continue;
            }
        }
        out += name[i++];
    }
    return out;
}

// A name without capture references is returned as it is, with no rebuilding.
std::optional<QString> Rule::nameFor(const QString &line, const std::vector<CaptureIndex> &caps) const
{
    if (!name || !nameHasCaptures)
        return name;
    return replaceCaptures(*name, line, caps);
}

std::optional<QString> Rule::contentNameFor(const QString &line, const std::vector<CaptureIndex> &caps) const
{
    if (!contentName || !contentNameHasCaptures)
        return contentName;
    return replaceCaptures(*contentName, line, caps);
}

// Flattens a rule into the regex sources a scanner searches, in order: a match rule adds its match
// and a begin rule adds its begin. Include-only and capture rules add their patterns' sources
// recursively.
void Rule::collectPatterns(const Grammar &g, std::vector<const RegexSource *> &out, int depth) const
{
    switch (kind) {
    case Kind::Match:
        out.push_back(&match);
        break;
    case Kind::BeginEnd:
    case Kind::BeginWhile:
        out.push_back(&begin);
        break;
    case Kind::IncludeOnly:
    case Kind::Capture:
        // A grammar whose include-only rules include each other in a circle
        // would recurse forever; such a circle contributes nothing further.
        if (depth > 64)
            break;
        for (int id : patterns) {
            if (const Rule *r = g.rule(id))
                r->collectPatterns(g, out, depth + 1);
        }
        break;
    }
}

// The slot is chosen from the anchor flags: 0 to 2 by allowA (+1) and allowG (+2), or 3 when there
// is no anchor. Slot 3 also serves both-allowed, since resolveAnchors then changes nothing.
// Example: allowA true, allowG false gives slot 1. Each slot's scanner is built once, and its
// compile time is added to the grammar's total.
const Scanner &Rule::fromSet(Grammar &g, ScannerSet &set, const std::vector<const RegexSource *> &items,
                             const RegexSource *replaced, const QString *replacement, bool allowA, bool allowG)
{
    bool anchors = false;
    for (const RegexSource *s : items)
        anchors = anchors || s->hasAnchor;
    const size_t slot = anchors ? (allowA ? 1 : 0) + (allowG ? 2 : 0) : 3;
    if (!set.byAnchors[slot]) {
        QElapsedTimer timer;
        timer.start();
        std::vector<std::shared_ptr<Regex>> regexes;
        std::vector<int> ids;
        regexes.reserve(items.size());
        ids.reserve(items.size());
        for (const RegexSource *s : items) {
            const QString &pattern = (s == replaced && replacement) ? *replacement : s->source;
            regexes.push_back(g.regex(s->resolveAnchors(pattern, allowA, allowG)));
            ids.push_back(s->ruleId);
        }
        set.byAnchors[slot] = std::make_unique<Scanner>(std::move(regexes), std::move(ids));
        g.addCompileNanoseconds(timer.nsecsElapsed());
    }
    return *set.byAnchors[slot];
}

// The source list is built once. A match rule searches its own pattern; other rules search their
// patterns, and begin/end rules also search their end. The end goes first unless
// applyEndPatternLast is set, so it wins ties, since the Scanner prefers the earlier pattern.
const Scanner &Rule::scanner(Grammar &g, const std::optional<QString> &endSource, bool allowA, bool allowG)
{
    if (!_list) {
        std::vector<const RegexSource *> list;
        if (kind == Kind::Match) {
            list.push_back(&match);
        } else {
            for (int id : patterns) {
                if (const Rule *r = g.rule(id))
                    r->collectPatterns(g, list, 0);
            }
            if (kind == Kind::BeginEnd) {
                if (applyEndPatternLast)
                    list.push_back(&end);
                else
                    list.insert(list.begin(), &end);
            }
        }
        _list = std::move(list);
    }
    // An end with back-references needs one scanner set per resolved end text. Past 64 sets the
    // cache is cleared, which leaves `set` dangling, so the call starts over with an empty map.
    if (kind == Kind::BeginEnd && end.hasBackReferences && endSource) {
        std::shared_ptr<ScannerSet> &set = _scannersByEnd[*endSource];
        if (!set) {
            if (_scannersByEnd.size() > 64) {
                _scannersByEnd.clear();
                return scanner(g, endSource, allowA, allowG);
            }
            set = std::make_shared<ScannerSet>();
        }
        const std::shared_ptr<ScannerSet> keep = set;
        return fromSet(g, *keep, *_list, &end, &*endSource, allowA, allowG);
    }
    return fromSet(g, _scanners, *_list, nullptr, nullptr, allowA, allowG);
}

// Builds a scanner over the single `end` source, cached by anchor slot and, when that source has
// back-references, by the resolved text. The same 64-set limit applies.
const Scanner &Rule::whileScanner(Grammar &g, const std::optional<QString> &whileSource, bool allowA, bool allowG)
{
    const std::vector<const RegexSource *> items{&end};
    if (end.hasBackReferences && whileSource) {
        std::shared_ptr<ScannerSet> &set = _whileScannersByEnd[*whileSource];
        if (!set) {
            if (_whileScannersByEnd.size() > 64) {
                _whileScannersByEnd.clear();
                return whileScanner(g, whileSource, allowA, allowG);
            }
            set = std::make_shared<ScannerSet>();
        }
        const std::shared_ptr<ScannerSet> keep = set;
        return fromSet(g, *keep, items, &end, &*whileSource, allowA, allowG);
    }
    return fromSet(g, _whileScanners, items, nullptr, nullptr, allowA, allowG);
}

} // namespace Highlight
