// Code box lines: colouring in slices and growing in place (see CodeLines
// in documentbuilder.h).
#include "markdown/documentbuilder.h"

#include <QTextBlock>

#include <algorithm>
#include <QTextCursor>

namespace Markdown {

namespace {

// The line's format under a token's: the body's font always; colour (unless
// the parent's colour wins), weight, slant and underline from the token.
QTextCharFormat tokenFormat(const QTextCharFormat &base, const QTextCharFormat &token, bool keepColour)
{
    QTextCharFormat format = base;
    if (!keepColour && token.hasProperty(QTextFormat::ForegroundBrush))
        format.setForeground(token.foreground());
    if (token.hasProperty(QTextFormat::FontWeight))
        format.setFontWeight(token.fontWeight());
    if (token.hasProperty(QTextFormat::FontItalic))
        format.setFontItalic(token.fontItalic());
    if (token.hasProperty(QTextFormat::TextUnderlineStyle))
        format.setFontUnderline(token.fontUnderline());
    return format;
}

bool isBlank(QStringView line)
{
    for (QChar c : line) {
        if (!c.isSpace())
            return false;
    }
    return true;
}

} // namespace

QString CodeLines::shownLine(QStringView line)
{
    QString out = line.toString();
    for (QChar &c : out) {
        // A paragraph separator would start a text block; the two frame
        // marks are what QTextDocument uses for frames and tables.
        if (c == QChar::ParagraphSeparator || c.unicode() == 0xFDD0 || c.unicode() == 0xFDD1)
            c = QChar(QChar::ReplacementCharacter);
    }
    return out;
}

bool CodeLines::looksBinary(QStringView code)
{
    const QStringView sample = code.left(1000);
    if (sample.size() < 32)
        return false;
    qsizetype odd = 0;
    for (QChar c : sample) {
        const char16_t u = c.unicode();
        if (u == u'\n' || u == u'\r' || u == u'\t')
            continue;
        const QChar::Category category = c.category();
        odd += u < 0x20 || u == 0xFFFD || category == QChar::Other_NotAssigned || category == QChar::Other_PrivateUse
            || category == QChar::Other_Surrogate;
    }
    return odd * 10 >= sample.size();
}

namespace {

// The spans of a line that fall into one of its rows, [from, from + size),
// clipped to it (offsets in the line).
struct RowSpan
{
    int start;
    int end;
    const QTextCharFormat *format;
    bool operator==(const RowSpan &other) const
    {
        return start == other.start && end == other.end && *format == *other.format;
    }
};

QList<RowSpan> spansInRow(const QList<CodeHighlighter::Span> &spans, int from, int size, int length)
{
    QList<RowSpan> out;
    // The spans are in order and do not overlap: the first one that can
    // reach into the row is found by halves (a long line has thousands).
    auto it = std::partition_point(spans.begin(), spans.end(), [from](const CodeHighlighter::Span &span) {
        return span.start + span.length <= from;
    });
    for (; it != spans.end() && it->start < from + size; ++it) {
        const CodeHighlighter::Span &span = *it;
        const int start = std::max(std::clamp(span.start, 0, length), from);
        const int end = std::min(std::clamp(span.start + span.length, 0, length), from + size);
        if (end > start)
            out.append({start, end, &span.format});
    }
    return out;
}

} // namespace

qsizetype CodeLines::colourNext(QTextDocument *doc)
{
    qsizetype cost = 0;
    if (!_applying || _applying->line != coloured) {
        const int i = coloured;
        const QString &line = lines[i];
        if (states.size() != i + 1)
            states.resize(i + 1);
        const CodeHighlighter::State in = states[i];
        CodeHighlighter::Line out;
        if (reuse && i < remembered.size() && remembered[i].text == line
            && CodeHighlighter::sameState(remembered[i].in, in)) {
            out = remembered[i].out;
        } else {
            reuse = false;
            out = highlighter->highlightLine(language, line, in, dark);
            cost = std::max<qsizetype>(1, line.size());
            if (memory)
                ++memory->highlightedLines;
        }
        if (memory && !memoryKey.isEmpty()) {
            auto it = memory->current.find(memoryKey);
            if (it == memory->current.end() && i == 0)
                it = memory->current.insert(memoryKey, {});
            if (it != memory->current.end() && it->size() == i)
                it->append({line, in, out});
        }
        _applying = Applying{i, std::move(out), blocks[i], 0};
    }

    // The line's text blocks (a long line goes on in further blocks), from
    // the one reached so far.
    Applying &a = *_applying;
    const int i = a.line;
    const int last = i + 1 < blocks.size() ? blocks[i + 1] - 1 : lastBlock;
    const bool reset = i == _recolour;
    if (!reset && a.out.spans.isEmpty()) {
        finishLine(); // it shows as it was inserted
        return cost;
    }
    const int length = int(lines[i].size());
    const qsizetype budget = sliceTouchChars();
    qsizetype spent = 0;
    QTextCursor cursor(doc);
    QTextBlock block = doc->findBlockByNumber(a.block);
    for (; block.isValid() && block.blockNumber() <= last && spent < budget; block = block.next()) {
        const int size = block.length() - 1;
        const int position = block.position();
        const QList<RowSpan> now = spansInRow(a.out.spans, a.offset, size, length);
        // A row that keeps its formats is not touched (it would be laid
        // out again for nothing).
        const bool same = reset ? _recolourKnown && now == spansInRow(_recolourSpans, a.offset, size, length)
                                : now.isEmpty();
        if (!same) {
            if (reset && size > 0) {
                cursor.setPosition(position);
                cursor.setPosition(position + size, QTextCursor::KeepAnchor);
                cursor.setCharFormat(base);
            }
            for (const RowSpan &span : now) {
                cursor.setPosition(position + span.start - a.offset);
                cursor.setPosition(position + span.end - a.offset, QTextCursor::KeepAnchor);
                cursor.setCharFormat(tokenFormat(base, *span.format, keepColour));
            }
            touchedFirst = std::min(touchedFirst, block.blockNumber());
            touchedLast = std::max(touchedLast, block.blockNumber());
            if (block.blockNumber() < freshFrom) {
                spent += std::max(1, size);
                touched += std::max(1, size);
            }
        }
        a.offset += size;
    }
    if (!block.isValid() || block.blockNumber() > last)
        finishLine();
    else
        a.block = block.blockNumber();
    return cost;
}

void CodeLines::finishLine()
{
    Applying &a = *_applying;
    const int i = a.line;
    if (tinted.size() != i)
        tinted.resize(i);
    tinted.append(!a.out.spans.isEmpty());
    if (i == _recolour)
        _recolour = -1;
    states.append(a.out.endState);
    _lastLine = i;
    _lastSpans = std::move(a.out.spans);
    ++coloured;
    _applying.reset();
}

void CodeLines::colourWithin(QTextDocument *doc, qsizetype chars, int fresh)
{
    const QDeadlineTimer deadline(syncMs);
    freshFrom = fresh;
    touched = 0;
    touchedFirst = std::numeric_limits<int>::max();
    touchedLast = -1;
    qsizetype spent = 0;
    while (pending() && spent < chars) {
        // A long line is left to the slices (unless it is already being
        // given its formats).
        if ((!_applying || _applying->line != coloured) && lines[coloured].size() > syncLineChars)
            break;
        spent += colourNext(doc);
        if (spent >= syncMinChars && (deadline.hasExpired() || touched >= sliceTouchChars()))
            break;
    }
    freshFrom = std::numeric_limits<int>::max();
}

void CodeLines::insertRows(QTextCursor &cursor, QStringView rest, const QTextCharFormat &format, qsizetype rowLength)
{
    while (cursor.block().length() - 1 + rest.size() > rowLength) {
        const qsizetype room = std::max<qsizetype>(0, rowLength - (cursor.block().length() - 1));
        if (room > 0)
            cursor.insertText(rest.left(room).toString(), format);
        rest = rest.mid(room);
        QTextBlockFormat next = cursor.blockFormat();
        next.setTopMargin(0);
        next.setProperty(ContinuedLineProperty, true);
        cursor.insertBlock(next, cursor.blockCharFormat());
    }
    if (!rest.isEmpty())
        cursor.insertText(rest.toString(), format);
}

void CodeLines::insertLine(QTextCursor &cursor, const QString &text, bool newBlock)
{
    if (newBlock) {
        cursor.insertBlock(lineFormat, base);
        blocks.append(cursor.blockNumber());
    }
    insertRows(cursor, text, base, rowLength);
}

bool CodeLines::extend(BlockDocument &doc, qsizetype keep, QStringView tail)
{
    QTextDocument *d = doc.document();
    if (lines.isEmpty() || keep < 0 || keep > code.size() || box < 0 || box >= doc.decorations().size()
        || lastBlock != d->blockCount() - 1)
        return false;
    // Whether it looks binary is decided by the first characters; while
    // they are still coming in, the answer may change: then build anew.
    if (keep < 1000) {
        QString start = code.left(keep);
        start += tail.left(1000);
        if (looksBinary(start) != binary)
            return false;
    }
    const QStringView rest = QStringView(code).mid(keep);
    if (!rest.isEmpty() && (rest.back() != u'\n' || rest.indexOf(u'\n') != rest.size() - 1))
        return false;
    const QStringView restText = rest.isEmpty() ? rest : rest.chopped(1);
    // The open line may also leave the code (it became the closing fence).
    const bool dropOpen = !rest.isEmpty() && tail.isEmpty();
    // Shown lines that stay: blank ones before the dropped line go back to
    // the hidden ones.
    qsizetype stay = lines.size();
    if (dropOpen && hidden.isEmpty()) {
        stay = lines.size() - 1;
        while (stay > 0 && isBlank(lines[stay - 1]))
            --stay;
        if (stay == 0)
            return false;
    }
    // (A null view starts with nothing but a null one.)
    if (!dropOpen && ((!restText.isEmpty() && !tail.startsWith(restText)) || (!tail.isEmpty() && tail.back() != u'\n')))
        return false;
    if (!dropOpen && !rest.isEmpty() && tail.size() == restText.size())
        return false;

    // The new content after what the open line had: its continuation (when
    // there was an open line), then whole lines.
    QList<QStringView> incoming;
    {
        const QStringView more = tail.mid(restText.size());
        qsizetype start = 0;
        for (qsizetype i = 0; i < more.size(); ++i) {
            if (more[i] == u'\n') {
                incoming.append(more.mid(start, i - start));
                start = i + 1;
            }
        }
    }

    QTextCursor cursor(d);
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    int changedFrom = d->blockCount() - 1;
    const int fresh = changedFrom; // the blocks laid out anyway after this edit
    const bool behind = coloured < lines.size() - 1;
    // The build moved the last line's bottom margin to the frame and left a
    // zero on that block: it belongs to whichever block is last.
    QTextBlock lastText = d->lastBlock();
    const bool hadBottom = lastText.blockFormat().hasProperty(QTextFormat::BlockBottomMargin);
    const qreal bottom = lastText.blockFormat().bottomMargin();
    if (hadBottom) {
        QTextCursor at(lastText);
        QTextBlockFormat format = lastText.blockFormat();
        format.clearProperty(QTextFormat::BlockBottomMargin);
        at.setBlockFormat(format);
    }

    const auto emitLine = [&](const QString &text) {
        insertLine(cursor, text, true);
        lines.append(text);
    };
    const auto addLine = [&](const QString &text) {
        if (isBlank(text)) {
            hidden.append(text);
            return;
        }
        for (const QString &blank : std::as_const(hidden))
            emitLine(blank);
        hidden.clear();
        emitLine(text);
    };

    qsizetype next = 0;
    if (dropOpen) {
        if (!hidden.isEmpty()) {
            hidden.removeLast();
        } else {
            const int open = int(stay);
            for (qsizetype i = lines.size() - 2; i >= stay; --i)
                hidden.prepend(lines[i]);
            // The line before becomes the last; whichever block's format
            // the merge keeps, it keeps its own.
            const QTextBlock before = d->findBlockByNumber(blocks[open] - 1);
            const QTextBlockFormat format = before.blockFormat();
            const QTextCharFormat charFormat = before.charFormat();
            QTextCursor cut(d);
            cut.setPosition(before.position() + before.length() - 1);
            cut.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
            cut.removeSelectedText();
            cut.setBlockFormat(format);
            cut.setBlockCharFormat(charFormat);
            lines.resize(open);
            blocks.resize(open);
            if (open < coloured) {
                coloured = open;
                states.resize(open + 1);
                tinted.resize(open);
            }
            if (_applying && _applying->line >= open)
                _applying.reset();
            _recolour = -1;
            changedFrom = -1; // its widest line may be gone
            cursor.movePosition(QTextCursor::End);
        }
        next = incoming.size();
    } else if (!rest.isEmpty()) {
        const QString more = shownLine(incoming.value(0));
        next = 1;
        if (!hidden.isEmpty()) {
            addLine(hidden.takeLast() + more);
        } else if (!more.isEmpty()) {
            // The open line is the last one shown: it goes on in its block.
            const int open = int(lines.size()) - 1;
            insertLine(cursor, more, false);
            lines.last() += more;
            if (_applying && _applying->line == open) {
                // Its rows were being given their formats: some have the
                // new ones, some the old.
                _applying.reset();
                _recolour = open;
                _recolourKnown = false;
                reuse = false;
            } else if (open < coloured) {
                // Coloured last: its rows hold the spans it was given, and
                // only the rows whose spans change are touched again.
                _recolour = open;
                _recolourKnown = _lastLine == open;
                _recolourSpans = _recolourKnown ? _lastSpans : QList<CodeHighlighter::Span>();
                coloured = open;
                states.resize(open + 1);
                tinted.resize(open);
                reuse = false;
            }
        }
    }
    for (; next < incoming.size(); ++next)
        addLine(shownLine(incoming[next]));

    lastText = d->lastBlock();
    if (hadBottom) {
        QTextCursor at(lastText);
        QTextBlockFormat format = lastText.blockFormat();
        format.setBottomMargin(bottom);
        at.setBlockFormat(format);
    }
    lastBlock = d->blockCount() - 1;
    Decoration &decoration = doc.decorations()[box];
    decoration.lastBlock = lastBlock;

    // The copied code, grown in place (no copy of the whole block per piece).
    if (decoration.wrapper) {
        QString &copied = decoration.wrapper->code;
        if (copied.size() == code.size()) {
            copied.truncate(keep);
            copied.append(tail);
        } else {
            copied = code.left(keep) + tail.toString();
        }
    }
    code.truncate(keep);
    code.append(tail);

    if (memory && !memoryKey.isEmpty()) {
        auto it = memory->current.find(memoryKey);
        if (it != memory->current.end() && it->size() > coloured)
            it->resize(coloured);
    }
    // The new lines are coloured at once, unless the block is behind with
    // its colours (a huge one being built in slices): then the slices after
    // catch up, in order, and a piece costs only what it adds.
    touchedFirst = std::numeric_limits<int>::max();
    if (highlighter && !behind)
        colourWithin(d, syncChars, fresh);
    cursor.endEditBlock();
    lastChangeFrom = changedFrom < 0 ? -1 : std::min(changedFrom, touchedFirst);
    doc.codeBoxChanged(box, changedFrom);
    return true;
}

// ---- BlockDocument's part ----

void BlockDocument::addCodeLines(std::unique_ptr<CodeLines> lines)
{
    _codeLines.push_back(std::move(lines));
}

void BlockDocument::codeBoxChanged(int box, int fromBlock)
{
    if (fromBlock < 0) {
        _codeRight.remove(box);
        _codeMeasured.remove(box);
        return;
    }
    // The lines before only grew or stayed: their widest still counts.
    auto measured = _codeMeasured.find(box);
    if (measured != _codeMeasured.end())
        *measured = std::min(*measured, fromBlock);
}

bool BlockDocument::colouringPending() const
{
    for (const auto &lines : _codeLines) {
        if (lines->pending())
            return true;
    }
    return false;
}

bool BlockDocument::colourSome(QDeadlineTimer deadline, QRectF *changed)
{
    QTextCursor cursor(_doc.get());
    bool began = false;
    bool more = false;
    for (const auto &lines : _codeLines) {
        lines->touched = 0;
        lines->touchedFirst = std::numeric_limits<int>::max();
        lines->touchedLast = -1;
        while (lines->pending()) {
            if (!began) {
                // One layout pass for the whole slice, not one per token.
                cursor.beginEditBlock();
                began = true;
            }
            lines->colourNext(_doc.get());
            // What this slice gave new formats is laid out again when it ends.
            if (deadline.hasExpired() || lines->touched >= lines->sliceTouchChars())
                break;
        }
        if (lines->pending()) {
            more = true;
            break;
        }
    }
    if (began)
        cursor.endEditBlock();
    const bool pending = more || colouringPending();
    // A bold or slanted token may end a line a little elsewhere (in a
    // monospaced font it hardly does): the widest line is measured again once
    // the colours are in, not after every slice.
    if (began && !pending) {
        _codeRight.clear();
        _codeMeasured.clear();
    }
    // Only the rows given new formats are drawn again (the view usually
    // shows the end of a block being coloured from its start); the whole
    // block once its colours are in, as its scroll range may change.
    if (changed && began && _registered) {
        if (!pending) {
            *changed |= QRectF(0, 0, std::max(_doc->textWidth(), _doc->size().width()), _doc->size().height());
        } else {
            for (const auto &lines : _codeLines) {
                if (lines->touchedFirst > lines->touchedLast)
                    continue;
                const QRectF first = blockRect(lines->touchedFirst);
                const QRectF last = blockRect(lines->touchedLast);
                *changed |= QRectF(0, first.top(), std::max(_doc->textWidth(), _doc->size().width()),
                                   last.bottom() - first.top());
            }
        }
    }
    return pending;
}

void BlockDocument::finishColouring()
{
    while (colourSome(QDeadlineTimer(QDeadlineTimer::Forever))) {
    }
}

} // namespace Markdown
