/*
 * Turns inline Markdown nodes into rich text through a DocumentBuilder. The styling nodes merge a
 * style fragment with their parent's style, or use the fragment alone without a parent; the link
 * node also brackets its children with the builder's link stack. The image and formula nodes
 * insert object characters whose format properties carry what the painter needs: source, alt text,
 * sizes and the typeset formula. Attribute values come from the parsed node's name–value list,
 * read by attributeOf.
 */
#include "markdown/inlines/inlinenodes.h"

#include "markdown/documentbuilder.h"
#include "markdown/inlines/imageloader.h"

#include <QCache>

namespace Markdown {

namespace {

// A linear search where the first match wins. *present lets callers tell a missing attribute from
// an empty one.
QString attributeOf(const QList<Node::Attribute> &attributes, QStringView name, bool *present = nullptr)
{
    for (const auto &[key, value] : attributes) {
        if (key == name) {
            if (present)
                *present = true;
            return value;
        }
    }
    if (present)
        *present = false;
    return {};
}

// Examples: " 300 " gives 300, "5000" gives 4096, and "0", "-3", "abc" or "inf" give nullopt.
std::optional<double> sizeAttribute(const QList<Node::Attribute> &attributes, QStringView name)
{
    bool present = false;
    const QString value = attributeOf(attributes, name, &present);
    if (!present)
        return std::nullopt;
    bool ok = false;
    const double n = value.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(n) || n <= 0)
        return std::nullopt;
    // Keep absurd sizes from a reply within reason.
    return std::min(n, 4096.0);
}

} // namespace

std::optional<TextStyle> StrongNode::computeStyle() const
{
    // Only fontWeight is set, so the merge changes just the weight of the parent style.
    const TextStyle bold{.fontWeight = 700};
    if (auto p = parentStyle())
        return p->merged(bold);
    return bold;
}

std::optional<TextStyle> EmNode::computeStyle() const
{
    const TextStyle italic{.italic = true};
    if (auto p = parentStyle())
        return p->merged(italic);
    return italic;
}

std::optional<TextStyle> DelNode::computeStyle() const
{
    const TextStyle struck{.lineThrough = true};
    if (auto p = parentStyle())
        return p->merged(struck);
    return struck;
}

std::optional<TextStyle> CodeNode::computeStyle() const
{
    // The order is the reverse of the other nodes: the configured code style is the receiver and
    // the parent style, possibly empty, is the argument.
    return _config->style.merged(parentStyle());
}

void CodeNode::build(DocumentBuilder &builder) const
{
    builder.insertText(_text, style());
}

LinkNode::LinkNode(const QList<Node::Attribute> &attributes, std::shared_ptr<const LinkConfig> config)
    : _href(attributeOf(attributes, u"href")), _config(std::move(config))
{
}

std::optional<TextStyle> LinkNode::computeStyle() const
{
    if (auto p = parentStyle())
        return p->merged(_config->style);
    return _config->style;
}

// A coroutine: the href is pushed before the children are built so their text carries it, and
// popped only after awaiting them.
BuildTask LinkNode::buildSteps(DocumentBuilder &builder) const
{
    builder.pushLink(_href);
    BuildTask children = buildChildren(builder);
    co_await children;
    builder.popLink();
    // The trailing space comes after popLink and uses an empty format, so it carries neither the
    // link nor the link style.
    if (!_children.empty())
        builder.insertText(QStringLiteral(" "), QTextCharFormat());
}

void BrNode::build(DocumentBuilder &builder) const
{
    // A Unicode line separator breaks the line inside the same block.
    builder.insertText(QString(QChar::LineSeparator), parentStyle());
}

ImageNode::ImageNode(const QList<Node::Attribute> &attributes)
    : _source(attributeOf(attributes, u"src")),
      _alt(attributeOf(attributes, u"alt")),
      _width(sizeAttribute(attributes, u"width")),
      _height(sizeAttribute(attributes, u"height"))
{
}

void ImageNode::build(DocumentBuilder &builder) const
{
    const auto parent = parentStyle();
    QTextCharFormat format;
    if (parent)
        parent->applyTo(format);
    format.setObjectType(ImageObjectType);
    format.setProperty(ImageSourceProperty, _source);
    format.setProperty(ImageAltProperty, _alt);
    if (_width)
        format.setProperty(ImageWidthProperty, *_width);
    if (_height)
        format.setProperty(ImageHeightProperty, *_height);
    // True only when the direct parent is a link.
    format.setProperty(ImageInLinkProperty, this->parent() && this->parent()->kind() == Kind::Link);
    // Uses the parent's font size when it has one, else the paragraph font size, else 16.
    format.setProperty(FallbackSizeProperty,
                       parent && parent->fontSize ? *parent->fontSize
                                                  : builder.config().p()->textStyle.fontSize.value_or(16));
    format.setProperty(SourceTextProperty, _alt);
    format.setProperty(ErrorColorProperty, builder.config().errorColor);
    format.setVerticalAlignment(QTextCharFormat::AlignBottom);
    // Falls back to the configured text colour when the parent style gave no foreground.
    if (!format.hasProperty(QTextFormat::ForegroundBrush))
        format.setForeground(builder.config().textColor);
    // Records the source in the output's list of images.
    builder.output().addImageSource(_source);
    builder.insertObject(format);
}

// Checked only when the attribute reads "true" in any case; a missing attribute gives unchecked.
InputNode::InputNode(const QList<Node::Attribute> &attributes)
    : _checked(attributeOf(attributes, u"checked").compare(u"true", Qt::CaseInsensitive) == 0)
{
}

void InputNode::build(DocumentBuilder &builder) const
{
    // Only met outside a list item's marker column.
    builder.insertText(_checked ? QStringLiteral("\u2611 ") : QStringLiteral("\u2610 "), parentStyle());
}

LatexNode::LatexNode(const QList<Node::Attribute> &attributes, QString matched)
    : _content(attributeOf(attributes, u"content")),
      _matched(std::move(matched)),
      _inline(attributeOf(attributes, u"isInline") == u"true")
{
}

namespace {

// QCache owns and deletes the heap object; holding a shared_ptr lets callers keep a formula after
// it is evicted.
struct FormulaHolder
{
    std::shared_ptr<const TypesetFormula> formula;
};

// The key covers everything that changes the result: typesetter address, size, ink, display mode
// and source. Null results are cached too, so a failing formula is not typeset again. The cache
// holds up to 2000 entries of cost 1.
std::shared_ptr<const TypesetFormula> typesetCached(MathTypesetter &typesetter, const QString &tex, double size,
                                                   const QColor &ink, bool display)
{
    // Results stay valid for the run: streaming rebuilds typeset each formula once.
    static QCache<QString, FormulaHolder> cache(2000);
    const QString key = QStringLiteral("%1|%2|%3|%4|%5")
                            .arg(quintptr(&typesetter))
                            .arg(size)
                            .arg(ink.rgba())
                            .arg(display)
                            .arg(tex);
    if (FormulaHolder *hit = cache.object(key))
        return hit->formula;
    auto formula = typesetter.typeset(tex, size, ink, display);
    cache.insert(key, new FormulaHolder{formula});
    return formula;
}

} // namespace

void LatexNode::build(DocumentBuilder &builder) const
{
    const MarkdownConfig &config = builder.config();
    // Without a parent style, the paragraph text style is used.
    const TextStyle base = parentStyle().value_or(config.p()->textStyle);
    const auto typesetter = builder.services().typesetter;
    // With no content or no typesetter, the matched source text is shown as plain text.
    if (_content.isEmpty() || !typesetter) {
        builder.insertText(_matched, base);
        return;
    }
    const double size = base.fontSize.value_or(16);
    // The ink follows dark mode and is part of the cache key, so switching modes typesets the
    // formula again.
    const QColor ink = config.darkMode ? QColor(Qt::white) : QColor(Qt::black);
    const auto formula = typesetCached(*typesetter, _content, size, ink, !_inline);
    // A failed typeset shows the matched source in the error colour.
    if (!formula) {
        TextStyle red = base;
        red.color = config.errorColor;
        builder.insertText(_matched, red);
        return;
    }
    QTextCharFormat format;
    base.applyTo(format);
    format.setObjectType(MathObjectType);
    format.setProperty(FormulaProperty, QVariant::fromValue(formula));
    // The matched source text travels with the formula in the object's format.
    format.setProperty(SourceTextProperty, _matched);
    format.setVerticalAlignment(QTextCharFormat::AlignMiddle);
    // Inline formulas go into the text line; display formulas go through insertDisplayObject.
    if (_inline)
        builder.insertObject(format);
    else
        builder.insertDisplayObject(format, 16);
}

} // namespace Markdown
