#include "services/searchtext.h"

#include <algorithm>

namespace SearchText {

const QString messagesJoin = QStringLiteral(
    "json_each(CASE WHEN json_valid(c.messages) THEN c.messages ELSE '[]' END)");
const QString messageFilter = QStringLiteral("m.type = 'object' AND json_type(m.value, '$.content') = 'text'");
const QString messageText = QStringLiteral("json_extract(m.value, '$.content')");

namespace {

inline char16_t foldUnit(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? char16_t(c + (u'a' - u'A')) : c;
}

// Line breaks and tabs become spaces so that the excerpt stays on one line.
QString oneLine(QStringView text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text)
        out.append(c == u'\n' || c == u'\r' || c == u'\t' ? QChar(u' ') : c);
    return out;
}

// Moves a cut position off the second half of a surrogate pair.
qsizetype safeCut(const QString &text, qsizetype at)
{
    if (at > 0 && at < text.size() && text.at(at).isLowSurrogate() && text.at(at - 1).isHighSurrogate())
        return at - 1;
    return at;
}

} // namespace

QString fold(const QString &text)
{
    QString out = text;
    char16_t *data = reinterpret_cast<char16_t *>(out.data());
    for (qsizetype i = 0; i < out.size(); ++i)
        data[i] = foldUnit(data[i]);
    return out;
}

qsizetype find(const QString &haystack, const QString &needle, qsizetype from)
{
    const qsizetype n = needle.size();
    if (n == 0)
        return from <= haystack.size() ? from : -1;
    const char16_t *h = reinterpret_cast<const char16_t *>(haystack.constData());
    const QString foldedNeedle = fold(needle);
    const char16_t *p = reinterpret_cast<const char16_t *>(foldedNeedle.constData());
    for (qsizetype i = std::max<qsizetype>(from, 0); i + n <= haystack.size(); ++i) {
        if (foldUnit(h[i]) != p[0])
            continue;
        qsizetype k = 1;
        while (k < n && foldUnit(h[i + k]) == p[k])
            ++k;
        if (k == n)
            return i;
    }
    return -1;
}

std::optional<QString> likePattern(const QString &text)
{
    QString pattern;
    pattern.reserve(text.size() + 8);
    pattern.append(QLatin1Char('%'));
    for (const QChar c : text) {
        if (c == u'\\' || c == u'%' || c == u'_')
            pattern.append(QLatin1Char('\\'));
        pattern.append(c);
    }
    pattern.append(QLatin1Char('%'));
    // SQLite refuses patterns over 50,000 bytes (UTF-8) by default.
    if (pattern.size() * 3 > 45000 && pattern.toUtf8().size() > 45000)
        return std::nullopt;
    return pattern;
}

Contains contains(const QString &column, const QString &text)
{
    // LIKE stops at a NUL character; instr() compares the whole text.
    if (const std::optional<QString> pattern = text.contains(QChar(0)) ? std::nullopt : likePattern(text))
        return {column + QStringLiteral(" LIKE ? ESCAPE '\\'"), *pattern};
    return {QStringLiteral("instr(lower(%1), ?) > 0").arg(column), fold(text)};
}

bool plainInJson(const QString &text)
{
    return !text.isEmpty() && std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        // Besides the characters JSON requires escaped, some writers escape
        // '/' and those unsafe in HTML as well.
        return c.unicode() >= 0x20 && c.unicode() < 0x7f && !QStringView(u"\"\\/<>&'+`").contains(c);
    });
}

bool hasOddCharacters(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isNull())
            return true;
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        if (c.isSurrogate())
            return true;
    }
    return false;
}

qsizetype codePoints(const QString &text)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i, ++count)
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
    return count;
}

Snippet snippet(const QStringList &texts, const QString &query, qsizetype width)
{
    for (const QString &text : texts) {
        const qsizetype at = find(text, query);
        if (at < 0)
            continue;
        // About a third of the width before the match, so that the match
        // starts near the left of the line and its context is readable.
        const qsizetype lead = std::min<qsizetype>(at, width / 3);
        qsizetype begin = safeCut(text, at - lead);
        // Start at a word when one begins before the match.
        if (begin > 0) {
            const qsizetype space = text.indexOf(QLatin1Char(' '), begin);
            if (space >= 0 && space < at)
                begin = space + 1;
        }
        const qsizetype end = safeCut(text, std::max(at + query.size(), begin + width));
        QString excerpt = oneLine(QStringView(text).mid(begin, std::min(end, text.size()) - begin));
        qsizetype start = at - begin;
        if (begin > 0) {
            excerpt.prepend(QChar(0x2026));
            ++start;
        }
        if (end < text.size())
            excerpt.append(QChar(0x2026));
        return {excerpt, start, query.size()};
    }
    return {};
}

} // namespace SearchText
