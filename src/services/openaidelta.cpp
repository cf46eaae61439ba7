/*
 * Reads one OpenAI-style chunk in a single pass over its bytes, without building a document. Any
 * input the reader can't judge with certainty makes a function return false, and readOpenAIDelta()
 * then answers nullopt. Reader moves _p towards _end. readObject() and readArray() both rest on
 * readList(), which handles separators, empty lists and the depth limit. Each member callback
 * either extracts a value (choices, then the first choice, then finish_reason and delta.content)
 * or passes it to skipValue(), which checks its syntax while skipping. The whole input must be
 * consumed.
 */
#include "services/openaidelta.h"

namespace {

// Deeper nesting than this gives up (the full parser then decides).
constexpr int maxDepth = 16;

// One pass over the bytes. Every function returns false when the fast
// reading does not apply; the caller then answers nullopt.
class Reader
{
public:
    // The reader keeps only pointers into the view, so the bytes must outlive it.
    explicit Reader(QByteArrayView json)
        : _p(json.data())
        , _end(json.data() + json.size())
    {
    }

    // The top level must be an object; after it only whitespace may follow, since _p has to reach
    // _end.
    bool readEvent(OpenAIDelta *delta)
    {
        skipSpace();
        if (!readObject(0, [&](QByteArrayView key, int depth) {
                if (key == "error")
                    return false;
                if (key == "choices") {
                    // std::exchange returns the previous flag, so a second "choices" key fails.
                    // The answer then never depends on which duplicate a full parse would keep.
                    if (std::exchange(_seenChoices, true))
                        return false;
                    return readChoices(depth, delta);
                }
                // Other members are skipped, but their syntax is still checked.
                return skipValue(depth);
            }))
            return false;
        skipSpace();
        return _p == _end;
    }

private:
    bool readChoices(int depth, OpenAIDelta *delta)
    {
        // Choices that are not an array are skipped and leave the delta empty, as the full-parse
        // path does with toArray().
        if (peek() != '[')
            return skipValue(depth);
        return readArray(depth, [&](int index, int inner) {
            // Only element 0 is read; later choices are validated and skipped.
            return index == 0 ? readChoice(inner, delta) : skipValue(inner);
        });
    }

    // An array at _p; element(index, depth) reads each element (at _p,
    // spaces skipped) and leaves _p after it.
    template<typename Element>
    bool readArray(int depth, Element &&element)
    {
        return readList(depth, '[', ']', [&](int index) { return element(index, depth + 1); });
    }

    // The comma-separated items between open and close at _p (nesting
    // depth checked); item(index) reads one and leaves _p after it.
    template<typename Item>
    bool readList(int depth, char open, char close, Item &&item)
    {
        // Depth counts from 0 at the top object: choices is read at 1, a choice at 2, delta at 3,
        // and delta's values at 4. A list opened at depth 16 or deeper is refused.
        if (depth >= maxDepth || peek() != open)
            return false;
        ++_p;
        skipSpace();
        // An empty list such as "[]" or "{}" is accepted.
        if (peek() == close) {
            ++_p;
            return true;
        }
        // After a comma another item must follow, so a trailing comma such as "[1,]" fails when
        // the item is read.
        for (int index = 0;; ++index) {
            if (!item(index))
                return false;
            skipSpace();
            if (peek() == ',') {
                ++_p;
                skipSpace();
                continue;
            }
            if (peek() != close)
                return false;
            ++_p;
            return true;
        }
    }

    bool readChoice(int depth, OpenAIDelta *delta)
    {
        if (peek() != '{')
            return skipValue(depth);
        // These flags are local to this choice, so each choice may carry each key once.
        bool seenFinish = false;
        bool seenDelta = false;
        return readObject(depth, [&](QByteArrayView key, int inner) {
            if (key == "finish_reason") {
                if (std::exchange(seenFinish, true))
                    return false;
                // A finish_reason that is not a string, such as null, is skipped and leaves
                // finished false.
                if (peek() != '"')
                    return skipValue(inner);
                QString reason;
                if (!readString(&reason))
                    return false;
                // An empty reason "" leaves finished false.
                delta->finished = !reason.isEmpty();
                return true;
            }
            if (key == "delta") {
                if (std::exchange(seenDelta, true))
                    return false;
                // A delta that is not an object is skipped, and content stays empty.
                if (peek() != '{')
                    return skipValue(inner);
                bool seenContent = false;
                return readObject(inner, [&](QByteArrayView deltaKey, int innermost) {
                    if (deltaKey != "content")
                        return skipValue(innermost);
                    // A second "content" key in the same delta fails, like the other duplicates.
                    if (std::exchange(seenContent, true))
                        return false;
                    // Content that is not a string, such as null, is skipped and leaves content
                    // "".
                    if (peek() != '"')
                        return skipValue(innermost);
                    return readString(&delta->content);
                });
            }
            return skipValue(inner);
        });
    }

    // An object at _p; member(key, depth) reads each value (at _p, spaces
    // skipped) and leaves _p after it.
    template<typename Member>
    bool readObject(int depth, Member &&member)
    {
        return readList(depth, '{', '}', [&](int) {
            QByteArrayView key;
            if (!readKey(&key))
                return false;
            skipSpace();
            if (peek() != ':')
                return false;
            ++_p;
            skipSpace();
            return member(key, depth + 1);
        });
    }

    // A key without escapes, as its bytes.
    bool readKey(QByteArrayView *key)
    {
        // Keys with escapes, control bytes or non-ASCII bytes are refused, so comparing the raw
        // bytes equals comparing the decoded keys.
        if (peek() != '"')
            return false;
        const char *start = ++_p;
        while (_p < _end && *_p != '"') {
            const auto c = static_cast<unsigned char>(*_p);
            if (c == '\\' || c < 0x20 || c >= 0x80)
                return false;
            ++_p;
        }
        // A key without a closing quote fails.
        if (_p == _end)
            return false;
        *key = QByteArrayView(start, _p - start);
        ++_p;
        return true;
    }

    // A string of ASCII text; appends its value to *out when given.
    bool readString(QString *out)
    {
        // Runs of plain bytes are appended in one step by flush(). Each escape adds one UTF-16
        // unit. Since bytes of 0x80 and above fail, reading a run as Latin-1 gives the same text
        // as UTF-8 decoding.
        if (peek() != '"')
            return false;
        ++_p;
        const char *run = _p;
        const auto flush = [&] {
            if (out && _p > run)
                out->append(QLatin1StringView(run, _p - run));
        };
        while (_p < _end) {
            const auto c = static_cast<unsigned char>(*_p);
            if (c == '"') {
                flush();
                ++_p;
                return true;
            }
            // Raw control bytes are not allowed inside JSON strings, and non-ASCII bytes are left
            // to the full parser.
            if (c < 0x20 || c >= 0x80)
                return false;
            if (c != '\\') {
                ++_p;
                continue;
            }
            flush();
            // A backslash at the very end of the input fails.
            if (++_p == _end)
                return false;
            char16_t unit = 0;
            switch (*_p) {
            case '"': unit = u'"'; break;
            case '\\': unit = u'\\'; break;
            case '/': unit = u'/'; break;
            case 'b': unit = u'\b'; break;
            case 'f': unit = u'\f'; break;
            case 'n': unit = u'\n'; break;
            case 'r': unit = u'\r'; break;
            case 't': unit = u'\t'; break;
            case 'u': {
                // The count includes the 'u' itself, so at least 5 bytes must remain for 'u' and
                // its four hex digits.
                if (_end - _p < 5)
                    return false;
                for (int i = 1; i <= 4; ++i) {
                    const char h = _p[i];
                    int digit = 0;
                    if (h >= '0' && h <= '9')
                        digit = h - '0';
                    else if (h >= 'a' && h <= 'f')
                        digit = h - 'a' + 10;
                    else if (h >= 'A' && h <= 'F')
                        digit = h - 'A' + 10;
                    else
                        return false;
                    unit = static_cast<char16_t>(unit * 16 + digit);
                }
                // Surrogates (paired or not) are left to the full parser.
                if (unit >= 0xD800 && unit <= 0xDFFF)
                    return false;
                // This moves _p onto the last hex digit; the shared ++_p below then steps past it.
                _p += 4;
                break;
            }
            // Any escape letter not listed above fails.
            default: return false;
            }
            if (out)
                out->append(QChar(unit));
            ++_p;
            // A new run of plain bytes starts right after the escape.
            run = _p;
        }
        // The input ended inside the string, so it fails.
        return false;
    }

    // The value's first byte picks the reader, and each reader checks the full syntax rather than
    // just seeking the end.
    bool skipValue(int depth)
    {
        if (_p == _end)
            return false;
        switch (*_p) {
        case '{':
            return readObject(depth, [this](QByteArrayView, int inner) { return skipValue(inner); });
        case '[': return readArray(depth, [this](int, int inner) { return skipValue(inner); });
        case '"': return readString(nullptr);
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        // Any other byte must start a number; number() fails on the end of the input or on a
        // non-digit.
        default: return number();
        }
    }

    bool literal(QByteArrayView word)
    {
        // The length check comes before the comparison, so the reader never reads past _end.
        if (_end - _p < word.size() || QByteArrayView(_p, word.size()) != word)
            return false;
        _p += word.size();
        return true;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number()
    {
        const auto digit = [this] { return _p < _end && *_p >= '0' && *_p <= '9'; };
        const auto digits = [&] {
            if (!digit())
                return false;
            while (digit())
                ++_p;
            return true;
        };
        // A leading zero is taken alone: in "01" only the '0' is read, and the '1' left behind
        // makes the enclosing list fail.
        if (peek() == '-')
            ++_p;
        if (peek() == '0')
            ++_p;
        else if (!digits())
            return false;
        if (peek() == '.') {
            ++_p;
            // A fraction needs at least one digit, so "1." fails; the same holds for an exponent
            // such as "1e".
            if (!digits())
                return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++_p;
            if (peek() == '+' || peek() == '-')
                ++_p;
            if (!digits())
                return false;
        }
        return true;
    }

    // At the end of the input this returns '\0', which matches none of the expected characters, so
    // every check fails there. A NUL byte inside the input fails the same way.
    char peek() const { return _p < _end ? *_p : '\0'; }
    void skipSpace()
    {
        // Only the four JSON whitespace characters are skipped.
        while (_p < _end && (*_p == ' ' || *_p == '\t' || *_p == '\n' || *_p == '\r'))
            ++_p;
    }

    const char *_p;
    const char *_end;
    // This flag is a member rather than a local because "choices" is looked for only at the top
    // level.
    bool _seenChoices = false;
};

} // namespace

std::optional<OpenAIDelta> readOpenAIDelta(QByteArrayView json)
{
    OpenAIDelta delta;
    Reader reader(json);
    // On failure the partly filled delta is dropped, and the caller sees only nullopt.
    if (!reader.readEvent(&delta))
        return std::nullopt;
    return delta;
}
