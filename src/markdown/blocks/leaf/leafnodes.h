// Leaf blocks: headings, paragraphs, code blocks and thematic breaks.
#pragma once

#include "markdown/config/markdownconfig.h"
#include "markdown/spannode.h"

namespace Markdown {

class Node;

class HeadingNode final : public ElementNode
{
public:
    explicit HeadingNode(std::shared_ptr<const HeadingConfig> config) : _config(std::move(config)) { }
    Kind kind() const override { return Kind::Heading; }
    int level() const { return _config->level(); }
    BuildTask buildSteps(DocumentBuilder &builder) const override;

protected:
    std::optional<TextStyle> computeStyle() const override;

private:
    std::shared_ptr<const HeadingConfig> _config;
};

class ParagraphNode final : public ElementNode
{
public:
    explicit ParagraphNode(std::shared_ptr<const PConfig> config) : _config(std::move(config)) { }
    Kind kind() const override { return Kind::Paragraph; }
    BuildTask buildSteps(DocumentBuilder &builder) const override;

protected:
    std::optional<TextStyle> computeStyle() const override;

private:
    std::shared_ptr<const PConfig> _config;
};

class CodeBlockNode final : public ElementNode
{
public:
    // `element` is the "pre" element: its text and its code child's language.
    CodeBlockNode(const Node &element, std::shared_ptr<const PreConfig> config);
    Kind kind() const override { return Kind::CodeBlock; }
    // The language of the fence ("" when the block names none).
    const QString &language() const { return _language; }
    const QString &code() const { return _code; }
    // The lines shown: leading and trailing blank lines dropped, the
    // indentation of every line kept.
    static QStringList displayLines(const QString &code);
    void build(DocumentBuilder &builder) const override;
    // Written at once (no children to pause between).
    BuildTask buildSteps(DocumentBuilder &builder) const override { return SpanNode::buildSteps(builder); }

protected:
    std::optional<TextStyle> computeStyle() const override;

private:
    std::shared_ptr<const PreConfig> _config;
    QString _language;
    QString _code;
};

class HrNode final : public SpanNode
{
public:
    explicit HrNode(std::shared_ptr<const HrConfig> config) : _config(std::move(config)) { }
    Kind kind() const override { return Kind::Hr; }
    void build(DocumentBuilder &builder) const override;

private:
    std::shared_ptr<const HrConfig> _config;
};

} // namespace Markdown
