// The inline phase: turns the text of one paragraph, heading or table cell
// into inline nodes (text, emphasis, links, code, raw HTML, line breaks, and
// whatever the extra inline syntaxes add).
#pragma once

#include "markdown/parser/inlinesyntax.h"
#include "markdown/parser/node.h"
#include "markdown/parser/parsecontext.h"

#include <QString>

#include <array>
#include <vector>

namespace Markdown {

class InlineParser final
{
public:
    explicit InlineParser(ParseContext &context);
    ~InlineParser();

    // Parses all of `source` and appends the resulting nodes to `parent`.
    // `depth` is how deep `parent` already sits (nesting is capped). May be
    // called again for the next paragraph; `source` must outlive the call.
    void parse(QStringView source, Node &parent, int depth = 0);

    // For extra inline syntaxes: appends a finished node at the current
    // position.
    void addNode(std::unique_ptr<Node> node);
    QStringView source() const { return _s; }
    qsizetype position() const { return _pos; }

    // Pieces the block phase needs for link reference definitions. Each
    // scans from `pos` and returns the index just past what it read, or -1.
    static qsizetype scanLinkLabel(QStringView s, qsizetype pos);
    static qsizetype scanLinkDestination(QStringView s, qsizetype pos, QString *destination);
    static qsizetype scanLinkTitle(QStringView s, qsizetype pos, QString *title);
    // Spaces and tabs with at most one line end among them, as allowed
    // between the parts of a link.
    static qsizetype skipLinkSpace(QStringView s, qsizetype pos);
    static QString normalizeLabel(QStringView label);
    // Backslash escapes and character references resolved.
    static QString unescape(QStringView s);
    // Percent-encodes what may not stand in a URL, keeping valid escapes.
    static QString normalizeUri(QStringView uri);
    // An HTML open tag, closing tag, comment, processing instruction,
    // declaration or CDATA section starting at `pos` (which holds '<').
    static qsizetype scanHtml(QStringView s, qsizetype pos, InlineScanMemo *memo = nullptr);

    static constexpr int MaxNesting = 128;

private:
    struct Item;
    struct Delimiter;
    struct Bracket;
    struct Open;

    void appendText(QStringView text);
    void appendLiteral(QString text);
    void parseNewline();
    void parseBackslash();
    void parseBackticks();
    void parseDelimiters(QChar c);
    void parseOpenBracket(bool image);
    void parseCloseBracket();
    void parseLessThan();
    void parseEntity();
    void parseTextRun();
    void processEmphasis(int stackBottom);
    void removeDelimiter(int d);
    qsizetype findBacktickCloser(qsizetype from, qsizetype runLength);
    bool tryInlineLink(qsizetype pos, QString *dest, QString *title, qsizetype *end);
    bool isStopChar(QChar c) const;
    bool computeStopChar(QChar c) const;
    void addOpen(Item &item, std::unique_ptr<Node> element);
    void buildTree(Node &parent, int depth);
    void flushText(QString &buffer, Node &parent, bool inLink);
    void appendAutolinkedText(const QString &text, Node &parent);

    QStringView _s;
    ParseContext &_ctx;
    qsizetype _pos = 0;
    std::vector<Item> _items;
    std::vector<Open> _opens;
    std::vector<std::unique_ptr<Node>> _leaves;
    QStringList _literals;
    bool _stop[128];
    std::vector<Delimiter> _delims;
    int _lastDelim = -1;
    std::vector<Bracket> _brackets;
    int _lastBracket = -1;
    std::vector<InlineScanMemo> _memos;
    // Backtick runs seen so far: position of the last run of each length.
    std::array<qsizetype, 81> _backtickRuns{};
    bool _scannedBackticks = false;
    qsizetype _backtickScanFrom = 0;
    bool _hasSyntaxes = false;
};

} // namespace Markdown
