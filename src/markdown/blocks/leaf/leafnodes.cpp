#include "markdown/blocks/leaf/leafnodes.h"

#include "markdown/documentbuilder.h"
#include "markdown/parser/document.h"
#include "markdown/parser/node.h"

#include <QTextBlockFormat>

namespace Markdown {

namespace {

QTextBlockFormat blockFormatFor(const std::optional<TextStyle> &style)
{
    QTextBlockFormat format;
    if (style && style->lineHeight)
        format.setLineHeight(*style->lineHeight * 100, QTextBlockFormat::ProportionalHeight);
    return format;
}

QTextCharFormat charFormatFor(const std::optional<TextStyle> &style)
{
    QTextCharFormat format;
    if (style)
        style->applyTo(format);
    return format;
}

} // namespace

// ---- headings ----

std::optional<TextStyle> HeadingNode::computeStyle() const
{
    return _config->style().merged(parentStyle());
}

BuildTask HeadingNode::buildSteps(DocumentBuilder &builder) const
{
    const auto &style = this->style();
    QTextBlockFormat format = blockFormatFor(style);
    const auto &divider = _config->divider();
    if (divider) {
        format.setTopMargin(HeadingConfig::paddingTop);
        format.setBottomMargin(divider->space + divider->height + HeadingConfig::paddingBottom);
    }
    builder.closeBlock();
    const int block = builder.startBlock(format, charFormatFor(style));
    BuildTask children = buildChildren(builder);
    co_await children;
    builder.closeBlock();
    if (divider) {
        const auto parent = parentStyle();
        const HeadingDivider rule = divider->copy(parent && parent->color ? *parent->color : QColor());
        Decoration d;
        d.kind = Decoration::Kind::HeadingRule;
        d.firstBlock = d.lastBlock = block;
        d.x = builder.indent();
        d.rightInset = builder.rightIndent();
        d.color = rule.color;
        d.space = rule.space;
        d.size = rule.height;
        builder.addDecoration(d);
    }
}

// ---- paragraphs ----

std::optional<TextStyle> ParagraphNode::computeStyle() const
{
    return _config->textStyle.merged(parentStyle());
}

BuildTask ParagraphNode::buildSteps(DocumentBuilder &builder) const
{
    QTextBlockFormat format = blockFormatFor(style());
    // Paragraphs that follow one another inside a quote or a list item are
    // set apart like lines of their own, not run together.
    if (ElementNode *p = parent(); p && p->kind() != Kind::ConcreteElement) {
        const auto &siblings = p->children();
        for (size_t i = 1; i < siblings.size(); ++i) {
            if (siblings[i].get() == this) {
                if (siblings[i - 1]->kind() == Kind::Paragraph)
                    format.setTopMargin(8);
                break;
            }
        }
    }
    builder.closeBlock();
    builder.startBlock(format, charFormatFor(style()));
    BuildTask children = buildChildren(builder);
    co_await children;
    builder.closeBlock();
}

// ---- code blocks ----

CodeBlockNode::CodeBlockNode(const Node &element, std::shared_ptr<const PreConfig> config)
    : _config(std::move(config)), _language(_config->language), _code(element.textContent())
{
    if (!element.children().empty()) {
        const Node &first = *element.children().front();
        if (first.isElement() && first.hasAttribute(u"class")) {
            const QString cls = first.attribute(u"class");
            _language = cls.mid(cls.lastIndexOf(u'-') + 1);
        }
    }
}

std::optional<TextStyle> CodeBlockNode::computeStyle() const
{
    return _config->textStyle.merged(parentStyle());
}

QStringList CodeBlockNode::displayLines(const QString &code)
{
    QStringList lines = Document::splitLines(code);
    const auto blank = [](const QString &line) { return line.trimmed().isEmpty(); };
    while (!lines.isEmpty() && blank(lines.last()))
        lines.removeLast();
    while (!lines.isEmpty() && blank(lines.first()))
        lines.removeFirst();
    return lines;
}

void CodeBlockNode::build(DocumentBuilder &builder) const
{
    const MarkdownConfig &config = builder.config();
    const std::optional<CodeWrapper> wrapper = _config->wrapper ? _config->wrapper(_code, _language)
                                                                : std::optional<CodeWrapper>();
    const auto parent = parentStyle();
    const std::optional<QColor> parentColor = parent ? parent->color : std::nullopt;

    TextStyle base = wrapper ? wrapper->bodyStyle : *style();
    if (wrapper && parentColor)
        base.color = parentColor;
    QTextCharFormat baseFormat;
    base.applyTo(baseFormat);
    const bool binary = CodeLines::looksBinary(_code);
    if (binary)
        // Nor is it shaped where its scripts need no shaping (most of
        // them): shaping thousands of one-character runs in ever new scripts
        // costs milliseconds per row, and no font here joins those glyphs.
        baseFormat.setFontStyleStrategy(QFont::StyleStrategy(QFont::NoFontMerging | QFont::PreferNoShaping));

    const double padding = wrapper ? wrapper->bodyPadding : _config->padding;
    const double header = wrapper ? wrapper->headerHeight() : 0;

    builder.closeBlock();
    Decoration box;
    box.kind = Decoration::Kind::CodeBox;
    box.x = builder.indent();
    box.rightInset = builder.rightIndent();
    box.space = padding;
    box.radius = wrapper ? wrapper->radius : _config->radius;
    box.fill = wrapper ? wrapper->frameFill : _config->fill;
    box.border = wrapper ? wrapper->frameBorder : QColor();
    box.wrapper = wrapper;

    builder.addTopMargin(_config->marginTop + header + padding);
    builder.pushIndent(padding, padding);
    // Code lines never wrap: a box too narrow for them scrolls sideways.
    QTextBlockFormat lineFormat;
    lineFormat.setNonBreakableLines(true);
    // Code reads left to right whatever script a line starts with (as in
    // editors): a line of Hebrew or Arabic text is not moved to the right
    // edge.
    lineFormat.setLayoutDirection(Qt::LeftToRight);
    if (base.lineHeight)
        lineFormat.setLineHeight(*base.lineHeight * 100, QTextBlockFormat::ProportionalHeight);

    // The lines go in plain; CodeLines colours them (at once as far as its
    // budget goes, the rest in slices later).
    auto code = std::make_unique<CodeLines>();
    const BuildServices &services = builder.services();
    // Binary data has no tokens to show: it stays in the body colour. (A
    // grammar would spend its per-line budget on every long run of it, and
    // each row given colours is laid out again.)
    code->highlighter = binary ? nullptr : services.highlighter;
    code->language = _language;
    code->dark = config.darkMode;
    code->keepColour = parentColor.has_value();
    code->base = baseFormat;
    code->binary = binary;
    code->rowLength = binary ? CodeLines::binaryRowChars : CodeLines::rowChars;
    code->lineFormat = builder.indented(lineFormat);
    code->code = _code;
    {
        const QStringList all = Document::splitLines(_code);
        const auto blank = [](const QString &line) { return line.trimmed().isEmpty(); };
        qsizetype end = all.size();
        while (end > 0 && blank(all[end - 1]))
            --end;
        qsizetype begin = 0;
        while (begin < end && blank(all[begin]))
            ++begin;
        for (qsizetype i = begin; i < end; ++i)
            code->lines.append(CodeLines::shownLine(all[i]));
        // What follows the last line shown: blank lines, shown once a line
        // comes after them (a streaming block). The code ends with a line
        // end, which starts no line of its own.
        for (qsizetype i = std::max(begin, end); i + 1 < all.size(); ++i)
            code->hidden.append(CodeLines::shownLine(all[i]));
    }
    int first = -1;
    for (qsizetype i = 0; i < std::max<qsizetype>(1, code->lines.size()); ++i) {
        const int block = builder.startBlock(lineFormat, baseFormat);
        if (first < 0)
            first = block;
        if (i >= code->lines.size())
            break; // an empty block: the box stays
        code->blocks.append(block);
        builder.insertCodeLine(code->lines[i], baseFormat, code->rowLength);
        builder.closeBlock();
    }
    code->lastBlock = builder.lastBlockNumber();
    if (code->highlighter) {
        if (services.highlightMemory) {
            code->memory = services.highlightMemory;
            code->memoryKey = QStringLiteral("%1/%2/%3")
                                  .arg(services.rootLine)
                                  .arg(builder.nextCodeBlockOrdinal())
                                  .arg(_language);
            code->remembered = services.highlightMemory->previous.value(code->memoryKey);
            services.highlightMemory->current.remove(code->memoryKey);
        }
        code->states.append(CodeHighlighter::State());
        // Nothing is laid out yet: every block is new.
        code->colourWithin(builder.output().document(), CodeLines::syncChars, 0);
    }
    builder.closeBlock();
    builder.addBottomMargin(padding + _config->marginBottom);
    builder.popIndent();
    box.firstBlock = first;
    box.lastBlock = builder.lastBlockNumber();
    code->box = int(builder.output().decorations().size());
    builder.addDecoration(box);
    builder.output().addCodeLines(std::move(code));
}

// ---- thematic breaks ----

void HrNode::build(DocumentBuilder &builder) const
{
    builder.closeBlock();
    QTextBlockFormat format;
    format.setLineHeight(_config->height, QTextBlockFormat::FixedHeight);
    QTextCharFormat tiny;
    tiny.setProperty(QTextFormat::FontPixelSize, 1);
    Decoration d;
    d.kind = Decoration::Kind::Rule;
    d.x = builder.indent();
    d.rightInset = builder.rightIndent();
    d.color = _config->color;
    d.size = _config->height;
    d.firstBlock = d.lastBlock = builder.startBlock(format, tiny);
    builder.addDecoration(d);
    builder.closeBlock();
}

} // namespace Markdown
