// See onigregex.h. Oniguruma is set up once for UTF-8; patterns use its
// default (Ruby) syntax with plain groups capturing, like the editors these
// grammars were written for.
#include "onigregex.h"

#include <oniguruma.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace Highlight {

namespace {

// Runs Oniguruma's global setup for UTF-8 at most once per process, even when several threads
// build their first Regex at the same time. Every Regex constructor calls it before onig_new.
void initialiseOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encodings, 1);
    });
}

// Ids start at 1, so a Regex's cache key, which starts at 0, never matches a subject that was
// never searched. The counter is atomic, so subjects made on different threads still get distinct
// ids.
quint64 nextTextId()
{
    static std::atomic<quint64> counter{0};
    return ++counter;
}

} // namespace

// An all-ASCII text needs no maps, because its UTF-8 bytes equal its UTF-16 units. Otherwise the
// text is encoded here while two maps are filled: the first byte of each unit, and the unit of
// each byte. Example: "é!" gives bytes C3 A9 21, unitToByte {0,2,3} and byteToUnit {0,0,1,2}.
SearchText::SearchText(const QString &text)
    : _length(int(text.size()))
    , _id(nextTextId())
{
    auto data = std::make_shared<Data>();
    data->text = text;
    QByteArray &utf8 = data->utf8;
    std::vector<int> &unitToByte = data->unitToByte;
    std::vector<int> &byteToUnit = data->byteToUnit;
    _data = data;
    const qsizetype n = text.size();
    const char16_t *d = reinterpret_cast<const char16_t *>(text.utf16());
    qsizetype i = 0;
    while (i < n && d[i] < 0x80)
        ++i;
    if (i == n) {
        // Every unit is below 0x80 here, so the Latin-1 bytes are exactly the UTF-8 bytes.
        utf8 = text.toLatin1();
        return;
    }
    data->ascii = false;
    // One UTF-16 unit never needs more than 3 bytes; a surrogate pair needs 4 bytes for 2 units.
    utf8.reserve(n * 3);
    unitToByte.resize(size_t(n + 1));
    byteToUnit.reserve(size_t(n * 3 + 1));
    auto put = [&](char b, qsizetype unit) {
        utf8.append(b);
        byteToUnit.push_back(int(unit));
    };
    for (i = 0; i < n; ++i) {
        unitToByte[size_t(i)] = int(utf8.size());
        char32_t c = d[i];
        // A valid pair becomes one 4-byte sequence, and all four bytes map back to the high
        // surrogate. Both units map to the sequence's first byte. Example: a pair at index 5
        // starting at byte 10 gives unitToByte[5] = unitToByte[6] = 10.
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(d[i + 1])) {
            c = QChar::surrogateToUcs4(d[i], d[i + 1]);
            put(char(0xF0 | (c >> 18)), i);
            put(char(0x80 | ((c >> 12) & 0x3F)), i);
            put(char(0x80 | ((c >> 6) & 0x3F)), i);
            put(char(0x80 | (c & 0x3F)), i);
            ++i;
            unitToByte[size_t(i)] = int(utf8.size()) - 4;
            continue;
        }
        // A lone surrogate is encoded as the 3 bytes of U+FFFD, all mapped to its own unit.
        if (QChar::isSurrogate(c))
            c = QChar::ReplacementCharacter;
        if (c < 0x80) {
            put(char(c), i);
        } else if (c < 0x800) {
            put(char(0xC0 | (c >> 6)), i);
            put(char(0x80 | (c & 0x3F)), i);
        } else {
            put(char(0xE0 | (c >> 12)), i);
            put(char(0x80 | ((c >> 6) & 0x3F)), i);
            put(char(0x80 | (c & 0x3F)), i);
        }
    }
    // Sentinels for the end of the text: index n maps to the byte length, and that offset maps
    // back to n. This lets a match ending at the end of the text convert both ways.
    unitToByte[size_t(n)] = int(utf8.size());
    byteToUnit.push_back(int(n));
}

// The prefix shares the whole text's bytes and maps, but utf8Length() stops at `length`. It gets a
// new id, so no Regex reuses a result cached for the whole text, which could lie past the prefix.
SearchText::SearchText(const SearchText &whole, int length)
    : _data(whole._data)
    , _length(std::clamp(length, 0, whole._length))
    , _id(nextTextId())
{
}

// When compilation fails, _re stays null and the message is kept in _error. isValid() is then
// false and every search returns null.
Regex::Regex(const QString &pattern)
    : _pattern(pattern)
{
    initialiseOnce();
    // \G anywhere (not as an escaped backslash) makes the result depend on
    // the search start.
    for (qsizetype i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] == u'\\') {
            if (pattern[i + 1] == u'G')
                _usesG = true;
            // Skips the escaped character, so an escaped backslash followed by G is not taken as
            // \G.
            ++i;
        }
    }
    OnigErrorInfo info;
    const QByteArray source = _pattern.toUtf8();
    const auto *p = reinterpret_cast<const OnigUChar *>(source.constData());
    const int rc = onig_new(&_re, p, p + source.size(), ONIG_OPTION_CAPTURE_GROUP, ONIG_ENCODING_UTF8,
                            ONIG_SYNTAX_DEFAULT, &info);
    if (rc != ONIG_NORMAL) {
        OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig_error_code_to_str(message, rc, &info);
        _error = QString::fromLatin1(reinterpret_cast<const char *>(message));
        _re = nullptr;
        return;
    }
    // The region is made only for a compiled pattern and is reused to hold the groups of every
    // search.
    _region = onig_region_new();
}

Regex::~Regex()
{
    if (_region)
        onig_region_free(_region, 1);
    if (_re)
        onig_free(_re);
}

// A cached result is reused only for the same subject and a start at or after the cached one. It
// also needs either no earlier match or a match still at or after the new start. Example: a search
// from 0 found a match at 7; a search from 4 reuses it, and a search from 8 searches again.
const std::vector<CaptureIndex> *Regex::search(const SearchText &text, int start, SearchLimits &limits)
{
    if (!_re)
        return nullptr;
    if (!_usesG && _cachedText == text.id() && _cachedFrom <= start
        && (!_cachedFound || _cachedCaptures.front().start >= start)) {
        return _cachedFound ? &_cachedCaptures : nullptr;
    }
    const auto *str = reinterpret_cast<const OnigUChar *>(text.utf8());
    const OnigUChar *end = str + text.utf8Length();
    // One match parameter block per thread, reused for every search.
    thread_local std::unique_ptr<OnigMatchParam, void (*)(OnigMatchParam *)> param(
        [] {
            OnigMatchParam *p = onig_new_match_param();
            onig_initialize_match_param(p);
            return p;
        }(),
        onig_free_match_param);
    // The retry limit comes from the caller's limits on every call, since the parameter block is
    // shared by all regexes on this thread.
    onig_set_retry_limit_in_search_of_match_param(param.get(), limits.retryLimitInSearch);
    // The subject range is the whole text and only the start moves, so lookbehinds and ^ still see
    // the text before `start`.
    const int rc = onig_search_with_param(_re, str, end, str + text.byteOffset(start), end, _region, ONIG_OPTION_NONE, param.get());
    // A failed search is not cached, so the next call searches again.
    if (rc < 0 && rc != ONIG_MISMATCH) {
        // Over the retry limit (or another run-time failure): no match, not cached.
        ++limits.limitHits;
        return nullptr;
    }
    _cachedText = text.id();
    _cachedFrom = start;
    _cachedFound = rc >= 0;
    if (!_cachedFound)
        return nullptr;
    // Byte offsets are turned back into UTF-16 indexes, and unmatched groups (negative begin)
    // become -1..-1.
    _cachedCaptures.resize(size_t(_region->num_regs));
    for (int i = 0; i < _region->num_regs; ++i) {
        const int b = _region->beg[i];
        const int e = _region->end[i];
        _cachedCaptures[size_t(i)] = b < 0 ? CaptureIndex{-1, -1} : CaptureIndex{text.unitIndex(b), text.unitIndex(e)};
    }
    return &_cachedCaptures;
}

// regexes[i] reports its matches as rule ruleIds[i]; both lists must have the same length.
Scanner::Scanner(std::vector<std::shared_ptr<Regex>> regexes, std::vector<int> ruleIds)
    : _regexes(std::move(regexes))
    , _ruleIds(std::move(ruleIds))
{
}

// The strict < keeps the earlier regex on a tie. A match exactly at `start` ends the loop early,
// since no later regex can start before it.
bool Scanner::findNext(const SearchText &text, int start, Match &match, SearchLimits &limits) const
{
    const std::vector<CaptureIndex> *best = nullptr;
    for (size_t i = 0; i < _regexes.size(); ++i) {
        const std::vector<CaptureIndex> *found = _regexes[i]->search(text, start, limits);
        if (!found)
            continue;
        const int at = found->front().start;
        if (!best || at < best->front().start) {
            best = found;
            // The rule id is updated only together with `best`, so it always belongs to the regex
            // whose captures are copied below.
            match.ruleId = _ruleIds[i];
            if (at == start)
                break;
        }
    }
    if (!best)
        return false;
    // Still intact: a regex met twice in the list searched the same text
    // from the same position, with the same result.
    match.captures.assign(best->begin(), best->end());
    return true;
}

} // namespace Highlight
