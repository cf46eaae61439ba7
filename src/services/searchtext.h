// What search compares: the texts of a chat's messages, matched as plain
// substrings with ASCII letters folded to lower case (other letters must
// match exactly), and the short excerpt shown under a result's title.
//
// The same rules hold in SQL (SQLite's lower() and instr() without ICU fold
// ASCII only) and in the index, whose trigrams are taken from fold()ed text,
// so the indexed search and the plain scan find exactly the same chats.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace SearchText {

// ASCII letters to lower case, everything else unchanged; the length and the
// position of every character stay the same.
QString fold(const QString &text);

// Position of needle in haystack under fold(), from index from; -1 when absent.
qsizetype find(const QString &haystack, const QString &needle, qsizetype from = 0);

// Characters as the index counts them: code points, a surrogate pair as one.
qsizetype codePoints(const QString &text);

// NUL characters or lone surrogates: such a text has no trigram form the
// index's query language accepts, so it is scanned instead.
bool hasOddCharacters(const QString &text);

// A LIKE pattern (with ESCAPE '\\') that finds text literally; LIKE folds
// ASCII letters only, as fold() does, and is several times faster than
// instr(lower(...)). None when the pattern would pass SQLite's limit on
// pattern length; then instr(lower(column), fold(text)) > 0 is the test.
std::optional<QString> likePattern(const QString &text);

// The SQL test "column contains the bound text" for text, and the value
// to bind: the LIKE form when the text allows it.
struct Contains
{
    QString sql;  // with one "?" placeholder
    QString argument;
};
Contains contains(const QString &column, const QString &text);

// Whether every character of text stands for itself in any JSON writer's
// output (printable ASCII other than " \ / < > & ' + and `), so that a message
// text containing text implies the transcript's JSON contains it: a cheap
// LIKE over the JSON can then rule out transcripts before they are parsed.
bool plainInJson(const QString &text);

// The message texts of one stored transcript, as rows of a SELECT over
// "conversations c": every element of the JSON array that is an object with
// a text "content". A row whose JSON is damaged yields no texts.
// Use as: SELECT ... FROM conversations c, <messagesJoin> m WHERE <messageFilter>
// and read the text with <messageText>.
extern const QString messagesJoin;
extern const QString messageFilter;
extern const QString messageText;

// An excerpt of about width characters around the first match of query in
// texts (the messages of one chat, in order), on one line, with "…" where it
// was cut. start/length locate the match inside text; length 0 when nothing
// matched.
struct Snippet
{
    QString text;
    qsizetype start = 0;
    qsizetype length = 0;
};
Snippet snippet(const QStringList &texts, const QString &query, qsizetype width = 90);

} // namespace SearchText
