// The inline phase.
//
// One left-to-right pass over the text builds a flat list of items: plain
// text (mostly slices of the source), finished leaves (code spans, autolinks,
// raw HTML, line breaks, nodes from extra syntaxes), runs of emphasis
// delimiters and link brackets. At every position the extra inline syntaxes
// are asked first. Delimiter runs go on a delimiter stack and brackets on a
// bracket stack; a closing bracket that forms a link marks its opening bracket
// as "opens <a>" and itself as "closes one", then resolves the emphasis inside
// the link. At the end the remaining emphasis is resolved the same way: each
// match takes characters from the inner ends of an opener and a closer run and
// records the element there. The bottom-of-search markers per delimiter kind
// keep this linear. A last pass walks the items once and builds the tree;
// matched pairs always nest, so a stack suffices. Bare URLs and e-mail
// addresses (the GitHub extension) are found in the finished text runs.
#include "markdown/parser/inlineparser.h"

#include "markdown/parser/entities.h"

namespace Markdown {

namespace {

// The four ranges are exactly the ASCII punctuation and symbol characters: '!' to '/', ':' to '@',
// '[' to '`', and '{' to '~'.
bool isAsciiPunct(char32_t c)
{
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60)
        || (c >= 0x7B && c <= 0x7E);
}

// Above ASCII, only the Unicode space separators count; line and paragraph separators do not.
bool isUnicodeWhitespace(char32_t c)
{
    if (c == u'\t' || c == u'\n' || c == u'\f' || c == u'\r' || c == u' ')
        return true;
    return c > 0x7F && QChar::category(c) == QChar::Separator_Space;
}

// Punctuation for the flanking rules: ASCII punctuation, or any Unicode punctuation or symbol
// category above ASCII.
bool isUnicodePunct(char32_t c)
{
    if (c < 0x80)
        return isAsciiPunct(c);
    switch (QChar::category(c)) {
    case QChar::Punctuation_Connector:
    case QChar::Punctuation_Dash:
    case QChar::Punctuation_Open:
    case QChar::Punctuation_Close:
    case QChar::Punctuation_InitialQuote:
    case QChar::Punctuation_FinalQuote:
    case QChar::Punctuation_Other:
    case QChar::Symbol_Math:
    case QChar::Symbol_Currency:
    case QChar::Symbol_Modifier:
    case QChar::Symbol_Other:
        return true;
    default:
        return false;
    }
}

bool isAsciiAlpha(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
}

bool isAsciiDigit(QChar c)
{
    return c.unicode() >= u'0' && c.unicode() <= u'9';
}

bool isAsciiAlnum(QChar c)
{
    return isAsciiAlpha(c) || isAsciiDigit(c);
}

bool isHexDigit(QChar c)
{
    const char16_t u = c.unicode();
    return isAsciiDigit(c) || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
}

bool isSpaceOrTab(QChar c)
{
    return c == u' ' || c == u'\t';
}

// White space inside HTML tags and link syntax: space, tab, line ends.
bool isTagSpace(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f';
}

// A backslash escape (backslash, then ASCII punctuation) starts at `p`.
bool isEscapeAt(QStringView s, qsizetype p)
{
    return s[p] == u'\\' && p + 1 < s.size() && isAsciiPunct(s[p + 1].unicode());
}

// At the start of the text this returns a line end, so the edge counts as white space for
// flanking. A surrogate pair ending at pos is combined into one code point.
char32_t codePointBefore(QStringView s, qsizetype pos)
{
    if (pos <= 0)
        return u'\n';
    const QChar c = s[pos - 1];
    if (c.isLowSurrogate() && pos >= 2 && s[pos - 2].isHighSurrogate())
        return QChar::surrogateToUcs4(s[pos - 2], c);
    return c.unicode();
}

// Past the end of the text this returns a line end, so the edge counts as white space. A surrogate
// pair starting at pos is combined into one code point.
char32_t codePointAt(QStringView s, qsizetype pos)
{
    if (pos >= s.size())
        return u'\n';
    const QChar c = s[pos];
    if (c.isHighSurrogate() && pos + 1 < s.size() && s[pos + 1].isLowSurrogate())
        return QChar::surrogateToUcs4(c, s[pos + 1]);
    return c.unicode();
}

// A character reference starting at `pos` ('&'): appends its characters to
// `out` and returns the index past the ';', or -1.
qsizetype scanEntity(QStringView s, qsizetype pos, QString *out)
{
    // Numeric references are "&#digits;" or "&#x hexdigits;". Named ones are a letter and then
    // letters or digits, up to ';'. Example: "&#65;" appends 'A' and returns the index past the
    // ';'.
    const qsizetype n = s.size();
    qsizetype p = pos + 1;
    if (p >= n)
        return -1;
    if (s[p] == u'#') {
        ++p;
        const bool hex = p < n && (s[p] == u'x' || s[p] == u'X');
        if (hex)
            ++p;
        const qsizetype digitsStart = p;
        char32_t value = 0;
        // At most 7 decimal or 6 hex digits are read. A longer run stops the loop where no ';'
        // follows, so the reference fails. Letters get their value from their offset from 'a' plus
        // 10.
        while (p < n && (hex ? isHexDigit(s[p]) : isAsciiDigit(s[p])) && p - digitsStart < (hex ? 6 : 7)) {
            value = value * (hex ? 16 : 10) + char32_t(QChar(s[p]).digitValue() >= 0 ? QChar(s[p]).digitValue()
                                                                                   : (s[p].toLower().unicode() - u'a' + 10));
            ++p;
        }
        if (p == digitsStart || p >= n || s[p] != u';')
            return -1;
        // Zero, values beyond U+10FFFF and surrogate code points all become U+FFFD.
        if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            value = 0xFFFD;
        if (out) {
            // Values above U+FFFF are appended as a surrogate pair.
            if (QChar::requiresSurrogates(value)) {
                out->append(QChar(QChar::highSurrogate(value)));
                out->append(QChar(QChar::lowSurrogate(value)));
            } else {
                out->append(QChar(char16_t(value)));
            }
        }
        return p + 1;
    }
    if (!isAsciiAlpha(s[p]))
        return -1;
    const qsizetype nameStart = p;
    // Names are capped at 32 characters, matching decodeNamed. A longer name fails because no ';'
    // follows where the loop stops.
    while (p < n && isAsciiAlnum(s[p]) && p - nameStart < 32)
        ++p;
    if (p >= n || s[p] != u';')
        return -1;
    // The name is decoded into a local first, so nothing reaches out when it is unknown.
    QString decoded;
    if (!Entities::decodeNamed(s.mid(nameStart, p - nameStart), decoded))
        return -1;
    if (out)
        out->append(decoded);
    return p + 1;
}

// "www." or "http(s)://" domain check of the GitHub autolink extension:
// returns the length of a valid domain at `pos`, or 0.
qsizetype checkDomain(QStringView s, qsizetype pos, bool allowShort)
{
    // Counts underscores in the last two dot-separated segments; any underscore there rejects the
    // domain. Non-ASCII characters pass. Example: "a_b.example.com" is accepted and
    // "example.a_b.com" is not.
    qsizetype i = pos;
    int lastSegmentUnderscores = 0;
    int previousSegmentUnderscores = 0;
    int periods = 0;
    for (; i < s.size(); ++i) {
        const QChar c = s[i];
        if (c == u'_') {
            ++lastSegmentUnderscores;
        } else if (c == u'.') {
            previousSegmentUnderscores = lastSegmentUnderscores;
            lastSegmentUnderscores = 0;
            ++periods;
        } else if (!isAsciiAlnum(c) && c != u'-' && c.unicode() < 0x80) {
            break;
        }
    }
    if (lastSegmentUnderscores > 0 || previousSegmentUnderscores > 0)
        return 0;
    if (!allowShort && periods == 0)
        return 0;
    return i - pos;
}

// Trailing punctuation that ends an extended autolink rather than belonging
// to it.
qsizetype trimAutolinkEnd(QStringView s, qsizetype start, qsizetype end)
{
    // A '<' ends the link before any trimming.
    for (qsizetype i = start; i < end; ++i) {
        if (s[i] == u'<') {
            end = i;
            break;
        }
    }
    // Parentheses are counted once and kept up to date while trimming, so a
    // long run of ")" stays linear.
    int open = 0;
    int close = 0;
    for (qsizetype i = start; i < end; ++i) {
        if (s[i] == u'(')
            ++open;
        else if (s[i] == u')')
            ++close;
    }
    while (end > start) {
        const QChar c = s[end - 1];
        if (c == u'?' || c == u'!' || c == u'.' || c == u',' || c == u':' || c == u'*' || c == u'_' || c == u'~'
            || c == u'\'' || c == u'"') {
            --end;
        } else if (c == u';') {
            // A ';' after a run of letters or digits that starts with '&' removes the whole
            // "&name;". Any other ';' removes only itself.
            qsizetype j = end - 2;
            while (j > start && isAsciiAlnum(s[j]))
                --j;
            if (j < end - 2 && s[j] == u'&')
                end = j;
            else
                --end;
        } else if (c == u')') {
            if (close <= open)
                break;
            --close;
            --end;
        } else {
            break;
        }
    }
    return end;
}

bool isEmailLocalChar(QChar c)
{
    return isAsciiAlnum(c) || c == u'.' || c == u'-' || c == u'_' || c == u'+';
}

} // namespace

// One token of the pass. Besides its own text, leaf, run or bracket, each item records how many
// elements end before its content (closes) and which elements begin after it (lastOpen).
struct InlineParser::Item
{
    enum Type : quint8 { Text, Leaf, Delim, Bracket };
    Type type = Text;
    QChar ch;
    bool canOpen = false;
    bool canClose = false;
    // Characters of a delimiter run still unmatched. origCount keeps the run's full length for the
    // multiple-of-three rule.
    int count = 0;
    int origCount = 0;
    // Matched elements that end just before this item's content is written.
    int closes = 0;
    // Text: a slice of the source when `slice` is set, else _literals[payload].
    // Leaf: _leaves[payload]. Bracket: image when `image`, used up by a link
    // when `consumed`. Kept trivially copyable: there is one per token.
    bool slice = false;
    bool image = false;
    bool consumed = false;
    int payload = -1;
    // Elements opened after this item's text, newest first through _opens.
    int lastOpen = -1;
    // Offset and length in _s of a text slice. appendText grows srcLength to merge adjacent
    // slices.
    qsizetype srcStart = 0;
    qsizetype srcLength = 0;

    bool hasOpens() const { return lastOpen >= 0; }
};

// An element waiting for buildTree. previous links to the element opened earlier on the same item,
// or is -1.
struct InlineParser::Open
{
    std::unique_ptr<Node> node;
    int previous;
};

// An entry of the doubly linked delimiter stack. Entries stay in _delims when unlinked, so their
// indexes remain valid; item indexes _items.
struct InlineParser::Delimiter
{
    int item;
    int prev;
    int next;
};

// delimBottom is the delimiter top when the bracket opened. textStart is the source position right
// after "[" or "![". active becomes false when an enclosing link forms. bracketAfter is set when a
// later bracket opened while this one was innermost.
struct InlineParser::Bracket
{
    int item;
    int prev;
    int delimBottom;
    qsizetype textStart;
    bool image;
    bool active;
    bool bracketAfter;
};

// There is one memo per extra syntax, plus a last one for scanHtml. The ASCII stop table caches
// computeStopChar once, from the gfm flag and the syntaxes present now.
InlineParser::InlineParser(ParseContext &context) : _ctx(context), _memos(context.inlineSyntaxes.size() + 1)
{
    _hasSyntaxes = !context.inlineSyntaxes.empty();
    for (char16_t c = 0; c < 128; ++c)
        _stop[c] = computeStopChar(QChar(c));
}

InlineParser::~InlineParser() = default;

void InlineParser::addNode(std::unique_ptr<Node> node)
{
    Item item;
    item.type = Item::Leaf;
    item.payload = int(_leaves.size());
    _leaves.push_back(std::move(node));
    _items.push_back(item);
}

// Later matches on the same item enclose earlier ones, and buildTree walks the chain newest first,
// so the outer element opens first. Example: "***a***" records strong and then em, and builds em
// around strong.
void InlineParser::addOpen(Item &item, std::unique_ptr<Node> element)
{
    _opens.push_back({std::move(element), item.lastOpen});
    item.lastOpen = int(_opens.size() - 1);
}

// Extends the previous text slice when this one follows it directly in the source and no element
// starts or ends on it; otherwise it starts a new item. text must be a view into _s, since its
// offset comes from the pointer difference.
void InlineParser::appendText(QStringView text)
{
    const qsizetype start = text.data() - _s.data();
    if (!_items.empty()) {
        Item &last = _items.back();
        if (last.type == Item::Text && last.slice && last.closes == 0 && !last.hasOpens()
            && last.srcStart + last.srcLength == start) {
            last.srcLength += text.size();
            return;
        }
    }
    Item item;
    item.slice = true;
    item.srcStart = start;
    item.srcLength = text.size();
    _items.push_back(std::move(item));
}

// Holds text that is not a verbatim slice of the source: decoded references and soft line ends.
void InlineParser::appendLiteral(QString text)
{
    Item item;
    item.payload = int(_literals.size());
    _literals.append(std::move(text));
    _items.push_back(std::move(item));
}

bool InlineParser::isStopChar(QChar c) const
{
    return c.unicode() < 128 ? _stop[c.unicode()] : computeStopChar(c);
}

// These are the characters where parseTextRun must stop because a handler may start there: '~'
// only with the GitHub extensions, and any character an extra syntax may begin with.
bool InlineParser::computeStopChar(QChar c) const
{
    switch (c.unicode()) {
    case u'\n':
    case u'\\':
    case u'`':
    case u'*':
    case u'_':
    case u'[':
    case u']':
    case u'!':
    case u'<':
    case u'&':
        return true;
    case u'~':
        return _ctx.gfm;
    default:
        break;
    }
    if (_hasSyntaxes) {
        for (const auto &syntax : _ctx.inlineSyntaxes) {
            if (syntax->mayStartWith(c))
                return true;
        }
    }
    return false;
}

void InlineParser::parse(QStringView source, Node &parent, int depth)
{
    // One parser serves a whole document: the buffers keep their capacity.
    _s = source;
    _pos = 0;
    _items.clear();
    _opens.clear();
    _leaves.clear();
    _literals.clear();
    _delims.clear();
    _lastDelim = -1;
    _brackets.clear();
    _lastBracket = -1;
    // Memos and the backtick cache describe positions in the previous source, so they are reset.
    std::fill(_memos.begin(), _memos.end(), InlineScanMemo());
    _backtickRuns.fill(-1);
    _scannedBackticks = false;
    _backtickScanFrom = 0;

    const qsizetype n = _s.size();
    while (_pos < n) {
        const QChar c = _s[_pos];
        // Extra syntaxes are tried in order. The first whose match is non-empty and whose onMatch
        // accepts it wins, and parsing resumes after the match. If onMatch refuses, the next
        // syntax is tried.
        if (_hasSyntaxes) {
            bool consumed = false;
            for (size_t i = 0; i < _ctx.inlineSyntaxes.size(); ++i) {
                InlineSyntax &syntax = *_ctx.inlineSyntaxes[i];
                if (!syntax.mayStartWith(c))
                    continue;
                const InlineMatch m = syntax.matchAt(_s, _pos, _memos[i]);
                if (m.length > 0 && syntax.onMatch(*this, m)) {
                    _pos = m.start + m.length;
                    consumed = true;
                    break;
                }
            }
            if (consumed)
                continue;
        }
        switch (c.unicode()) {
        case u'\n':
            parseNewline();
            break;
        case u'\\':
            parseBackslash();
            break;
        case u'`':
            parseBackticks();
            break;
        case u'*':
        case u'_':
            parseDelimiters(c);
            break;
        case u'~':
            if (_ctx.gfm)
                parseDelimiters(c);
            else
                parseTextRun();
            break;
        case u'[':
            ++_pos;
            parseOpenBracket(false);
            break;
        case u'!':
            // A '!' starts an image only right before '['; otherwise it is plain text.
            if (_pos + 1 < n && _s[_pos + 1] == u'[') {
                _pos += 2;
                parseOpenBracket(true);
            } else {
                appendText(_s.mid(_pos, 1));
                ++_pos;
            }
            break;
        case u']':
            parseCloseBracket();
            break;
        case u'<':
            parseLessThan();
            break;
        case u'&':
            parseEntity();
            break;
        default:
            parseTextRun();
            break;
        }
    }
    // Emphasis still open is resolved over the whole stack (bottom -1) before the items become
    // nodes.
    processEmphasis(-1);
    buildTree(parent, depth);
}

// Takes the current character unconditionally, so a stop character sent here, such as '~' without
// gfm, cannot stall the main loop.
void InlineParser::parseTextRun()
{
    const qsizetype n = _s.size();
    const qsizetype start = _pos;
    ++_pos;
    while (_pos < n && !isStopChar(_s[_pos]))
        ++_pos;
    appendText(_s.mid(start, _pos - start));
}

// Trailing spaces of the preceding text decide the break: two or more make a "br", fewer a soft
// "\n". Either way they are removed, and so is the indentation of the next line. Example: "a  \nb"
// gives "a", "br", "b".
void InlineParser::parseNewline()
{
    ++_pos;
    bool hard = false;
    if (!_items.empty()) {
        Item &last = _items.back();
        // Spaces are stripped only from a text item with no element starting or ending on it.
        // After a leaf, a delimiter or such a boundary, the break is always soft.
        if (last.type == Item::Text && last.closes == 0 && !last.hasOpens()) {
            int spaces = 0;
            if (last.slice) {
                while (last.srcLength > 0 && _s[last.srcStart + last.srcLength - 1] == u' ') {
                    --last.srcLength;
                    ++spaces;
                }
            } else {
                QString &literal = _literals[last.payload];
                while (!literal.isEmpty() && literal.back() == u' ') {
                    literal.chop(1);
                    ++spaces;
                }
            }
            hard = spaces >= 2;
        }
    }
    if (hard)
        addNode(Node::element(QStringLiteral("br")));
    else
        appendLiteral(QStringLiteral("\n"));
    while (_pos < _s.size() && isSpaceOrTab(_s[_pos]))
        ++_pos;
}

// A backslash before a line end makes a hard break. Before ASCII punctuation it yields that
// character as text. Otherwise it stays a literal backslash.
void InlineParser::parseBackslash()
{
    const qsizetype n = _s.size();
    if (_pos + 1 < n && _s[_pos + 1] == u'\n') {
        _pos += 2;
        addNode(Node::element(QStringLiteral("br")));
        while (_pos < n && isSpaceOrTab(_s[_pos]))
            ++_pos;
        return;
    }
    if (_pos + 1 < n && isAsciiPunct(_s[_pos + 1].unicode())) {
        // The escaped character is a slice of the source, so it can merge with neighbouring text.
        appendText(_s.mid(_pos + 1, 1));
        _pos += 2;
        return;
    }
    appendText(_s.mid(_pos, 1));
    ++_pos;
}

// _backtickRuns[len] holds the start of the last run of each length up to 80 that scans have seen.
// Once a scan from _backtickScanFrom has reached the end, a search from a later position fails at
// once when the last run of that length starts before it. This keeps many unmatched openers
// linear.
qsizetype InlineParser::findBacktickCloser(qsizetype from, qsizetype runLength)
{
    if (runLength <= 80 && _scannedBackticks && _backtickScanFrom <= from && _backtickRuns[runLength] < from)
        return -1;
    const qsizetype n = _s.size();
    qsizetype i = from;
    while (i < n) {
        if (_s[i] != u'`') {
            ++i;
            continue;
        }
        const qsizetype start = i;
        while (i < n && _s[i] == u'`')
            ++i;
        const qsizetype len = i - start;
        // Keep the last run of each length: a partial scan must not hide a
        // later run found by an earlier full scan.
        if (len <= 80)
            _backtickRuns[len] = std::max(_backtickRuns[len], start);
        if (len == runLength)
            return start;
    }
    // Only a scan that reaches the end records its start, and the recorded start only moves
    // earlier.
    if (!_scannedBackticks || from < _backtickScanFrom)
        _backtickScanFrom = from;
    _scannedBackticks = true;
    return -1;
}

void InlineParser::parseBackticks()
{
    const qsizetype n = _s.size();
    const qsizetype start = _pos;
    while (_pos < n && _s[_pos] == u'`')
        ++_pos;
    const qsizetype len = _pos - start;
    const qsizetype closer = findBacktickCloser(_pos, len);
    // Without a closer of equal length, the opening run is literal text.
    if (closer < 0) {
        appendText(_s.mid(start, len));
        return;
    }
    QString content = _s.mid(_pos, closer - _pos).toString();
    // Line ends inside a code span become spaces.
    content.replace(u'\n', u' ');
    // One space is stripped from each end only when both ends have one and the content is not all
    // spaces. Example: "`` `a` ``" gives "`a`".
    if (content.size() >= 2 && content.front() == u' ' && content.back() == u' ') {
        bool allSpace = true;
        for (QChar c : std::as_const(content)) {
            if (c != u' ') {
                allSpace = false;
                break;
            }
        }
        if (!allSpace)
            content = content.mid(1, content.size() - 2);
    }
    auto code = Node::element(QStringLiteral("code"));
    code->appendChild(Node::text(content));
    addNode(std::move(code));
    _pos = closer + len;
}

void InlineParser::parseDelimiters(QChar c)
{
    const qsizetype n = _s.size();
    const qsizetype start = _pos;
    while (_pos < n && _s[_pos] == c)
        ++_pos;
    const int count = int(_pos - start);
    // Runs of three or more tildes never strike through.
    if (c == u'~' && count > 2) {
        appendText(_s.mid(start, count));
        return;
    }
    // A run is left-flanking when it is not followed by white space and either is not followed by
    // punctuation or is preceded by white space or punctuation; right-flanking is the mirror
    // image. Text edges count as white space. Example: in "a*b" the '*' is both.
    const char32_t before = codePointBefore(_s, start);
    const char32_t after = codePointAt(_s, _pos);
    const bool afterSpace = isUnicodeWhitespace(after);
    const bool afterPunct = isUnicodePunct(after);
    const bool beforeSpace = isUnicodeWhitespace(before);
    const bool beforePunct = isUnicodePunct(before);
    const bool left = !afterSpace && (!afterPunct || beforeSpace || beforePunct);
    const bool right = !beforeSpace && (!beforePunct || afterSpace || afterPunct);
    bool canOpen = left;
    bool canClose = right;
    // An underscore flanked on both sides opens only if preceded by punctuation and closes only if
    // followed by punctuation, so "snake_case_name" stays plain text.
    if (c == u'_') {
        canOpen = left && (!right || beforePunct);
        canClose = right && (!left || afterPunct);
    }
    if (!canOpen && !canClose) {
        appendText(_s.mid(start, count));
        return;
    }
    Item item;
    item.type = Item::Delim;
    item.ch = c;
    item.count = count;
    item.origCount = count;
    item.canOpen = canOpen;
    item.canClose = canClose;
    _items.push_back(std::move(item));
    // The new delimiter is linked onto the end of the list; _lastDelim is the top.
    _delims.push_back({int(_items.size() - 1), _lastDelim, -1});
    const int d = int(_delims.size() - 1);
    if (_lastDelim >= 0)
        _delims[_lastDelim].next = d;
    _lastDelim = d;
}

// Unlinks d from its neighbours and leaves the entry in place. Removing the top moves _lastDelim
// down.
void InlineParser::removeDelimiter(int d)
{
    Delimiter &del = _delims[d];
    if (del.prev >= 0)
        _delims[del.prev].next = del.next;
    if (del.next >= 0)
        _delims[del.next].prev = del.prev;
    else
        _lastDelim = del.prev;
}

void InlineParser::processEmphasis(int stackBottom)
{
    // Lowest opener worth looking at, per closer kind: a failed search
    // need not be repeated below the point where it failed.
    int openersBottom[3][6];
    // Indexed by character ('*', '_', '~') and by the closer's canOpen and origCount modulo 3,
    // since the multiple-of-three rule depends on both.
    for (auto &row : openersBottom) {
        for (int &v : row)
            v = stackBottom;
    }
    auto kindOf = [](QChar c) { return c == u'*' ? 0 : c == u'_' ? 1 : 2; };

    // Starts from the lowest delimiter above stackBottom, then moves up through next.
    int closer = _lastDelim;
    while (closer >= 0 && _delims[closer].prev != stackBottom)
        closer = _delims[closer].prev;
    if (closer == stackBottom)
        return;

    while (closer >= 0) {
        Item &closerItem = _items[_delims[closer].item];
        if (!closerItem.canClose) {
            closer = _delims[closer].next;
            continue;
        }
        const QChar ch = closerItem.ch;
        // Openers at or below the bottom stored for this kind and key are not searched again.
        const int key = (closerItem.canOpen ? 3 : 0) + closerItem.origCount % 3;
        int &bottom = openersBottom[kindOf(ch)][key];
        int opener = _delims[closer].prev;
        bool found = false;
        // Searches down for the nearest opener of the same character. Strike-through needs runs of
        // equal length. For '*' and '_', a pair is rejected when either side can both open and
        // close and the lengths sum to a multiple of 3, unless both are multiples of 3. Example:
        // in "*foo**bar*" the "**" cannot close the first '*', since 1+2=3.
        while (opener >= 0 && opener != stackBottom && opener != bottom) {
            const Item &o = _items[_delims[opener].item];
            if (o.ch == ch && o.canOpen) {
                if (ch == u'~') {
                    if (o.count == closerItem.count) {
                        found = true;
                        break;
                    }
                } else {
                    const bool oddMatch = (closerItem.canOpen || o.canClose) && closerItem.origCount % 3 != 0
                        && (o.origCount + closerItem.origCount) % 3 == 0;
                    if (!oddMatch) {
                        found = true;
                        break;
                    }
                }
            }
            opener = _delims[opener].prev;
        }
        const int oldCloser = closer;
        // With no opener found, later closers of the same key need not look below this one. A
        // closer that cannot open is dropped from the stack.
        if (!found) {
            const int next = _delims[closer].next;
            bottom = _delims[oldCloser].prev;
            if (!closerItem.canOpen)
                removeDelimiter(oldCloser);
            closer = next;
            continue;
        }
        Item &openerItem = _items[_delims[opener].item];
        int use = 0;
        QString tag;
        if (ch == u'~') {
            use = closerItem.count;
            tag = QStringLiteral("del");
        } else {
            // Two characters make strong when both runs have at least two left; otherwise one
            // character makes em. Strike-through takes the whole closer run, which equals the
            // opener run.
            use = (closerItem.count >= 2 && openerItem.count >= 2) ? 2 : 1;
            tag = use == 2 ? QStringLiteral("strong") : QStringLiteral("em");
        }
        // Leftover characters stay outside the element as text: the opener writes its remainder
        // before its opens, and the closer writes its remainder after its closes.
        openerItem.count -= use;
        closerItem.count -= use;
        addOpen(openerItem, Node::element(tag));
        closerItem.closes += 1;
        // Delimiters between the pair can no longer match anything.
        int between = _delims[opener].next;
        while (between >= 0 && between != closer) {
            const int next = _delims[between].next;
            removeDelimiter(between);
            between = next;
        }
        if (openerItem.count == 0)
            removeDelimiter(opener);
        // A closer with characters left stays current and is tried again.
        if (closerItem.count == 0) {
            const int next = _delims[closer].next;
            removeDelimiter(closer);
            closer = next;
        }
    }
    // Unmatched delimiters above stackBottom are discarded, so no later pass pairs them. Their
    // characters remain as text.
    while (_lastDelim >= 0 && _lastDelim != stackBottom)
        removeDelimiter(_lastDelim);
}

// Records the bracket with the current delimiter top and the source position after the bracket,
// where the link text starts.
void InlineParser::parseOpenBracket(bool image)
{
    Item item;
    item.type = Item::Bracket;
    item.image = image;
    _items.push_back(std::move(item));
    if (_lastBracket >= 0)
        _brackets[_lastBracket].bracketAfter = true;
    _brackets.push_back({int(_items.size() - 1), _lastBracket, _lastDelim, _pos, image, true, false});
    _lastBracket = int(_brackets.size() - 1);
}

// Parses "(destination title)" after a ']'. White space with at most one line end may surround the
// parts, and a title counts only when white space separates it from the destination. Example: "(/u
// "t")" gives /u and t, with end past the ')'.
bool InlineParser::tryInlineLink(qsizetype pos, QString *dest, QString *title, qsizetype *end)
{
    const qsizetype n = _s.size();
    if (pos >= n || _s[pos] != u'(')
        return false;
    qsizetype p = skipLinkSpace(_s, pos + 1);
    const qsizetype afterDest = scanLinkDestination(_s, p, dest);
    if (afterDest < 0)
        return false;
    p = afterDest;
    const qsizetype beforeTitle = p;
    p = skipLinkSpace(_s, p);
    title->clear();
    if (p != beforeTitle) {
        const qsizetype afterTitle = scanLinkTitle(_s, p, title);
        if (afterTitle >= 0)
            p = skipLinkSpace(_s, afterTitle);
    }
    // A title that fails to scan is not skipped, so the ')' must follow directly.
    if (p >= n || _s[p] != u')')
        return false;
    *end = p + 1;
    return true;
}

void InlineParser::parseCloseBracket()
{
    const qsizetype closePos = _pos;
    ++_pos;
    // A ']' with no open bracket is text.
    if (_lastBracket < 0) {
        appendText(_s.mid(closePos, 1));
        return;
    }
    Bracket &opener = _brackets[_lastBracket];
    // An inactive opener lies inside a link. It is popped, and both brackets stay literal.
    if (!opener.active) {
        appendText(_s.mid(closePos, 1));
        _lastBracket = opener.prev;
        return;
    }
    QString dest;
    QString title;
    bool matched = false;
    qsizetype end = 0;
    if (tryInlineLink(_pos, &dest, &title, &end)) {
        matched = true;
        _pos = end;
    }

    const QStringView inner = _s.mid(opener.textStart, closePos - opener.textStart);
    // With gfm, a non-image "[^label]" that is not an inline link becomes a footnote reference
    // when its normalized label is in footnoteNumbers. An entry still at 0 takes the next number,
    // so footnotes are numbered in the order of their first reference.
    if (!matched && _ctx.gfm && !opener.image && inner.size() > 1 && inner[0] == u'^') {
        const QString label = normalizeLabel(inner.mid(1));
        auto it = _ctx.footnoteNumbers.find(label);
        if (it != _ctx.footnoteNumbers.end()) {
            if (it.value() == 0) {
                _ctx.footnoteOrder.append(label);
                it.value() = int(_ctx.footnoteOrder.size());
            }
            const QString number = QString::number(it.value());
            // The label's own items are dropped: the reference shows its number.
            for (size_t i = size_t(opener.item); i < _items.size(); ++i) {
                _items[i] = Item();
            }
            // Reset items are empty text, which buildTree writes as nothing. Delimiters pushed
            // since the '[' are unlinked, and the bracket is popped.
            while (_lastDelim >= 0 && _lastDelim != opener.delimBottom)
                removeDelimiter(_lastDelim);
            _lastBracket = opener.prev;
            auto sup = Node::element(QStringLiteral("sup"));
            sup->setAttribute(QStringLiteral("class"), QStringLiteral("footnote-ref"));
            auto *a = sup->appendChild(Node::element(QStringLiteral("a")));
            a->setAttribute(QStringLiteral("href"), u"#fn-"_qs + number);
            // Repeated references get their own ids: "fnref-1", "fnref-1-2", …
            const int repeat = ++_ctx.footnoteReferenceCounts[label];
            a->setAttribute(QStringLiteral("id"), repeat == 1 ? u"fnref-"_qs + number
                                                              : u"fnref-%1-%2"_qs.arg(number).arg(repeat));
            a->appendChild(Node::text(number));
            addNode(std::move(sup));
            return;
        }
    }

    if (!matched) {
        // Reference link: full [text][label], collapsed [text][] or
        // shortcut [text].
        const qsizetype labelEnd = scanLinkLabel(_s, _pos);
        QStringView label;
        // A following label longer than "[]" is a full reference. "[]" or no label uses the
        // bracket's own text, but only when no later bracket opened inside it. Labels over 999
        // characters are ignored.
        if (labelEnd > _pos + 2) {
            label = _s.mid(_pos + 1, labelEnd - _pos - 2);
        } else if (!opener.bracketAfter) {
            label = inner;
        }
        if (!label.isNull() && label.size() <= 999) {
            const auto it = _ctx.references.constFind(normalizeLabel(label));
            if (it != _ctx.references.cend()) {
                dest = it->destination;
                title = it->title;
                matched = true;
                // A collapsed "[]" is consumed as well; a shortcut leaves _pos after the ']'.
                if (labelEnd >= 0)
                    _pos = labelEnd;
            }
        }
    }

    // With no link, the opener is popped, and its unconsumed item is written back as "[" or "![".
    if (!matched) {
        _lastBracket = opener.prev;
        appendText(_s.mid(closePos, 1));
        return;
    }

    // The opener's item starts the element, and a new empty item closes it, so the link text is
    // exactly the items between them.
    Item &openItem = _items[opener.item];
    openItem.consumed = true;
    std::unique_ptr<Node> element;
    if (opener.image) {
        element = Node::element(QStringLiteral("img"));
        element->setAttribute(QStringLiteral("src"), normalizeUri(dest));
        // alt is filled in by buildTree from the image description when the element closes.
        element->setAttribute(QStringLiteral("alt"), QString());
    } else {
        element = Node::element(QStringLiteral("a"));
        element->setAttribute(QStringLiteral("href"), normalizeUri(dest));
    }
    if (!title.isEmpty())
        element->setAttribute(QStringLiteral("title"), title);
    addOpen(openItem, std::move(element));
    Item closeItem;
    closeItem.closes = 1;
    _items.push_back(std::move(closeItem));

    const bool image = opener.image;
    const int bottom = opener.delimBottom;
    _lastBracket = opener.prev;
    // Emphasis inside the link text is resolved now, only among delimiters pushed after the
    // bracket.
    processEmphasis(bottom);
    if (!image) {
        // Links may not contain links: earlier '[' can no longer open one.
        for (int b = _lastBracket; b >= 0; b = _brackets[b].prev) {
            // Image openers stay active, since an image description may contain a link.
            if (!_brackets[b].image)
                _brackets[b].active = false;
        }
    }
}

void InlineParser::parseLessThan()
{
    const qsizetype n = _s.size();
    const qsizetype start = _pos;
    // URI autolink: <scheme:…>
    qsizetype p = start + 1;
    if (p < n && isAsciiAlpha(_s[p])) {
        qsizetype q = p + 1;
        while (q < n && (isAsciiAlnum(_s[q]) || _s[q] == u'+' || _s[q] == u'.' || _s[q] == u'-'))
            ++q;
        const qsizetype schemeLength = q - p;
        if (q < n && _s[q] == u':' && schemeLength >= 2 && schemeLength <= 32) {
            ++q;
            while (q < n && _s[q] != u'>' && _s[q] != u'<' && _s[q].unicode() > 0x20)
                ++q;
            if (q < n && _s[q] == u'>') {
                const QString uri = _s.mid(p, q - p).toString();
                auto a = Node::element(QStringLiteral("a"));
                a->setAttribute(QStringLiteral("href"), normalizeUri(uri));
                a->appendChild(Node::text(uri));
                addNode(std::move(a));
                _pos = q + 1;
                return;
            }
        }
    }
    // E-mail autolink: <local@domain>
    {
        // The local part is letters, digits or the listed marks. It is followed by '@' and
        // dot-separated domain labels.
        qsizetype q = p;
        static const QString localExtra = QStringLiteral(".!#$%&'*+/=?^_`{|}~-");
        while (q < n && (isAsciiAlnum(_s[q]) || localExtra.contains(_s[q])))
            ++q;
        if (q > p && q < n && _s[q] == u'@') {
            ++q;
            bool ok = true;
            while (ok) {
                const qsizetype labelStart = q;
                while (q < n && (isAsciiAlnum(_s[q]) || _s[q] == u'-') && q - labelStart < 63)
                    ++q;
                // Each label holds 1 to 63 letters, digits or '-', and may neither start nor end
                // with '-'.
                if (q == labelStart || _s[labelStart] == u'-' || _s[q - 1] == u'-') {
                    ok = false;
                    break;
                }
                if (q < n && _s[q] == u'.') {
                    ++q;
                    continue;
                }
                break;
            }
            if (ok && q < n && _s[q] == u'>') {
                const QString address = _s.mid(p, q - p).toString();
                auto a = Node::element(QStringLiteral("a"));
                a->setAttribute(QStringLiteral("href"), normalizeUri(u"mailto:"_qs + address));
                a->appendChild(Node::text(address));
                addNode(std::move(a));
                _pos = q + 1;
                return;
            }
        }
    }
    // Otherwise the '<' may start an HTML tag, comment, processing instruction, declaration or
    // CDATA section. The last memo belongs to scanHtml.
    const qsizetype end = scanHtml(_s, start, &_memos.back());
    if (end > 0) {
        addNode(Node::rawHtml(_s.mid(start, end - start).toString()));
        _pos = end;
        return;
    }
    // A '<' that starts nothing is text.
    appendText(_s.mid(start, 1));
    ++_pos;
}

void InlineParser::parseEntity()
{
    // A valid reference becomes a literal item, so its decoded characters are never read as
    // markup.
    QString decoded;
    const qsizetype end = scanEntity(_s, _pos, &decoded);
    if (end < 0) {
        appendText(_s.mid(_pos, 1));
        ++_pos;
        return;
    }
    appendLiteral(decoded);
    _pos = end;
}

// ---- link syntax pieces ---------------------------------------------------

qsizetype InlineParser::scanLinkLabel(QStringView s, qsizetype pos)
{
    const qsizetype n = s.size();
    if (pos >= n || s[pos] != u'[')
        return -1;
    // Blank labels are the callers' concern: no definition has one.
    qsizetype p = pos + 1;
    // Returns the index past ']'. An unescaped '[' inside, or more than 999 characters, makes it
    // fail.
    while (p < n) {
        const QChar c = s[p];
        if (isEscapeAt(s, p))
            p += 2;
        else if (c == u'[')
            return -1;
        else if (c == u']')
            return p + 1;
        else
            ++p;
        if (p - pos - 1 > 999)
            return -1;
    }
    return -1;
}

qsizetype InlineParser::scanLinkDestination(QStringView s, qsizetype pos, QString *destination)
{
    const qsizetype n = s.size();
    // The pointy form runs to '>' and has no line end or unescaped '<'. It may be empty.
    if (pos < n && s[pos] == u'<') {
        qsizetype p = pos + 1;
        while (p < n) {
            const QChar c = s[p];
            if (isEscapeAt(s, p)) {
                p += 2;
                continue;
            }
            if (c == u'>') {
                *destination = unescape(s.mid(pos + 1, p - pos - 1));
                return p + 1;
            }
            if (c == u'<' || c == u'\n' || c == u'\r')
                return -1;
            ++p;
        }
        return -1;
    }
    // The bare form stops at a space, a control character or an unmatched ')'. Parentheses may
    // nest 32 deep and must balance.
    qsizetype p = pos;
    int parens = 0;
    while (p < n) {
        const QChar c = s[p];
        if (isEscapeAt(s, p)) {
            p += 2;
            continue;
        }
        if (c == u'(') {
            ++parens;
            if (parens > 32)
                return -1;
        } else if (c == u')') {
            if (parens == 0)
                break;
            --parens;
        } else if (c.unicode() <= 0x20 || c.unicode() == 0x7F) {
            break;
        }
        ++p;
    }
    if (parens != 0)
        return -1;
    // An empty bare destination is allowed only right before ')', as in "[a]()".
    if (p == pos && (p >= n || s[p] != u')'))
        return -1;
    *destination = unescape(s.mid(pos, p - pos));
    return p;
}

// A title is in double quotes, single quotes or parentheses. A parenthesised title may not contain
// an unescaped '('.
qsizetype InlineParser::scanLinkTitle(QStringView s, qsizetype pos, QString *title)
{
    const qsizetype n = s.size();
    if (pos >= n)
        return -1;
    QChar close;
    if (s[pos] == u'"')
        close = u'"';
    else if (s[pos] == u'\'')
        close = u'\'';
    else if (s[pos] == u'(')
        close = u')';
    else
        return -1;
    qsizetype p = pos + 1;
    while (p < n) {
        const QChar c = s[p];
        if (isEscapeAt(s, p)) {
            p += 2;
            continue;
        }
        if (c == close) {
            *title = unescape(s.mid(pos + 1, p - pos - 1));
            return p + 1;
        }
        if (close == u')' && c == u'(')
            return -1;
        // A blank line ends the paragraph, so it cannot be inside a title.
        if (c == u'\n') {
            qsizetype q = p + 1;
            while (q < n && isSpaceOrTab(s[q]))
                ++q;
            if (q >= n || s[q] == u'\n')
                return -1;
        }
        ++p;
    }
    return -1;
}

// Skips spaces and tabs with at most one line end among them.
qsizetype InlineParser::skipLinkSpace(QStringView s, qsizetype pos)
{
    const qsizetype n = s.size();
    while (pos < n && isSpaceOrTab(s[pos]))
        ++pos;
    if (pos < n && s[pos] == u'\n') {
        ++pos;
        while (pos < n && isSpaceOrTab(s[pos]))
            ++pos;
    }
    return pos;
}

// Trims the label and collapses each run of white space to one space, so "Foo Bar" and " foo\n
// BAR " give the same key.
QString InlineParser::normalizeLabel(QStringView label)
{
    QString collapsed;
    collapsed.reserve(label.size());
    bool pendingSpace = false;
    for (QChar c : label) {
        if (isTagSpace(c)) {
            pendingSpace = !collapsed.isEmpty();
            continue;
        }
        if (pendingSpace) {
            collapsed.append(u' ');
            pendingSpace = false;
        }
        collapsed.append(c);
    }
    // Full case folding: upper-casing first turns ß and ẞ into "SS".
    return collapsed.toLower().toUpper().toCaseFolded();
}

// Resolves backslash escapes and character references. A '&' that starts no valid reference stays
// as it is. Text with neither '\\' nor '&' is returned unchanged.
QString InlineParser::unescape(QStringView s)
{
    if (!s.contains(u'\\') && !s.contains(u'&'))
        return s.toString();
    QString out;
    out.reserve(s.size());
    const qsizetype n = s.size();
    for (qsizetype i = 0; i < n;) {
        const QChar c = s[i];
        if (isEscapeAt(s, i)) {
            out.append(s[i + 1]);
            i += 2;
        } else if (c == u'&') {
            const qsizetype end = scanEntity(s, i, &out);
            if (end < 0) {
                out.append(c);
                ++i;
            } else {
                i = end;
            }
        } else {
            out.append(c);
            ++i;
        }
    }
    return out;
}

// Percent-encodes for an href. ASCII letters, digits, the listed marks and an existing "%XX" stay
// as they are. Other ASCII becomes "%XX", and other characters become their UTF-8 bytes. Example:
// a space becomes "%20" and 'é' becomes "%C3%A9".
QString InlineParser::normalizeUri(QStringView uri)
{
    static const char hex[] = "0123456789ABCDEF";
    QString out;
    out.reserve(uri.size());
    const qsizetype n = uri.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = uri[i];
        const char16_t u = c.unicode();
        if (u < 0x80) {
            if (isAsciiAlnum(c) || QStringView(u";/?:@&=+$,-_.!~*'()#").contains(c)) {
                out.append(c);
            } else if (u == u'%' && i + 2 < n && isHexDigit(uri[i + 1]) && isHexDigit(uri[i + 2])) {
                out.append(c);
            } else {
                out.append(u'%');
                out.append(QLatin1Char(hex[u >> 4]));
                out.append(QLatin1Char(hex[u & 0xF]));
            }
            continue;
        }
        char32_t cp = u;
        if (c.isHighSurrogate() && i + 1 < n && uri[i + 1].isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(c, uri[i + 1]);
            ++i;
        } else if (c.isSurrogate()) {
            cp = 0xFFFD;
        }
        unsigned char bytes[4];
        int count = 0;
        if (cp < 0x800) {
            bytes[0] = 0xC0 | (cp >> 6);
            bytes[1] = 0x80 | (cp & 0x3F);
            count = 2;
        } else if (cp < 0x10000) {
            bytes[0] = 0xE0 | (cp >> 12);
            bytes[1] = 0x80 | ((cp >> 6) & 0x3F);
            bytes[2] = 0x80 | (cp & 0x3F);
            count = 3;
        } else {
            bytes[0] = 0xF0 | (cp >> 18);
            bytes[1] = 0x80 | ((cp >> 12) & 0x3F);
            bytes[2] = 0x80 | ((cp >> 6) & 0x3F);
            bytes[3] = 0x80 | (cp & 0x3F);
            count = 4;
        }
        for (int k = 0; k < count; ++k) {
            out.append(u'%');
            out.append(QLatin1Char(hex[bytes[k] >> 4]));
            out.append(QLatin1Char(hex[bytes[k] & 0xF]));
        }
    }
    return out;
}

// Returns the index past the construct that starts at '<', or -1. An open tag is a name, then
// attributes each preceded by white space with an optional "=value", quoted or unquoted, ending in
// '>' or "/>". Searches for closing quotes and terminators go through m.nextOf, with a separate
// slot number (0 to 5) per terminator.
qsizetype InlineParser::scanHtml(QStringView s, qsizetype pos, InlineScanMemo *memo)
{
    InlineScanMemo local;
    InlineScanMemo &m = memo ? *memo : local;
    const qsizetype n = s.size();
    qsizetype p = pos + 1;
    if (p >= n)
        return -1;
    const QChar c = s[p];
    if (isAsciiAlpha(c)) {
        ++p;
        while (p < n && (isAsciiAlnum(s[p]) || s[p] == u'-'))
            ++p;
        for (;;) {
            qsizetype q = p;
            while (q < n && isTagSpace(s[q]))
                ++q;
            if (q >= n)
                return -1;
            if (s[q] == u'>')
                return q + 1;
            if (s[q] == u'/')
                return q + 1 < n && s[q + 1] == u'>' ? q + 2 : -1;
            // An attribute must be separated from what precedes it by white space.
            if (q == p)
                return -1;
            const QChar a = s[q];
            if (!(isAsciiAlpha(a) || a == u'_' || a == u':'))
                return -1;
            ++q;
            while (q < n && (isAsciiAlnum(s[q]) || s[q] == u'_' || s[q] == u'.' || s[q] == u':' || s[q] == u'-'))
                ++q;
            p = q;
            qsizetype r = q;
            while (r < n && isTagSpace(s[r]))
                ++r;
            if (r < n && s[r] == u'=') {
                ++r;
                while (r < n && isTagSpace(s[r]))
                    ++r;
                if (r >= n)
                    return -1;
                if (s[r] == u'"' || s[r] == u'\'') {
                    const qsizetype close = m.nextOf(s, s.mid(r, 1), r + 1, s[r] == u'"' ? 0 : 1);
                    if (close < 0)
                        return -1;
                    p = close + 1;
                } else {
                    const qsizetype valueStart = r;
                    while (r < n && s[r].unicode() > 0x20 && !QStringView(u"\"'=<>`").contains(s[r]))
                        ++r;
                    if (r == valueStart)
                        return -1;
                    p = r;
                }
            }
        }
    }
    if (c == u'/') {
        ++p;
        if (p >= n || !isAsciiAlpha(s[p]))
            return -1;
        while (p < n && (isAsciiAlnum(s[p]) || s[p] == u'-'))
            ++p;
        while (p < n && isTagSpace(s[p]))
            ++p;
        return p < n && s[p] == u'>' ? p + 1 : -1;
    }
    if (c == u'?') {
        const qsizetype close = m.nextOf(s, u"?>", p + 1, 2);
        return close < 0 ? -1 : close + 2;
    }
    if (c != u'!')
        return -1;
    const QStringView rest = s.mid(p + 1);
    // "<!-->" and "<!--->" end at once. Any other comment runs to the first "-->".
    if (rest.startsWith(u"--")) {
        if (rest.mid(2).startsWith(u">"))
            return p + 4;
        if (rest.mid(2).startsWith(u"->"))
            return p + 5;
        const qsizetype close = m.nextOf(s, u"-->", p + 3, 3);
        return close < 0 ? -1 : close + 3;
    }
    if (rest.startsWith(u"[CDATA[")) {
        const qsizetype close = m.nextOf(s, u"]]>", p + 8, 4);
        return close < 0 ? -1 : close + 3;
    }
    // A declaration is '!' and a letter, running to the next '>'.
    if (!rest.isEmpty() && isAsciiAlpha(rest[0])) {
        const qsizetype close = m.nextOf(s, u">", p + 1, 5);
        return close < 0 ? -1 : close + 1;
    }
    return -1;
}

// ---- building the tree ----------------------------------------------------

namespace {

// Plain text of an image description: text as it stands, nested images by
// their own description.
void appendPlainText(const Node &node, QString &out)
{
    if (node.isText()) {
        out += node.text();
        return;
    }
    if (node.tag() == u"img") {
        out += node.attribute(u"alt");
        return;
    }
    for (const auto &child : node.children())
        appendPlainText(*child, out);
}

} // namespace

void InlineParser::appendAutolinkedText(const QString &text, Node &parent)
{
    const QStringView s(text);
    const qsizetype n = s.size();
    qsizetype plainStart = 0;
    auto emitPlain = [&](qsizetype end) {
        if (end > plainStart)
            parent.appendChild(Node::text(s.mid(plainStart, end - plainStart).toString()));
    };
    auto emitLink = [&](qsizetype start, qsizetype end, const QString &href) {
        emitPlain(start);
        auto a = Node::element(QStringLiteral("a"));
        a->setAttribute(QStringLiteral("href"), normalizeUri(href));
        a->appendChild(Node::text(s.mid(start, end - start).toString()));
        parent.appendChild(std::move(a));
        plainStart = end;
    };
    auto boundaryBefore = [&](qsizetype i) {
        if (i == 0)
            return true;
        const QChar b = s[i - 1];
        return isUnicodeWhitespace(b.unicode()) || b == u'*' || b == u'_' || b == u'~' || b == u'(';
    };
    qsizetype i = 0;
    while (i < n) {
        const QChar c = s[i];
        if ((c == u'w' || c == u'h') && i >= plainStart && boundaryBefore(i)) {
            qsizetype domainStart = -1;
            bool www = false;
            if (s.mid(i).startsWith(u"www.")) {
                domainStart = i + 4;
                www = true;
            } else if (s.mid(i).startsWith(u"http://")) {
                domainStart = i + 7;
            } else if (s.mid(i).startsWith(u"https://")) {
                domainStart = i + 8;
            }
            if (domainStart >= 0) {
                const qsizetype domain = checkDomain(s, domainStart, !www);
                if (domain > 0) {
                    qsizetype end = domainStart + domain;
                    while (end < n && !isUnicodeWhitespace(s[end].unicode()))
                        ++end;
                    end = trimAutolinkEnd(s, i, end);
                    if (end > domainStart) {
                        const QString linkText = s.mid(i, end - i).toString();
                        emitLink(i, end, www ? u"http://"_qs + linkText : linkText);
                        i = end;
                        continue;
                    }
                }
            }
        }
        if (c == u'@' && i > plainStart) {
            qsizetype start = i;
            while (start > plainStart && isEmailLocalChar(s[start - 1]))
                --start;
            qsizetype end = i + 1;
            int periods = 0;
            while (end < n && (isAsciiAlnum(s[end]) || s[end] == u'-' || s[end] == u'_' || s[end] == u'.')) {
                if (s[end] == u'.') {
                    if (end + 1 >= n || !(isAsciiAlnum(s[end + 1]) || s[end + 1] == u'-' || s[end + 1] == u'_'))
                        break;
                    ++periods;
                }
                ++end;
            }
            const bool validEnd = end > i + 1 && s[end - 1] != u'-' && s[end - 1] != u'_';
            if (start < i && periods > 0 && validEnd) {
                QString href;
                // A preceding "mailto:" or "xmpp:" joins the link and stays the href's scheme. An
                // xmpp link may add "/resource" made of letters, digits, '@' and '.', without a
                // final '.'. Otherwise "mailto:" is prepended.
                if (start - 7 >= plainStart && s.mid(start - 7, 7) == u"mailto:") {
                    start -= 7;
                    href = s.mid(start, end - start).toString();
                } else if (start - 5 >= plainStart && s.mid(start - 5, 5) == u"xmpp:") {
                    start -= 5;
                    if (end < n && s[end] == u'/') {
                        qsizetype r = end + 1;
                        while (r < n && (isAsciiAlnum(s[r]) || s[r] == u'@' || s[r] == u'.'))
                            ++r;
                        if (r > end + 1)
                            end = (s[r - 1] == u'.') ? r - 1 : r;
                    }
                    href = s.mid(start, end - start).toString();
                } else {
                    href = u"mailto:"_qs + s.mid(start, end - start).toString();
                }
                emitLink(start, end, href);
                i = end;
                continue;
            }
        }
        ++i;
    }
    emitPlain(n);
}

// Writes buffered text to parent. It goes through the autolinker when gfm is on, it is not inside
// a link, and it contains '@', ':' or '.'. Otherwise it is merged into a preceding text child or
// added as a new one.
void InlineParser::flushText(QString &buffer, Node &parent, bool inLink)
{
    if (buffer.isEmpty())
        return;
    bool mayLink = false;
    if (_ctx.gfm && !inLink) {
        for (QChar c : std::as_const(buffer)) {
            if (c == u'@' || c == u':' || c == u'.') {
                mayLink = true;
                break;
            }
        }
    }
    if (mayLink) {
        appendAutolinkedText(buffer, parent);
    } else if (!parent.children().empty() && parent.children().back()->kind() == Node::Kind::Text) {
        Node &last = *parent.children().back();
        last.appendText(buffer);
    } else {
        parent.appendChild(Node::text(buffer));
    }
    buffer.clear();
}

// Walks the items once. Each item first closes its closes elements, then adds its content (text to
// the buffer, leaves as children), then opens its chain, and the last element opened becomes the
// current parent. Text is buffered between element boundaries, and linkDepth counts open "a" and
// "img" elements so that no autolinks form inside them.
void InlineParser::buildTree(Node &root, int depth)
{
    std::vector<Node *> stack; // nullptr: an element dropped past the nesting cap
    int linkDepth = 0;
    QString buffer;
    // Dropped elements only ever sit above the real ones (they appear once
    // the cap is reached), so the innermost real element is stack[real - 1].
    size_t real = 0;
    auto current = [&]() -> Node & { return real > 0 ? *stack[real - 1] : root; };
    for (Item &item : _items) {
        for (int k = 0; k < item.closes && !stack.empty(); ++k) {
            flushText(buffer, current(), linkDepth > 0);
            Node *closing = stack.back();
            stack.pop_back();
            if (!closing)
                continue;
            --real;
            const QString tag = closing->tag();
            // When an image closes, its collected children become the alt text and are removed.
            if (tag == u"img") {
                QString alt;
                for (const auto &child : closing->children())
                    appendPlainText(*child, alt);
                closing->setAttribute(QStringLiteral("alt"), alt);
                closing->children().clear();
            }
            if (tag == u"a" || tag == u"img")
                --linkDepth;
        }
        switch (item.type) {
        case Item::Text:
            if (item.slice)
                buffer.append(_s.mid(item.srcStart, item.srcLength));
            else if (item.payload >= 0)
                buffer.append(_literals[item.payload]);
            break;
        case Item::Delim:
            // Unmatched delimiter characters are written back as text.
            if (item.count > 0)
                buffer.append(QString(item.count, item.ch));
            break;
        case Item::Bracket:
            // An unconsumed bracket is written as the characters it came from.
            if (!item.consumed)
                buffer.append(item.image ? u"![" : u"[");
            break;
        case Item::Leaf:
            flushText(buffer, current(), linkDepth > 0);
            if (_leaves[item.payload])
                current().appendChild(std::move(_leaves[item.payload]));
            break;
        }
        // The chain runs newest first, which opens the outermost element first.
        for (int o = item.lastOpen; o >= 0; o = _opens[size_t(o)].previous) {
            flushText(buffer, current(), linkDepth > 0);
            std::unique_ptr<Node> &element = _opens[size_t(o)].node;
            const QString tag = element->tag();
            if (tag == u"a" || tag == u"img")
                ++linkDepth;
            // From MaxNesting levels on (depth counts those above root), no element is created. A
            // null entry keeps the closes balanced, and the content goes to the innermost real
            // element.
            if (depth + int(stack.size()) < MaxNesting) {
                stack.push_back(current().appendChild(std::move(element)));
                ++real;
            } else {
                stack.push_back(nullptr);
            }
        }
    }
    flushText(buffer, current(), linkDepth > 0);
}

} // namespace Markdown
