// Inline kinds: emphasis, strong, strike-through, inline code, links, line
// breaks, images, task-list check boxes and formulas.
#pragma once

#include "markdown/config/markdownconfig.h"
#include "markdown/parser/node.h"
#include "markdown/spannode.h"

namespace Markdown {

class StrongNode final : public ElementNode
{
public:
    Kind kind() const override { return Kind::Strong; }

protected:
    std::optional<TextStyle> computeStyle() const override;
};

class EmNode final : public ElementNode
{
public:
    Kind kind() const override { return Kind::Em; }

protected:
    std::optional<TextStyle> computeStyle() const override;
};

class DelNode final : public ElementNode
{
public:
    Kind kind() const override { return Kind::Del; }

protected:
    std::optional<TextStyle> computeStyle() const override;
};

// Inline code: its own text in the code style; its children never render.
class CodeNode final : public ElementNode
{
public:
    CodeNode(QString text, std::shared_ptr<const CodeConfig> config) : _text(std::move(text)), _config(std::move(config))
    {
    }
    Kind kind() const override { return Kind::Code; }
    void build(DocumentBuilder &builder) const override;
    // Written at once (no children to pause between).
    BuildTask buildSteps(DocumentBuilder &builder) const override { return SpanNode::buildSteps(builder); }

protected:
    std::optional<TextStyle> computeStyle() const override;

private:
    QString _text;
    std::shared_ptr<const CodeConfig> _config;
};

class LinkNode final : public ElementNode
{
public:
    LinkNode(const QList<Node::Attribute> &attributes, std::shared_ptr<const LinkConfig> config);
    Kind kind() const override { return Kind::Link; }
    const QString &href() const { return _href; }
    BuildTask buildSteps(DocumentBuilder &builder) const override;

protected:
    std::optional<TextStyle> computeStyle() const override;

private:
    QString _href;
    std::shared_ptr<const LinkConfig> _config;
};

class BrNode final : public SpanNode
{
public:
    Kind kind() const override { return Kind::Br; }
    void build(DocumentBuilder &builder) const override;
};

class ImageNode final : public SpanNode
{
public:
    explicit ImageNode(const QList<Node::Attribute> &attributes);
    Kind kind() const override { return Kind::Image; }
    const QString &source() const { return _source; }
    const QString &alt() const { return _alt; }
    void build(DocumentBuilder &builder) const override;

private:
    QString _source;
    QString _alt;
    std::optional<double> _width;
    std::optional<double> _height;
};

class InputNode final : public SpanNode
{
public:
    explicit InputNode(const QList<Node::Attribute> &attributes);
    Kind kind() const override { return Kind::Input; }
    bool checked() const { return _checked; }
    void build(DocumentBuilder &builder) const override;

private:
    bool _checked = false;
};

class LatexNode final : public SpanNode
{
public:
    LatexNode(const QList<Node::Attribute> &attributes, QString matched);
    Kind kind() const override { return Kind::Latex; }
    const QString &content() const { return _content; }
    bool isInline() const { return _inline; }
    void build(DocumentBuilder &builder) const override;

private:
    QString _content;
    QString _matched;
    bool _inline = true;
};

} // namespace Markdown
