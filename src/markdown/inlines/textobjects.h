// Draws the text objects of rendered Markdown: images (with a loading mark
// and the broken-image fall-back) and typeset formulas. One shared handler,
// registered on every rendered document's layout.
#pragma once

#include <QObject>
#include <QTextObjectInterface>

namespace Markdown {

class TextObjects final : public QObject, public QTextObjectInterface
{
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)

public:
    static TextObjects *instance();
    void registerOn(QTextDocument *document);

    QSizeF intrinsicSize(QTextDocument *document, int position, const QTextFormat &format) override;
    void drawObject(QPainter *painter, const QRectF &rect, QTextDocument *document, int position,
                    const QTextFormat &format) override;

    // Draws the broken-image icon into a square.
    static void drawBrokenImage(QPainter *painter, const QRectF &square, const QColor &color);

private:
    using QObject::QObject;
};

} // namespace Markdown
