// The block phase, and the hand-over to the inline phase.
//
// Phase 1 (blocks) reads the text line by line. The open blocks form a chain
// from the document down to the innermost open block. For each line:
//   1. walk the chain and let each open container claim its marker ("> " of a
//      quote, the indentation of a list item, a fence's indentation…); stop at
//      the first that does not match;
//   2. from there, try to start new blocks (quote, heading, fence, HTML, setext
//      underline, table delimiter row, thematic break, list item, indented
//      code, footnote definition) as long as each new one is a container;
//   3. what is left of the line goes to the innermost block: a lazy paragraph
//      continuation, the content of a leaf, or a new paragraph. Blocks that did
//      not match are closed first.
// Closing a paragraph takes link reference definitions off its front; closing
// a list decides whether it is tight. Tab stops are honoured by tracking the
// column separately from the offset.
// Phase 2 (inlines) runs once every block is closed (all link references are
// known then): each paragraph, heading and table cell goes through the
// InlineParser, and the blocks become elements.
#include "markdown/parser/document.h"

#include "markdown/parser/inlineparser.h"
#include "markdown/parser/parsecontext.h"

namespace Markdown {

namespace {

enum class BlockType : quint8 {
    Document,
    BlockQuote,
    List,
    Item,
    FootnoteDef,
    Paragraph,
    Heading,
    ThematicBreak,
    CodeBlock,
    HtmlBlock,
    Table,
};

enum class Align : quint8 { None, Left, Center, Right };

// One node of the block tree. Each block owns its children through unique_ptr and keeps a raw
// pointer back to its parent. The struct carries the fields of every block kind, and a block uses
// only those that belong to its type.
struct Block
{
    explicit Block(BlockType t) : type(t) { }

    BlockType type;
    // Cleared by finalize. incorporateLine descends only through last children that are still
    // open, so a closed block never takes another line.
    bool open = true;
    Block *parent = nullptr;
    std::vector<std::unique_ptr<Block>> children;
    // Line numbers count from 0, in step with _lineNumber. endLine is settled by finalize, and
    // list tightness and the node line ranges are read from it.
    int startLine = 0;
    int endLine = 0;
    // One more than the parent's depth. tryBlockStarts compares it with InlineParser::MaxNesting
    // to stop opening ever deeper quotes, items and footnote definitions.
    int depth = 0;
    // Raw text gathered by addLine, each line followed by '\n'. A heading holds its final text and
    // a table holds nothing here.
    QString content;
    // Lists and items.
    bool ordered = false;
    QChar bulletChar;
    QChar delimiter;
    int start = 1;
    // For an item, the indentation of its marker (the _indent seen in tryListItem). Together with
    // padding it gives the column every continuation line must reach.
    int markerOffset = 0;
    // Marker width plus the spaces taken after it, or marker width + 1 when those spaces are 0 or
    // 5 or more. Example: "1.  foo" gives 2 + 2 = 4.
    int padding = 0;
    // Computed when the list is finalized. Loose lists wrap their item paragraphs in <p>, tight
    // ones do not.
    bool tight = true;
    // Code blocks.
    bool fenced = false;
    QChar fenceChar;
    int fenceLength = 0;
    // Indentation of the opening fence. Up to this many leading spaces are stripped from each
    // content line.
    int fenceOffset = 0;
    QString info;
    // Last line holding non-blank code, or the closing fence line. An indented block takes its
    // endLine from it, so trailing blank lines fall outside its range.
    int lastContentLine = -1;
    // HTML blocks, headings.
    int htmlType = 0;
    int level = 0;
    // Tables.
    QStringList header;
    QList<Align> aligns;
    // Body rows, each padded or cut to the header's cell count by addLine.
    std::vector<QStringList> rows;
    // Footnote definitions.
    QString label;

    Block *lastChild() const { return children.empty() ? nullptr : children.back().get(); }
};

bool isSpaceOrTab(QChar c)
{
    return c == u' ' || c == u'\t';
}

// An empty view counts as blank. Besides space and tab, line breaks, form feed and vertical tab
// count as white space.
bool isBlankLine(QStringView s)
{
    for (QChar c : s) {
        if (c != u' ' && c != u'\t' && c != u'\n' && c != u'\r' && c != u'\f' && c != u'\v')
            return false;
    }
    return true;
}

// The leaves that go on taking lines. Headings and thematic breaks are done on their first line,
// so further text never joins them.
bool acceptsLines(BlockType t)
{
    return t == BlockType::Paragraph || t == BlockType::CodeBlock || t == BlockType::HtmlBlock
        || t == BlockType::Table;
}

// addChild closes the tip until this holds. Example: a list item while a paragraph is the tip
// first gets a List, which a paragraph cannot hold, so the paragraph is closed. Leaf types hold
// nothing.
bool canContain(BlockType parent, BlockType child)
{
    switch (parent) {
    case BlockType::Document:
    case BlockType::BlockQuote:
    case BlockType::Item:
    case BlockType::FootnoteDef:
        return child != BlockType::Item;
    case BlockType::List:
        return child == BlockType::Item;
    default:
        return false;
    }
}

// Paragraph text: its first line never starts with white space (the block
// phase skips it), only the end needs trimming.
QStringView trimmedEnd(QStringView s)
{
    qsizetype b = s.size();
    while (b > 0 && (isSpaceOrTab(s[b - 1]) || s[b - 1] == u'\n'))
        --b;
    return s.left(b);
}

// Only spaces, tabs and '\n' are stripped, at both ends; other white space stays.
QStringView trimmed(QStringView s)
{
    qsizetype a = 0;
    qsizetype b = s.size();
    while (a < b && (isSpaceOrTab(s[a]) || s[a] == u'\n'))
        ++a;
    while (b > a && (isSpaceOrTab(s[b - 1]) || s[b - 1] == u'\n'))
        --b;
    return s.mid(a, b - a);
}

bool startsWithCaseInsensitive(QStringView s, QStringView prefix)
{
    return s.size() >= prefix.size() && s.left(prefix.size()).compare(prefix, Qt::CaseInsensitive) == 0;
}

// Tag names that open a kind 6 HTML block, compared case-insensitively against the ASCII name
// after '<' or '</'.
const QStringView kBlockTags[] = {
    u"address", u"article", u"aside", u"base", u"basefont", u"blockquote", u"body", u"caption", u"center",
    u"col", u"colgroup", u"dd", u"details", u"dialog", u"dir", u"div", u"dl", u"dt", u"fieldset",
    u"figcaption", u"figure", u"footer", u"form", u"frame", u"frameset", u"h1", u"h2", u"h3", u"h4", u"h5",
    u"h6", u"head", u"header", u"hr", u"html", u"iframe", u"legend", u"li", u"link", u"main", u"menu",
    u"menuitem", u"nav", u"noframes", u"ol", u"optgroup", u"option", u"p", u"param", u"search", u"section",
    u"summary", u"table", u"tbody", u"td", u"tfoot", u"th", u"thead", u"title", u"tr", u"track", u"ul",
};

// The kind (1–7) of HTML block that `s` (starting at '<') opens, or 0.
int htmlBlockStart(QStringView s, bool canInterruptParagraph)
{
    // The tests run in order and the first match wins. Kind 1 (script, pre, style, textarea) is
    // tried before the tag list, and kind 4 needs an ASCII letter after "<!". So "<![CDATA[" has
    // '[' there and reaches kind 5.
    if (s.size() < 2 || s[0] != u'<')
        return 0;
    // A tag name ends at the end of the text, at a space or tab, at '>', or, when allowSlash is
    // set, at "/>".
    auto tagEndsAt = [&](qsizetype i, bool allowSlash) {
        return i >= s.size() || isSpaceOrTab(s[i]) || s[i] == u'>'
            || (allowSlash && s[i] == u'/' && i + 1 < s.size() && s[i + 1] == u'>');
    };
    for (QStringView tag : {QStringView(u"script"), QStringView(u"pre"), QStringView(u"style"),
                            QStringView(u"textarea")}) {
        if (startsWithCaseInsensitive(s.mid(1), tag) && tagEndsAt(1 + tag.size(), false))
            return 1;
    }
    if (s.startsWith(u"<!--"))
        return 2;
    if (s.startsWith(u"<?"))
        return 3;
    if (s.size() >= 3 && s[1] == u'!' && ((s[2] >= u'a' && s[2] <= u'z') || (s[2] >= u'A' && s[2] <= u'Z')))
        return 4;
    if (s.startsWith(u"<![CDATA["))
        return 5;
    // A closing tag's '/' is skipped. The name is taken as ASCII letters and digits only.
    const qsizetype nameStart = s[1] == u'/' ? 2 : 1;
    qsizetype nameEnd = nameStart;
    while (nameEnd < s.size() && (s[nameEnd].isLetterOrNumber() && s[nameEnd].unicode() < 0x80))
        ++nameEnd;
    if (nameEnd > nameStart && tagEndsAt(nameEnd, true)) {
        const QStringView name = s.mid(nameStart, nameEnd - nameStart);
        for (QStringView tag : kBlockTags) {
            if (name.compare(tag, Qt::CaseInsensitive) == 0)
                return 6;
        }
    }
    // Kind 7 cannot interrupt a paragraph. It needs one complete opening or closing tag, as found
    // by InlineParser::scanHtml, with only white space after it on the line.
    if (!canInterruptParagraph) {
        const qsizetype end = InlineParser::scanHtml(s, 0);
        if (end > 0 && (s[1] == u'/' || s[1].isLetter()) && isBlankLine(s.mid(end))) {
            // An opening script, pre, style or textarea tag that reached this point does not start
            // kind 7. For example "<pre/>" failed the kind 1 test, which allows no slash, and is
            // refused here.
            if (s[1] != u'/') {
                for (QStringView tag : {QStringView(u"script"), QStringView(u"pre"), QStringView(u"style"),
                                        QStringView(u"textarea")}) {
                    if (startsWithCaseInsensitive(s.mid(1), tag) && tagEndsAt(1 + tag.size(), true))
                        return 0;
                }
            }
            return 7;
        }
    }
    return 0;
}

// Called with the rest of each line of the block, including its first line. Kinds 6 and 7 end at a
// blank line in continueBlock instead, so they give false here.
bool htmlBlockEnds(int type, QStringView s)
{
    switch (type) {
    case 1:
        for (QStringView tag : {QStringView(u"</script>"), QStringView(u"</pre>"), QStringView(u"</style>"),
                                QStringView(u"</textarea>")}) {
            if (s.contains(tag, Qt::CaseInsensitive))
                return true;
        }
        return false;
    case 2:
        return s.contains(u"-->");
    case 3:
        return s.contains(u"?>");
    case 4:
        return s.contains(u'>');
    case 5:
        return s.contains(u"]]>");
    default:
        return false;
    }
}

// Cells of a table row: outer pipes dropped, split at unescaped pipes, each
// cell trimmed and "\|" turned into "|".
QStringList splitTableRow(QStringView line)
{
    // Example: "| a | b\|c |" loses its outer pipes, splits at the unescaped pipe only, and gives
    // the cells "a" and "b|c". A trailing pipe stays when it is escaped.
    QStringView s = trimmed(line);
    QStringList cells;
    if (s.startsWith(u'|'))
        s = s.mid(1);
    if (s.endsWith(u'|') && !(s.size() >= 2 && s[s.size() - 2] == u'\\'))
        s.chop(1);
    qsizetype cellStart = 0;
    // Running i up to size() emits the final cell at the end of the text, so an empty row still
    // yields one empty cell.
    for (qsizetype i = 0; i <= s.size(); ++i) {
        if (i == s.size() || (s[i] == u'|' && (i == 0 || s[i - 1] != u'\\'))) {
            QString cell = trimmed(s.mid(cellStart, i - cellStart)).toString();
            cell.replace(u"\\|"_qs, u"|"_qs);
            cells.append(cell);
            cellStart = i + 1;
        }
    }
    return cells;
}

// A line without any '|' is never a delimiter row, so "---" under a paragraph is left to the
// setext test. Each cell needs at least one dash and only dashes, between optional colons.
// Example: ":-:|--:" gives Center, Right.
bool parseDelimiterRow(QStringView line, QList<Align> *aligns)
{
    if (!line.contains(u'|'))
        return false;
    const QStringList cells = splitTableRow(line);
    aligns->clear();
    for (const QString &cell : cells) {
        const QStringView c(cell);
        if (c.isEmpty())
            return false;
        const bool left = c.startsWith(u':');
        const bool right = c.endsWith(u':');
        const QStringView dashes = c.mid(left ? 1 : 0, c.size() - (left ? 1 : 0) - (right ? 1 : 0));
        if (dashes.isEmpty())
            return false;
        for (QChar d : dashes) {
            if (d != u'-')
                return false;
        }
        aligns->append(left && right ? Align::Center : left ? Align::Left : right ? Align::Right : Align::None);
    }
    return !aligns->isEmpty();
}

// Phase 1 runs in parse, which must come before toNodes. It owns the block tree and shares the
// ParseContext with its InlineParser: reference definitions, footnote numbers and footnote order
// pass between the two phases through it.
class BlockParser
{
public:
    explicit BlockParser(ParseContext &ctx)
        : _ctx(ctx), _inlines(ctx), _doc(std::make_unique<Block>(BlockType::Document))
    {
        // All three pointers start at the document, so closeUnmatchedBlocks has nothing to close
        // before the first line.
        _tip = _doc.get();
        _oldTip = _tip;
        _lastMatchedContainer = _tip;
    }

    // After the last line, each finalize moves _tip to the parent. The loop closes every open
    // block up to the document, whose null parent ends it.
    void parse(const std::vector<QStringView> &lines)
    {
        for (QStringView line : lines)
            incorporateLine(line);
        while (_tip)
            finalize(_tip, _lineNumber);
    }

    Node::List toNodes();

private:
    // ---- line state ----
    QChar peek(qsizetype i) const { return i < _line.size() ? _line[i] : QChar(); }

    // Sets _nextNonspace and its column, _blank, and _indent, which counts columns from the
    // current column. _indented is set when that indent reaches 4.
    void findNextNonspace()
    {
        // Nested containers ask again and again from points inside the same
        // run of white space: the answer stands (columns count from the line
        // start), which keeps deep indentation linear.
        if (_scanLine == _lineNumber && _offset >= _scanFrom && _offset <= _nextNonspace) {
            _indent = int(_nextNonspaceColumn - _column);
            _indented = _indent >= 4;
            return;
        }
        _scanLine = _lineNumber;
        _scanFrom = _offset;
        qsizetype i = _offset;
        qsizetype cols = _column;
        // A tab moves to the next multiple of 4. Example: from column 1 a tab reaches column 4, so
        // the indent counts 3 columns for one character.
        while (i < _line.size()) {
            const QChar c = _line[i];
            if (c == u' ') {
                ++i;
                ++cols;
            } else if (c == u'\t') {
                ++i;
                cols += 4 - (cols % 4);
            } else {
                break;
            }
        }
        // True when only spaces and tabs remain, including when nothing remains.
        _blank = i >= _line.size();
        _nextNonspace = i;
        _nextNonspaceColumn = cols;
        _indent = int(_nextNonspaceColumn - _column);
        _indented = _indent >= 4;
    }

    // Jumps to the first non-space character. Any partly consumed tab has then been passed
    // completely.
    void advanceNextNonspace()
    {
        _offset = _nextNonspace;
        _column = _nextNonspaceColumn;
        _partiallyConsumedTab = false;
    }

    // With columns set, count is in columns and a tab may be only partly used. Example: at column
    // 2 a tab is worth 2 columns, so advancing 1 sets _partiallyConsumedTab and leaves _offset on
    // the tab. A second step of 1 reaches column 4 and passes it. Without columns, count is in
    // characters and each tab is one.
    void advanceOffset(qsizetype count, bool columns)
    {
        while (count > 0 && _offset < _line.size()) {
            const QChar c = _line[_offset];
            if (c == u'\t') {
                const qsizetype charsToTab = 4 - (_column % 4);
                if (columns) {
                    _partiallyConsumedTab = charsToTab > count;
                    const qsizetype charsToAdvance = std::min(count, charsToTab);
                    _column += charsToAdvance;
                    _offset += _partiallyConsumedTab ? 0 : 1;
                    count -= charsToAdvance;
                } else {
                    _partiallyConsumedTab = false;
                    _column += charsToTab;
                    _offset += 1;
                    count -= 1;
                }
            } else {
                _partiallyConsumedTab = false;
                _offset += 1;
                _column += 1;
                count -= 1;
            }
        }
    }

    // The rest of the line from the current offset, with a partly consumed
    // tab turned into the spaces it still stands for.
    QString restOfLine() const
    {
        QString out;
        qsizetype offset = _offset;
        // Example: a tab partly consumed at column 3 still stands for 4 - 3 = 1 space, which leads
        // the text.
        if (_partiallyConsumedTab) {
            ++offset;
            const qsizetype charsToTab = 4 - (_column % 4);
            out.fill(u' ', charsToTab);
        }
        out.append(_line.mid(std::min(offset, _line.size())));
        return out;
    }

    // Appends what remains of the line to the tip. Table cells are padded or cut to the header's
    // cell count. Only non-blank lines move a code block's lastContentLine.
    void addLine()
    {
        Block *t = _tip;
        if (t->type == BlockType::Table) {
            QStringList cells = splitTableRow(restOfLine());
            while (cells.size() < t->header.size())
                cells.append(QString());
            while (cells.size() > t->header.size())
                cells.removeLast();
            t->rows.push_back(cells);
            return;
        }
        if (_partiallyConsumedTab) {
            t->content += restOfLine();
        } else {
            t->content += _line.mid(std::min(_offset, _line.size()));
        }
        t->content += u'\n';
        if (t->type == BlockType::CodeBlock && !_blank)
            t->lastContentLine = _lineNumber;
    }

    // Open blocks that cannot hold the new type are closed with the previous line as their end.
    // The new block becomes the tip, owned by its parent's children.
    Block *addChild(BlockType type, qsizetype /*offset*/)
    {
        while (!canContain(_tip->type, type))
            finalize(_tip, _lineNumber - 1);
        auto block = std::make_unique<Block>(type);
        block->startLine = _lineNumber;
        block->endLine = _lineNumber;
        block->parent = _tip;
        block->depth = _tip->depth + 1;
        Block *raw = block.get();
        _tip->children.push_back(std::move(block));
        _tip = raw;
        return raw;
    }

    // Closes the blocks between the tip at the start of the line and the last container that
    // matched, each ending on the previous line. It is called only when something new is added, so
    // a lazy paragraph line can be recognised first. _allClosed makes further calls on the same
    // line do nothing.
    void closeUnmatchedBlocks()
    {
        if (_allClosed)
            return;
        while (_oldTip != _lastMatchedContainer) {
            Block *parent = _oldTip->parent;
            finalize(_oldTip, _lineNumber - 1);
            _oldTip = parent;
        }
        _allClosed = true;
    }

    // ---- continuation of open blocks: 0 matched, 1 not, 2 line used up ----
    int continueBlock(Block *b)
    {
        switch (b->type) {
        case BlockType::Document:
        case BlockType::List:
            return 0;
        case BlockType::BlockQuote:
            // A quote line is up to 3 spaces of indentation, then '>', then one optional space,
            // which may be part of a tab.
            if (!_indented && peek(_nextNonspace) == u'>') {
                advanceNextNonspace();
                advanceOffset(1, false);
                if (isSpaceOrTab(peek(_offset)))
                    advanceOffset(1, true);
                return 0;
            }
            return 1;
        case BlockType::Item:
            // A blank line directly after an empty item marker ends the item. Otherwise blank
            // lines stay inside the item.
            if (_blank) {
                if (b->children.empty())
                    return 1;
                advanceNextNonspace();
                return 0;
            }
            // A non-blank line must be indented up to the item's content column. Example: "-
            // foo" has markerOffset 0 and padding 4, so the next line needs 4 columns.
            if (_indent >= b->markerOffset + b->padding) {
                advanceOffset(b->markerOffset + b->padding, true);
                return 0;
            }
            return 1;
        // A footnote definition keeps a line when it is blank or indented by at least 4 columns;
        // those 4 are consumed.
        case BlockType::FootnoteDef:
            if (_blank) {
                advanceNextNonspace();
                return 0;
            }
            if (_indent >= 4) {
                advanceOffset(4, true);
                return 0;
            }
            return 1;
        case BlockType::Heading:
        case BlockType::ThematicBreak:
            return 1;
        case BlockType::CodeBlock:
            // A closing fence uses the same character, is at least as long as the opening, is
            // indented less than 4 columns and has only white space after it. Example: a fence
            // opened with four backticks is not closed by three.
            if (b->fenced) {
                if (!_indented && peek(_nextNonspace) == b->fenceChar) {
                    qsizetype i = _nextNonspace;
                    while (i < _line.size() && _line[i] == b->fenceChar)
                        ++i;
                    if (i - _nextNonspace >= b->fenceLength && isBlankLine(_line.mid(i))) {
                        b->lastContentLine = _lineNumber;
                        finalize(b, _lineNumber);
                        return 2;
                    }
                }
                // Strips up to fenceOffset spaces of the opening fence's indentation from content
                // lines.
                for (int i = b->fenceOffset; i > 0 && isSpaceOrTab(peek(_offset)); --i)
                    advanceOffset(1, true);
                return 0;
            }
            // Indented code keeps lines indented 4 or more columns, and blank lines, which
            // finalize trims off the end.
            if (_indent >= 4) {
                advanceOffset(4, true);
                return 0;
            }
            if (_blank) {
                advanceNextNonspace();
                return 0;
            }
            return 1;
        case BlockType::HtmlBlock:
            // HTML kinds 6 and 7 stop at a blank line. Kinds 1–5 take every line until
            // htmlBlockEnds matches in incorporateLine.
            return (_blank && (b->htmlType == 6 || b->htmlType == 7)) ? 1 : 0;
        case BlockType::Paragraph:
        case BlockType::Table:
            // A non-blank line that does not match a paragraph here may still join it lazily in
            // incorporateLine.
            return _blank ? 1 : 0;
        }
        return 1;
    }

    // ---- block starts: 0 none, 1 container, 2 leaf ----
    int tryBlockStarts(Block *container)
    {
        const QChar c = peek(_nextNonspace);
        // Quotes, list items and footnote definitions are not opened past
        // InlineParser::MaxNesting. Deeper markers are left as text.
        const bool containerDepthOk = container->depth < InlineParser::MaxNesting;

        if (!_indented && c == u'>' && containerDepthOk) {
            advanceNextNonspace();
            advanceOffset(1, false);
            if (isSpaceOrTab(peek(_offset)))
                advanceOffset(1, true);
            closeUnmatchedBlocks();
            addChild(BlockType::BlockQuote, _nextNonspace);
            return 1;
        }
        if (!_indented && c == u'#') {
            qsizetype i = _nextNonspace;
            while (i < _line.size() && _line[i] == u'#')
                ++i;
            const qsizetype level = i - _nextNonspace;
            // An ATX heading is 1 to 6 '#' followed by a space, a tab or the end of the line. So
            // "#5" and "####### x" are not headings.
            if (level <= 6 && (i >= _line.size() || isSpaceOrTab(_line[i]))) {
                advanceNextNonspace();
                advanceOffset(level, false);
                closeUnmatchedBlocks();
                Block *h = addChild(BlockType::Heading, _nextNonspace);
                h->level = int(level);
                QStringView text = trimmed(_line.mid(std::min(_offset, _line.size())));
                qsizetype end = text.size();
                // A closing run of '#' goes only when a space precedes it or it is the whole text.
                // Example: "# foo ##" gives "foo", "# foo#" keeps "foo#", and "# ###" gives an
                // empty heading.
                while (end > 0 && text[end - 1] == u'#')
                    --end;
                if (end == 0)
                    text = {};
                else if (end < text.size() && isSpaceOrTab(text[end - 1]))
                    text = trimmed(text.left(end));
                h->content = text.toString();
                // Consumes the whole line so that incorporateLine adds nothing more from it.
                advanceOffset(_line.size() - _offset, false);
                return 2;
            }
        }
        if (!_indented && (c == u'`' || c == u'~')) {
            qsizetype i = _nextNonspace;
            while (i < _line.size() && _line[i] == c)
                ++i;
            const qsizetype length = i - _nextNonspace;
            const QStringView info = _line.mid(i);
            // A backtick fence needs at least 3 characters and no backtick in its info string. A
            // tilde fence may have one.
            if (length >= 3 && !(c == u'`' && info.contains(u'`'))) {
                closeUnmatchedBlocks();
                Block *code = addChild(BlockType::CodeBlock, _nextNonspace);
                code->fenced = true;
                code->fenceChar = c;
                code->fenceLength = int(length);
                code->fenceOffset = _indent;
                code->info = InlineParser::unescape(trimmed(info));
                code->lastContentLine = _lineNumber;
                advanceNextNonspace();
                advanceOffset(_line.size() - _offset, false);
                return 3;
            }
        }
        if (!_indented && c == u'<') {
            // Passed as canInterruptParagraph. Kind 7 is not tried when the line would carry on a
            // paragraph, either as the matched container or lazily.
            const bool lazyOrParagraph = container->type == BlockType::Paragraph
                || (!_allClosed && !_blank && _tip->type == BlockType::Paragraph);
            const int type = htmlBlockStart(_line.mid(_nextNonspace), lazyOrParagraph);
            if (type > 0) {
                closeUnmatchedBlocks();
                // The offset is left at the line start, so incorporateLine adds this first line to
                // the block afterwards.
                Block *html = addChild(BlockType::HtmlBlock, _offset);
                html->htmlType = type;
                return 2;
            }
        }
        // A setext underline works only under a paragraph matched on this line. References are
        // taken off first; if nothing is left, the line goes on to the later tests, where "---"
        // becomes a thematic break. Example: "Foo" then "===" gives a level 1 heading "Foo".
        if (!_indented && container->type == BlockType::Paragraph && (c == u'=' || c == u'-')) {
            qsizetype i = _nextNonspace;
            while (i < _line.size() && _line[i] == c)
                ++i;
            if (isBlankLine(_line.mid(i))) {
                closeUnmatchedBlocks();
                extractReferences(container);
                if (!container->content.isEmpty()) {
                    container->type = BlockType::Heading;
                    container->level = c == u'=' ? 1 : 2;
                    container->content = trimmed(container->content).toString();
                    container->endLine = _lineNumber;
                    advanceOffset(_line.size() - _offset, false);
                    return 2;
                }
            }
        }
        // GFM only. The paragraph must be the tip, with no open child below the matched container.
        // The header is its last line.
        if (!_indented && _ctx.gfm && container->type == BlockType::Paragraph && _tip == container) {
            QList<Align> aligns;
            if (parseDelimiterRow(_line.mid(_nextNonspace), &aligns) && tryStartTable(container, aligns))
                return 2;
        }
        // Three or more of one character, with only spaces or tabs between, so "- - -" counts. It
        // is tested after setext, so "---" under a paragraph is an underline, and before list
        // items, so "- - -" is not an item.
        if (!_indented && (c == u'*' || c == u'-' || c == u'_')) {
            int count = 0;
            bool ok = true;
            for (qsizetype i = _nextNonspace; i < _line.size(); ++i) {
                if (_line[i] == c)
                    ++count;
                else if (!isSpaceOrTab(_line[i])) {
                    ok = false;
                    break;
                }
            }
            if (ok && count >= 3) {
                closeUnmatchedBlocks();
                addChild(BlockType::ThematicBreak, _nextNonspace);
                advanceOffset(_line.size() - _offset, false);
                return 2;
            }
        }
        if ((!_indented || container->type == BlockType::List) && containerDepthOk) {
            if (tryListItem(container))
                return 1;
        }
        // Indented code never interrupts a paragraph or table, where the indented line carries on
        // as text or a row. A blank line never starts it.
        if (_indented && _tip->type != BlockType::Paragraph && _tip->type != BlockType::Table && !_blank) {
            advanceOffset(4, true);
            closeUnmatchedBlocks();
            Block *code = addChild(BlockType::CodeBlock, _offset);
            code->lastContentLine = _lineNumber;
            return 2;
        }
        // "[^label]:" with a label free of spaces, tabs and brackets. The first definition of a
        // label registers it with number 0; later ones keep an empty label and are dropped in
        // phase 2.
        if (!_indented && _ctx.gfm && c == u'[' && peek(_nextNonspace + 1) == u'^' && containerDepthOk) {
            qsizetype i = _nextNonspace + 2;
            while (i < _line.size() && _line[i] != u']' && !isSpaceOrTab(_line[i]) && _line[i] != u'[')
                ++i;
            if (i > _nextNonspace + 2 && peek(i) == u']' && peek(i + 1) == u':') {
                const QString label = InlineParser::normalizeLabel(_line.mid(_nextNonspace + 2, i - _nextNonspace - 2));
                closeUnmatchedBlocks();
                Block *def = addChild(BlockType::FootnoteDef, _nextNonspace);
                def->label = label;
                if (!_ctx.footnoteNumbers.contains(label))
                    _ctx.footnoteNumbers.insert(label, 0);
                else
                    def->label.clear(); // a repeated definition is dropped
                // Skips the marker and the white space after it, so the definition's text opens
                // the first inner block at its own column.
                advanceNextNonspace();
                advanceOffset(i + 2 - _offset, false);
                findNextNonspace();
                advanceNextNonspace();
                return 1;
            }
        }
        return 0;
    }

    // Called on the delimiter row. The header must split into exactly as many cells as the row has
    // alignments. On failure the paragraph gets its saved text back.
    bool tryStartTable(Block *para, const QList<Align> &aligns)
    {
        // The header is the paragraph's last line; reference definitions
        // before it are taken off first.
        QString saved = para->content;
        extractReferences(para);
        QStringView content = para->content;
        if (content.endsWith(u'\n'))
            content.chop(1);
        if (content.isEmpty()) {
            para->content = saved;
            return false;
        }
        const qsizetype lastBreak = content.lastIndexOf(u'\n');
        const QStringView headerLine = content.mid(lastBreak + 1);
        const QStringList header = splitTableRow(headerLine);
        if (header.size() != aligns.size()) {
            para->content = saved;
            return false;
        }
        closeUnmatchedBlocks();
        Block *table = nullptr;
        // Example: a paragraph "intro\n| a | b |" followed by "|---|---|". The paragraph keeps
        // "intro\n" and ends on the line before the header; a new table starts on the header line.
        // With no earlier line, the paragraph block itself turns into the table and keeps its
        // start line.
        if (lastBreak >= 0) {
            para->content = content.left(lastBreak + 1).toString();
            finalize(para, _lineNumber - 2);
            table = addChild(BlockType::Table, _offset);
            table->startLine = _lineNumber - 1;
        } else {
            para->type = BlockType::Table;
            para->content.clear();
            table = para;
        }
        table->header = header;
        table->aligns = aligns;
        advanceOffset(_line.size() - _offset, false);
        return true;
    }

    // A marker is '*', '+' or '-', or 1 to 9 ASCII digits followed by '.' or ')', and then a
    // space, a tab or the end of the line. An item interrupting a paragraph must have content, and
    // if ordered must start at "1".
    bool tryListItem(Block *container)
    {
        if (_indent >= 4)
            return false;
        const qsizetype markerStart = _nextNonspace;
        const QChar c = peek(markerStart);
        bool ordered = false;
        int start = 1;
        QChar bullet;
        QChar delimiter;
        qsizetype markerEnd = markerStart;
        if (c == u'*' || c == u'+' || c == u'-') {
            bullet = c;
            markerEnd = markerStart + 1;
        } else if (c.isDigit() && c.unicode() < 0x80) {
            qsizetype i = markerStart;
            // The scan stops after 10 digits, so digits > 9 detects an overlong number.
            while (i < _line.size() && _line[i].unicode() >= u'0' && _line[i].unicode() <= u'9' && i - markerStart < 10)
                ++i;
            const qsizetype digits = i - markerStart;
            if (digits > 9 || i >= _line.size() || (_line[i] != u'.' && _line[i] != u')'))
                return false;
            if (container->type == BlockType::Paragraph && _line.mid(markerStart, digits) != u"1")
                return false;
            ordered = true;
            start = _line.mid(markerStart, digits).toInt();
            delimiter = _line[i];
            markerEnd = i + 1;
        } else {
            return false;
        }
        const QChar after = peek(markerEnd);
        if (!(markerEnd >= _line.size() || isSpaceOrTab(after)))
            return false;
        if (container->type == BlockType::Paragraph && isBlankLine(_line.mid(markerEnd)))
            return false;

        advanceNextNonspace();
        advanceOffset(markerEnd - markerStart, true);
        const qsizetype spacesStartCol = _column;
        const qsizetype spacesStartOffset = _offset;
        // Takes the spaces after the marker, up to 5 columns. 1 to 4 set the content column. With
        // 5 or more, or none, only one space is taken and padding is marker width + 1. Example: "-
        // code" gets padding 2 and leaves 4 columns, which make indented code inside the item.
        do {
            advanceOffset(1, true);
        } while (_column - spacesStartCol < 5 && isSpaceOrTab(peek(_offset)));
        const bool blankItem = _offset >= _line.size() && !isSpaceOrTab(peek(_offset));
        const qsizetype spacesAfterMarker = _column - spacesStartCol;
        const int markerWidth = int(markerEnd - markerStart);
        int padding = 0;
        if (spacesAfterMarker >= 5 || spacesAfterMarker < 1 || blankItem) {
            padding = markerWidth + 1;
            _column = spacesStartCol;
            _offset = spacesStartOffset;
            _partiallyConsumedTab = false;
            if (isSpaceOrTab(peek(_offset)))
                advanceOffset(1, true);
        } else {
            padding = markerWidth + int(spacesAfterMarker);
        }

        closeUnmatchedBlocks();
        // A new item joins the open list only with the same kind and the same bullet or delimiter.
        // Example: "- a" then "+ b" gives two lists.
        const bool sameList = _tip->type == BlockType::List && _tip->ordered == ordered
            && (ordered ? _tip->delimiter == delimiter : _tip->bulletChar == bullet);
        if (!sameList) {
            Block *list = addChild(BlockType::List, markerStart);
            list->ordered = ordered;
            list->bulletChar = bullet;
            list->delimiter = delimiter;
            list->start = start;
        }
        Block *item = addChild(BlockType::Item, markerStart);
        // _indent still holds the marker's indentation, measured before the marker was consumed.
        item->markerOffset = _indent;
        item->padding = padding;
        return true;
    }

    // Line numbers start at 0 because _lineNumber starts at -1. The three steps are continuation,
    // new block starts, then the text.
    void incorporateLine(QStringView line)
    {
        ++_lineNumber;
        _line = line;
        _offset = 0;
        _column = 0;
        _blank = false;
        _partiallyConsumedTab = false;
        _oldTip = _tip;

        Block *container = _doc.get();
        // Descends through the last open child at each level. A non-matching block makes its
        // parent the last matched container, and a closing fence ends the work for the line.
        for (;;) {
            Block *last = container->lastChild();
            if (!last || !last->open)
                break;
            container = last;
            findNextNonspace();
            const int r = continueBlock(container);
            if (r == 1) {
                container = container->parent;
                break;
            }
            if (r == 2)
                return;
        }
        // When every open block matched, there is nothing to close on this line.
        _allClosed = container == _oldTip;
        _lastMatchedContainer = container;

        // Inside a matched code or HTML block no new block is tried. Paragraphs and tables can
        // still be interrupted.
        bool matchedLeaf = container->type != BlockType::Paragraph && container->type != BlockType::Table
            && acceptsLines(container->type);
        bool lineUsed = false;
        while (!matchedLeaf) {
            findNextNonspace();
            const QChar c = peek(_nextNonspace);
            // A line that is not indented and begins with none of these characters cannot start a
            // block, so it goes straight on as text. '|' and ':' can begin a table delimiter row.
            if (!_indented && !QStringView(u"#`~*+-_=<>0123456789[|:").contains(c)) {
                advanceNextNonspace();
                break;
            }
            const int r = tryBlockStarts(container);
            if (r == 0) {
                advanceNextNonspace();
                break;
            }
            // A new block becomes the container for further starts on the same line. Example: "> -
            // foo" opens a quote, then an item inside it.
            container = _tip;
            if (r == 3) {
                lineUsed = true;
                break;
            }
            if (r == 2)
                matchedLeaf = true;
        }
        if (lineUsed)
            return;

        // Lazy continuation. Unmatched blocks stay open and the line joins the paragraph tip.
        // Example: "> foo" then "bar" puts "bar" in the quoted paragraph.
        if (!_allClosed && !_blank && _tip->type == BlockType::Paragraph) {
            addLine();
            return;
        }
        closeUnmatchedBlocks();
        const BlockType t = container->type;
        if (acceptsLines(t)) {
            // A table line with nothing left after the container markers adds no row.
            if (t == BlockType::Table && _offset >= _line.size())
                return;
            addLine();
            // The end test also runs on the opening line, so "<!-- x -->" forms a one-line block.
            if (t == BlockType::HtmlBlock && container->htmlType >= 1 && container->htmlType <= 5
                && htmlBlockEnds(container->htmlType, _line.mid(std::min(_offset, _line.size())))) {
                finalize(container, _lineNumber);
            }
        } else if (_offset < _line.size() && !_blank && t != BlockType::Heading && t != BlockType::ThematicBreak) {
            addChild(BlockType::Paragraph, _offset);
            advanceNextNonspace();
            addLine();
        }
    }

    // Sets _tip to b's parent, so repeated calls on the tip walk up the open chain.
    void finalize(Block *b, int line)
    {
        Block *parent = b->parent;
        b->open = false;
        b->endLine = std::max(b->startLine, line);
        switch (b->type) {
        case BlockType::Paragraph:
            // A paragraph made only of reference definitions is removed. removeBlock frees b, so
            // nothing reads b after it; parent was saved first.
            extractReferences(b);
            if (isBlankLine(b->content))
                removeBlock(b);
            break;
        case BlockType::CodeBlock:
            // Example: "a\n\n  \n" loses both blank lines and becomes "a\n".
            if (!b->fenced) {
                // Trailing blank lines are not part of an indented block.
                qsizetype end = b->content.size();
                while (end > 0) {
                    const qsizetype prevBreak = b->content.lastIndexOf(u'\n', end - 2 < 0 ? 0 : end - 2);
                    const QStringView lastLine = QStringView(b->content).mid(prevBreak + 1, end - prevBreak - 1);
                    if (!isBlankLine(lastLine))
                        break;
                    end = prevBreak + 1;
                    if (prevBreak < 0)
                        break;
                }
                b->content.truncate(end);
                if (!b->content.isEmpty() && !b->content.endsWith(u'\n'))
                    b->content += u'\n';
                b->endLine = std::max(b->startLine, b->lastContentLine);
            }
            break;
        case BlockType::Item:
            // An item ends where its last child ends, so trailing blank lines do not count as part
            // of it.
            b->endLine = b->children.empty() ? b->startLine : b->lastChild()->endLine;
            break;
        case BlockType::List: {
            bool tight = true;
            for (size_t i = 0; i < b->children.size() && tight; ++i) {
                const Block *item = b->children[i].get();
                const bool hasNext = i + 1 < b->children.size();
                if (hasNext && item->endLine + 1 < b->children[i + 1]->startLine)
                    tight = false;
                for (size_t j = 0; j + 1 < item->children.size() && tight; ++j) {
                    if (item->children[j]->endLine + 1 < item->children[j + 1]->startLine)
                        tight = false;
                }
            }
            b->tight = tight;
            if (!b->children.empty())
                b->endLine = b->lastChild()->endLine;
            break;
        }
        default:
            break;
        }
        _tip = parent;
    }

    // Erasing the unique_ptr destroys the block; any pointer to it is then dangling.
    void removeBlock(Block *b)
    {
        Block *parent = b->parent;
        if (!parent)
            return;
        auto &siblings = parent->children;
        for (auto it = siblings.begin(); it != siblings.end(); ++it) {
            if (it->get() == b) {
                siblings.erase(it);
                break;
            }
        }
    }

    // Takes link reference definitions off the front of a paragraph.
    void extractReferences(Block *para)
    {
        // Parsing stops at the first failed definition. startLine moves past the lines used, so
        // the paragraph's range starts at its text. Every definition found in one call is recorded
        // with the start line as it was at the call.
        QString &c = para->content;
        qsizetype pos = 0;
        int linesUsed = 0;
        _referenceLine = para->startLine;
        while (pos < c.size() && c[pos] == u'[') {
            const qsizetype end = parseReference(c, pos);
            if (end < 0)
                break;
            for (qsizetype i = pos; i < end; ++i) {
                if (c[i] == u'\n')
                    ++linesUsed;
            }
            pos = end;
        }
        if (pos > 0) {
            c.remove(0, pos);
            para->startLine += linesUsed;
        }
    }

    // Returns the offset just past the definition's line end, or -1. Label, destination and title
    // are scanned with InlineParser's scanners.
    qsizetype parseReference(QStringView s, qsizetype pos)
    {
        const qsizetype n = s.size();
        const qsizetype labelEnd = InlineParser::scanLinkLabel(s, pos);
        if (labelEnd < 0 || labelEnd >= n || s[labelEnd] != u':')
            return -1;
        // labelEnd sits on the ':' after the closing ']', so the brackets are left out of the
        // label.
        const QStringView label = s.mid(pos + 1, labelEnd - pos - 2);
        if (isBlankLine(label))
            return -1;
        qsizetype p = InlineParser::skipLinkSpace(s, labelEnd + 1);
        QString dest;
        const qsizetype destEnd = InlineParser::scanLinkDestination(s, p, &dest);
        // The destination must use at least one character.
        if (destEnd < 0 || (destEnd == p))
            return -1;
        const qsizetype beforeTitle = destEnd;
        p = InlineParser::skipLinkSpace(s, destEnd);
        QString title;
        qsizetype end = -1;
        // A title needs white space before it. A title followed by other text on its line is
        // dropped, and the definition must then end right after the destination.
        if (p != beforeTitle) {
            const qsizetype titleEnd = InlineParser::scanLinkTitle(s, p, &title);
            if (titleEnd >= 0) {
                qsizetype q = titleEnd;
                while (q < n && isSpaceOrTab(s[q]))
                    ++q;
                if (q >= n || s[q] == u'\n')
                    end = q < n ? q + 1 : q;
                else
                    title.clear();
            }
        }
        if (end < 0) {
            qsizetype q = beforeTitle;
            while (q < n && isSpaceOrTab(s[q]))
                ++q;
            if (q < n && s[q] != u'\n')
                return -1;
            end = q < n ? q + 1 : q;
        }
        const QString key = InlineParser::normalizeLabel(label);
        // The first definition of a key wins, including keys seeded by parseFrom.
        if (!_ctx.references.contains(key))
            _ctx.references.insert(key, {InlineParser::normalizeUri(dest), title, _referenceLine});
        return end;
    }

    // ---- phase 2 ----
    void parseInlines(QStringView text, Node &parent, int depth)
    {
        _inlines.parse(text, parent, depth);
    }

    std::unique_ptr<Node> convert(Block *b, int depth);
    void convertChildren(Block *b, Node &parent, int depth, bool tight);

    // References, footnote numbers and footnote order live in the context, shared with _inlines.
    ParseContext &_ctx;
    InlineParser _inlines;
    std::unique_ptr<Block> _doc;
    Block *_tip = nullptr;
    // The tip as it was when the current line began. closeUnmatchedBlocks closes upward from here.
    Block *_oldTip = nullptr;
    Block *_lastMatchedContainer = nullptr;
    // The view into the caller's text for the current line; only valid during incorporateLine.
    QStringView _line;
    int _lineNumber = -1;
    qsizetype _offset = 0;
    qsizetype _column = 0;
    qsizetype _nextNonspace = 0;
    qsizetype _nextNonspaceColumn = 0;
    // Cache key for findNextNonspace: the line and the offset its last scan started from.
    int _scanLine = -1;
    qsizetype _scanFrom = 0;
    int _indent = 0;
    bool _indented = false;
    bool _blank = false;
    bool _partiallyConsumedTab = false;
    bool _allClosed = true;
    // Footnote definitions with a label, collected in phase 2 wherever they sit in the tree.
    std::vector<Block *> _footnoteDefs;
    // Start line recorded with each reference parsed by the current extractReferences call.
    int _referenceLine = -1;
};

// Footnote definitions are set aside for the footnote section. In a tight list, paragraphs put
// their inlines straight into the parent with no <p>. Blockquotes and footnotes always pass tight
// as false.
void BlockParser::convertChildren(Block *b, Node &parent, int depth, bool tight)
{
    for (auto &child : b->children) {
        if (child->type == BlockType::FootnoteDef) {
            if (!child->label.isEmpty())
                _footnoteDefs.push_back(child.get());
            continue;
        }
        if (tight && child->type == BlockType::Paragraph) {
            parseInlines(trimmedEnd(child->content), parent, depth);
            // Released at once so that later nodes reuse the memory.
            child->content = QString();
            continue;
        }
        if (auto node = convert(child.get(), depth + 1))
            parent.appendChild(std::move(node));
    }
}

// Returns null for the document, footnote definitions and bare items. List items are built inside
// the List case.
std::unique_ptr<Node> BlockParser::convert(Block *b, int depth)
{
    switch (b->type) {
    case BlockType::Document:
    case BlockType::FootnoteDef:
        return nullptr;
    case BlockType::BlockQuote: {
        auto node = Node::element(QStringLiteral("blockquote"));
        convertChildren(b, *node, depth, false);
        return node;
    }
    case BlockType::List: {
        auto node = Node::element(b->ordered ? QStringLiteral("ol") : QStringLiteral("ul"));
        if (b->ordered && b->start != 1)
            node->setAttribute(QStringLiteral("start"), QString::number(b->start));
        for (auto &item : b->children) {
            auto li = Node::element(QStringLiteral("li"));
            Block *first = item->children.empty() ? nullptr : item->children.front().get();
            // GFM task items: the first paragraph starting with "[ ]", "[x]" or "[X]" followed by
            // space, tab or line end. That paragraph gets a disabled checkbox, checked unless the
            // mark is a space, and loses its first three characters.
            if (_ctx.gfm && first && first->type == BlockType::Paragraph) {
                const QString &c = first->content;
                if (c.size() >= 4 && c[0] == u'[' && c[2] == u']'
                    && (c[1] == u' ' || c[1] == u'x' || c[1] == u'X')
                    && (c[3] == u' ' || c[3] == u'\t' || c[3] == u'\n')) {
                    auto input = Node::element(QStringLiteral("input"));
                    input->setAttribute(QStringLiteral("type"), QStringLiteral("checkbox"));
                    if (c[1] != u' ')
                        input->setAttribute(QStringLiteral("checked"), QStringLiteral("true"));
                    input->setAttribute(QStringLiteral("disabled"), QStringLiteral("true"));
                    li->appendChild(std::move(input));
                    first->content.remove(0, 3);
                }
            }
            convertChildren(item.get(), *li, depth + 1, b->tight);
            node->appendChild(std::move(li));
        }
        return node;
    }
    case BlockType::Item:
        return nullptr;
    case BlockType::Paragraph: {
        auto node = Node::element(QStringLiteral("p"));
        parseInlines(trimmedEnd(b->content), *node, depth);
        b->content = QString();
        return node;
    }
    case BlockType::Heading: {
        // Level 1–6 gives h1 to h6.
        auto node = Node::element(u"h"_qs + QString::number(b->level));
        parseInlines(b->content, *node, depth);
        return node;
    }
    case BlockType::ThematicBreak:
        return Node::element(QStringLiteral("hr"));
    case BlockType::CodeBlock: {
        auto pre = Node::element(QStringLiteral("pre"));
        auto *code = pre->appendChild(Node::element(QStringLiteral("code")));
        if (b->fenced) {
            // The language is the info string up to its first space or tab, given to the code
            // element's class after Document::LanguagePrefix.
            qsizetype space = 0;
            while (space < b->info.size() && !isSpaceOrTab(b->info[space]))
                ++space;
            const QString language = b->info.left(space);
            if (!language.isEmpty())
                code->setAttribute(QStringLiteral("class"), Document::LanguagePrefix.toString() + language);
        }
        if (!b->content.isEmpty())
            code->appendChild(Node::text(b->content));
        return pre;
    }
    case BlockType::HtmlBlock: {
        QString html = b->content;
        // The line end added by addLine to the last line is dropped.
        if (html.endsWith(u'\n'))
            html.chop(1);
        return Node::rawHtml(html, true);
    }
    case BlockType::Table: {
        auto table = Node::element(QStringLiteral("table"));
        auto alignValue = [](Align a) {
            switch (a) {
            case Align::Left:
                return QStringLiteral("left");
            case Align::Center:
                return QStringLiteral("center");
            case Align::Right:
                return QStringLiteral("right");
            default:
                return QString();
            }
        };
        auto addRow = [&](Node &section, const QStringList &cells, const QString &cellTag) {
            auto *tr = section.appendChild(Node::element(QStringLiteral("tr")));
            for (qsizetype i = 0; i < cells.size(); ++i) {
                auto *cell = tr->appendChild(Node::element(cellTag));
                // Cells past the known alignments get no align attribute.
                const QString align = i < b->aligns.size() ? alignValue(b->aligns[i]) : QString();
                if (!align.isEmpty())
                    cell->setAttribute(QStringLiteral("align"), align);
                // Cell inlines sit three levels below the table: section, row, cell.
                parseInlines(cells[i], *cell, depth + 3);
            }
        };
        auto *thead = table->appendChild(Node::element(QStringLiteral("thead")));
        addRow(*thead, b->header, QStringLiteral("th"));
        // tbody is added only when body rows exist; the header row is always present.
        if (!b->rows.empty()) {
            auto *tbody = table->appendChild(Node::element(QStringLiteral("tbody")));
            for (const QStringList &row : b->rows)
                addRow(*tbody, row, QStringLiteral("td"));
        }
        return table;
    }
    }
    return nullptr;
}

// Only top-level nodes get line ranges. The footnote section is added only when the inline phase
// recorded footnote references in footnoteOrder.
Node::List BlockParser::toNodes()
{
    Node::List result;
    for (auto &child : _doc->children) {
        if (child->type == BlockType::FootnoteDef) {
            if (!child->label.isEmpty())
                _footnoteDefs.push_back(child.get());
            continue;
        }
        auto node = convert(child.get(), 1);
        if (!node)
            continue;
        node->setLineRange(child->startLine, child->endLine);
        result.push_back(std::move(node));
    }
    if (_ctx.footnoteOrder.isEmpty())
        return result;

    // Referenced footnotes, in the order of their first reference. Their
    // contents may reference further footnotes, which join the end.
    QHash<QString, Block *> byLabel;
    int firstLine = -1;
    int lastLine = -1;
    // Repeated labels were cleared in phase 1, so each label maps to its first definition.
    for (Block *def : _footnoteDefs)
        byLabel.insert(def->label, def);
    auto section = Node::element(QStringLiteral("section"));
    section->setAttribute(QStringLiteral("class"), QStringLiteral("footnotes"));
    auto *ol = section->appendChild(Node::element(QStringLiteral("ol")));
    // The bound is read each pass: converting a definition can append new labels to footnoteOrder,
    // which then get their own entries.
    for (qsizetype i = 0; i < _ctx.footnoteOrder.size(); ++i) {
        Block *def = byLabel.value(_ctx.footnoteOrder[i]);
        // Numbers follow the order of first reference, from 1, and give the ids "fn-N" and the
        // back links "#fnref-N".
        const QString number = QString::number(i + 1);
        auto *li = ol->appendChild(Node::element(QStringLiteral("li")));
        li->setAttribute(QStringLiteral("id"), u"fn-"_qs + number);
        // A footnote referenced but never defined still gets an item, holding only the back link.
        if (def) {
            convertChildren(def, *li, 3, false);
            firstLine = firstLine < 0 ? def->startLine : std::min(firstLine, def->startLine);
            lastLine = std::max(lastLine, def->endLine);
        }
        auto backref = Node::element(QStringLiteral("a"));
        backref->setAttribute(QStringLiteral("href"), u"#fnref-"_qs + number);
        backref->setAttribute(QStringLiteral("class"), QStringLiteral("footnote-backref"));
        backref->appendChild(Node::text(QStringLiteral("\u21A9")));
        // The back reference goes at the end of the last paragraph.
        Node *target = li;
        if (!li->children().empty() && li->children().back()->tag() == u"p")
            target = li->children().back().get();
        target->appendChild(Node::text(QStringLiteral(" ")));
        target->appendChild(std::move(backref));
    }
    // The range spans the definitions used; with none it stays -1 to -1.
    section->setLineRange(firstLine, lastLine);
    result.push_back(std::move(section));
    return result;
}

// The lines of text as views, for the parser: NUL is replaced for safety
// (into cleaned, which the views then point into); everything else is read
// in place. A final line end does not start another line.
std::vector<QStringView> lineViews(QStringView text, QString &cleaned)
{
    // The views then point into cleaned, so the caller must keep it alive while they are in use,
    // as parse and parseFrom do.
    if (text.contains(QChar(u'\0'))) {
        cleaned = text.toString();
        cleaned.replace(QChar(u'\0'), QChar(0xFFFD));
        text = cleaned;
    }
    std::vector<QStringView> views;
    qsizetype start = 0;
    const qsizetype n = text.size();
    // "\n", "\r" and "\r\n" each end a line. Example: "a\r\nb\n" gives "a" and "b", and empty text
    // gives no lines.
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c == u'\n' || c == u'\r') {
            views.push_back(text.mid(start, i - start));
            if (c == u'\r' && i + 1 < n && text[i + 1] == u'\n')
                ++i;
            start = i + 1;
        }
    }
    if (start < n)
        views.push_back(text.mid(start));
    return views;
}

} // namespace

Document::Document(std::vector<std::shared_ptr<InlineSyntax>> inlineSyntaxes, bool githubExtensions)
    : _inlineSyntaxes(std::move(inlineSyntaxes)), _gfm(githubExtensions)
{
}

Document::~Document() = default;

// Unlike lineViews, the last segment is always added: "a\n" gives "a" and "", and empty text gives
// one empty line.
QStringList Document::splitLines(QStringView text)
{
    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c == u'\n' || c == u'\r') {
            lines.append(text.mid(start, i - start).toString());
            if (c == u'\r' && i + 1 < n && text[i + 1] == u'\n')
                ++i;
            start = i + 1;
        }
    }
    lines.append(text.mid(start).toString());
    return lines;
}

Node::List Document::parseLines(const QStringList &lines) const
{
    // The copy keeps the caller's list untouched by the NUL replacement. The views point into it,
    // and it lives until parseViews returns.
    QStringList cleaned = lines;
    std::vector<QStringView> views;
    views.reserve(size_t(lines.size()));
    for (QString &line : cleaned) {
        if (line.contains(QChar(u'\0')))
            line.replace(QChar(u'\0'), QChar(0xFFFD));
        views.emplace_back(line);
    }
    return parseViews(views);
}

Node::List Document::parse(QStringView text) const
{
    QString cleaned;
    return parseViews(lineViews(text, cleaned));
}

// Each call gets a fresh ParseContext, so references and footnotes never carry over from one parse
// to the next.
Node::List Document::parseViews(const std::vector<QStringView> &lines) const
{
    ParseContext ctx;
    ctx.gfm = _gfm;
    ctx.inlineSyntaxes = _inlineSyntaxes;
    BlockParser parser(ctx);
    parser.parse(lines);
    return parser.toNodes();
}

Document::Result Document::parseFrom(QStringView text, int firstLine, const QHash<QString, LinkReference> &known) const
{
    QString cleaned;
    const std::vector<QStringView> views = lineViews(text, cleaned);

    ParseContext ctx;
    ctx.gfm = _gfm;
    ctx.inlineSyntaxes = _inlineSyntaxes;
    ctx.references = known;
    BlockParser parser(ctx);
    parser.parse(views);
    Result result;
    result.nodes = parser.toNodes();
    for (auto &node : result.nodes) {
        // Nodes without a range (first line below 0) are left unshifted.
        if (node->firstLine() >= 0)
            node->setLineRange(node->firstLine() + firstLine, node->lastLine() + firstLine);
    }
    result.references = std::move(ctx.references);
    for (auto it = result.references.begin(); it != result.references.end(); ++it) {
        // Only references found in this piece are shifted; the seeded ones already carry their
        // lines.
        if (!known.contains(it.key()))
            it->line += firstLine;
    }
    // Set when any footnote definition or footnote reference was seen.
    result.footnotes = !ctx.footnoteNumbers.isEmpty() || !ctx.footnoteOrder.isEmpty();
    return result;
}

} // namespace Markdown
