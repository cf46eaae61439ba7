// One node of the Markdown element tree: an element (tag, attributes, ordered
// children) or a text node. Raw HTML is a text node too (the view shows it as
// typed); only the HTML writer tells it apart. Kept small on purpose: a reply
// is parsed again on every streamed chunk.
#pragma once

#include <QList>
#include <QPair>
#include <QString>

#include <memory>
#include <vector>

namespace Markdown {

class NodeVisitor;

class Node final
{
public:
    // RawHtml stands inline; RawHtmlBlock is an HTML block of its own.
    enum class Kind : quint8 { Element, Text, RawHtml, RawHtmlBlock };
    using Attribute = QPair<QString, QString>;
    using List = std::vector<std::unique_ptr<Node>>;

    static std::unique_ptr<Node> element(const QString &tag);
    static std::unique_ptr<Node> text(const QString &text);
    static std::unique_ptr<Node> rawHtml(const QString &html, bool block = false);

    Kind kind() const { return _kind; }
    bool isElement() const { return _kind == Kind::Element; }
    // Raw HTML counts as text for every consumer but the HTML writer.
    bool isText() const { return _kind != Kind::Element; }
    bool isRawHtml() const { return _kind == Kind::RawHtml || _kind == Kind::RawHtmlBlock; }

    // The tag of an element; empty for text nodes.
    QString tag() const { return isElement() ? _value : QString(); }
    // The text of a text node; empty for elements.
    QString text() const { return isText() ? _value : QString(); }
    void setText(const QString &text);
    // Appends in place (amortised constant time per character).
    void appendText(QStringView text);

    const QList<Attribute> &attributes() const { return _attributes; }
    bool hasAttribute(QStringView name) const;
    QString attribute(QStringView name, const QString &fallback = {}) const;
    void setAttribute(const QString &name, const QString &value);

    const List &children() const { return _children; }
    List &children() { return _children; }
    Node *appendChild(std::unique_ptr<Node> child);

    // Concatenated text of all descendant text nodes (the text itself for a
    // text node).
    QString textContent() const;

    // Element: before, children in order, after. Text: visitText.
    void accept(NodeVisitor &visitor) const;

    // Source lines (0-based, inclusive) a top-level node came from; -1 when
    // not recorded (nested nodes).
    int firstLine() const { return _firstLine; }
    int lastLine() const { return _lastLine; }
    void setLineRange(int first, int last)
    {
        _firstLine = first;
        _lastLine = last;
    }

    Node(Kind kind, const QString &value) : _value(value), _kind(kind) { }

private:
    void appendTextContent(QString &out) const;

    QString _value;
    QList<Attribute> _attributes;
    List _children;
    int _firstLine = -1;
    int _lastLine = -1;
    Kind _kind;
};

} // namespace Markdown
