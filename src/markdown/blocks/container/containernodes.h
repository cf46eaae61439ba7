// Container blocks: block quotes, lists and their items, tables.
#pragma once

#include "markdown/config/markdownconfig.h"
#include "markdown/parser/node.h"
#include "markdown/spannode.h"

namespace Markdown {

// Indents its children by the side width plus left padding and records a QuoteBar decoration from
// the first block built inside to the last. When the children add no piece and no block, an empty
// block is started so the bar still has something to span.
class BlockquoteNode final : public ElementNode
{
public:
    explicit BlockquoteNode(std::shared_ptr<const BlockquoteConfig> config) : _config(std::move(config)) { }
    Kind kind() const override { return Kind::Blockquote; }
    BuildTask buildSteps(DocumentBuilder &builder) const override;

protected:
    // Only the quote's text colour, under the parent's style.
    std::optional<TextStyle> computeStyle() const override;

private:
    std::shared_ptr<const BlockquoteConfig> _config;
};

class UlOrOLNode final : public ElementNode
{
public:
    // Reads the "start" attribute, with a later one overriding an earlier one. A value that is not
    // an integer falls back to 1.
    UlOrOLNode(const QString &tag, const QList<Node::Attribute> &attributes, std::shared_ptr<const ListConfig> config);
    Kind kind() const override { return Kind::UlOrOL; }
    const QString &tag() const { return _tag; }
    // Numbers list items in the order they are accepted.
    void accept(std::unique_ptr<SpanNode> child) override;
    BuildTask buildSteps(DocumentBuilder &builder) const override;

private:
    QString _tag;
    std::shared_ptr<const ListConfig> _config;
    // The zero-based index handed to the next accepted List child; the item shows it plus one.
    // With start="3" this begins at 2, so the first item reads "3.".
    int _nextNumber = 0;
};

// Picks its marker in this order: a checkbox when the first child is an Input (that child is then
// not built), a number when its parent list's tag is "ol", and a bullet at its depth otherwise.
class ListNode final : public ElementNode
{
public:
    explicit ListNode(std::shared_ptr<const ListConfig> config) : _config(std::move(config)) { }
    Kind kind() const override { return Kind::List; }
    int index() const { return _index; }
    void setIndex(int index) { _index = index; }
    bool isOrdered() const;
    bool isCheckbox() const;
    // List containers above the item's own list.
    int depth() const;
    BuildTask buildSteps(DocumentBuilder &builder) const override;

private:
    std::shared_ptr<const ListConfig> _config;
    int _index = 0;
};

// Lays a table out in one of three ways. At the top level with more than 16 columns it becomes a
// grid. Past 64 columns elsewhere it becomes rows of text. Otherwise it is a QTextTable, split
// past 128 cells into bands of 64 cells with shared column widths, so 10 columns by 20 rows gives
// bands of 6 rows.
class TableNode final : public ElementNode
{
public:
    explicit TableNode(std::shared_ptr<const TableConfig> config) : _config(std::move(config)) { }
    Kind kind() const override { return Kind::Table; }
    BuildTask buildSteps(DocumentBuilder &builder) const override;

private:
    std::shared_ptr<const TableConfig> _config;
};

// Bold (weight 700) applies only when there is no parent style; a parent style is passed on
// unchanged.
class THeadNode final : public ElementNode
{
public:
    explicit THeadNode(std::shared_ptr<const PConfig> p) : _p(std::move(p)) { }
    Kind kind() const override { return Kind::THead; }

protected:
    std::optional<TextStyle> computeStyle() const override;

private:
    std::shared_ptr<const PConfig> _p;
};

class TBodyNode final : public ElementNode
{
public:
    explicit TBodyNode(std::shared_ptr<const PConfig> p) : _p(std::move(p)) { }
    Kind kind() const override { return Kind::TBody; }

protected:
    std::optional<TextStyle> computeStyle() const override;

private:
    std::shared_ptr<const PConfig> _p;
};

// Rows and header cells pass their section's style on, so the head's weight
// reaches the header text.
class TrNode final : public ElementNode
{
public:
    Kind kind() const override { return Kind::Tr; }

protected:
    std::optional<TextStyle> computeStyle() const override { return parentStyle(); }
};

class ThNode final : public ElementNode
{
public:
    Kind kind() const override { return Kind::Th; }

protected:
    std::optional<TextStyle> computeStyle() const override { return parentStyle(); }
};

// The table uses this alignment only for body rows; head cells are centred whatever it says.
class TdNode final : public ElementNode
{
public:
    explicit TdNode(const QList<Node::Attribute> &attributes);
    Kind kind() const override { return Kind::Td; }
    // Left, centre or right from the "align" attribute; start when absent.
    Qt::Alignment alignment() const { return _alignment; }

protected:
    std::optional<TextStyle> computeStyle() const override { return parentStyle(); }

private:
    Qt::Alignment _alignment = Qt::AlignLeft;
};

} // namespace Markdown
