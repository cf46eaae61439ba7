// Oniguruma regexes over UTF-16 text, the way TextMate grammars use them.
//
// Patterns and subjects are searched as UTF-8, like the editors these
// grammars were written for do (Oniguruma's UTF-16 mode mishandles negated
// classes nested in classes, which grammars use); positions are reported as
// UTF-16 indexes of the original text. A Regex keeps
// the result of its last search on a subject and reuses it for a later search
// from a position at or after the one searched from, when the earlier match
// still lies ahead (patterns with \G excepted, whose result depends on where
// the search starts). A Scanner searches a list of regexes and reports the
// leftmost match, the earlier pattern winning a tie.
//
// Not thread-safe: a Regex and its caches belong to one thread at a time.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

struct re_pattern_buffer;
struct re_registers;

namespace Highlight {

// One subject string for searches: the text, its UTF-8 form (a lone
// surrogate becomes U+FFFD) and, unless it is all ASCII, the maps between
// UTF-16 indexes and UTF-8 offsets. A prefix of a subject shares its data.
class SearchText final
{
public:
    explicit SearchText(const QString &text);
    // The first `length` UTF-16 units of `whole`, searched as a string of its own.
    SearchText(const SearchText &whole, int length);

    const QString &text() const { return _data->text; }
    int length() const { return _length; }
    quint64 id() const { return _id; }

    const char *utf8() const { return _data->utf8.constData(); }
    int utf8Length() const { return byteOffset(_length); }
    int byteOffset(int index) const { return _data->ascii ? index : _data->unitToByte[size_t(index)]; }
    int unitIndex(int offset) const { return _data->ascii ? offset : _data->byteToUnit[size_t(offset)]; }

private:
    struct Data
    {
        QString text;
        QByteArray utf8;
        bool ascii = true;
        std::vector<int> unitToByte;
        std::vector<int> byteToUnit;
    };
    std::shared_ptr<const Data> _data;
    int _length = 0;
    quint64 _id;
};

struct CaptureIndex
{
    int start = -1;
    int end = -1;
    int length() const { return end - start; }
};

// Counts the retry limit hits of the searches of one line.
struct SearchLimits
{
    unsigned long retryLimitInSearch = 2'000'000;
    int limitHits = 0;
};

class Regex final
{
public:
    explicit Regex(const QString &pattern);
    ~Regex();
    Regex(const Regex &) = delete;
    Regex &operator=(const Regex &) = delete;

    bool isValid() const { return _re != nullptr; }
    const QString &error() const { return _error; }
    const QString &pattern() const { return _pattern; }

    // The leftmost match starting at or after `start` (a UTF-16 index): its
    // groups (unmatched groups as -1..-1), valid until this regex searches
    // again. Null when there is none or the search ran over its retry limit.
    const std::vector<CaptureIndex> *search(const SearchText &text, int start, SearchLimits &limits);

private:
    QString _pattern;
    QString _error;
    re_pattern_buffer *_re = nullptr;
    re_registers *_region = nullptr;
    bool _usesG = false;
    // Last search on a subject.
    quint64 _cachedText = 0;
    int _cachedFrom = -1;
    bool _cachedFound = false;
    std::vector<CaptureIndex> _cachedCaptures;
};

class Scanner final
{
public:
    Scanner(std::vector<std::shared_ptr<Regex>> regexes, std::vector<int> ruleIds);

    struct Match
    {
        int ruleId = 0;
        std::vector<CaptureIndex> captures;
    };
    // The leftmost match among all patterns; on a tie the earlier pattern.
    bool findNext(const SearchText &text, int start, Match &match, SearchLimits &limits) const;

private:
    std::vector<std::shared_ptr<Regex>> _regexes;
    std::vector<int> _ruleIds;
};

} // namespace Highlight
