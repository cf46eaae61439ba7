#include "markdown/view/markdownwidget.h"

#include <QAbstractTextDocumentLayout>
#include <QWheelEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include <cmath>

namespace {

// The body: a read-only, selectable text that never scrolls itself; its
// height follows the document, which lays out again only from the block
// that changed (an appended piece re-lays out the last paragraph).
class TextBody final : public QTextEdit
{
public:
    explicit TextBody(QWidget *parent)
        : QTextEdit(parent)
    {
        setReadOnly(true);
        setUndoRedoEnabled(false);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setLineWrapMode(QTextEdit::WidgetWidth);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
        setFocusPolicy(Qt::ClickFocus);
        viewport()->setAutoFillBackground(false);
        setAutoFillBackground(false);
        setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
        document()->setDocumentMargin(0);
        document()->setUndoRedoEnabled(false);
        QFont larger = font();
        larger.setPointSizeF(larger.pointSizeF() * 1.08);
        setFont(larger);
    }

    bool hasHeightForWidth() const override { return true; }

    int heightForWidth(int width) const override
    {
        QTextDocument *doc = document();
        if (doc->isEmpty())
            return 0;
        // The viewport is as wide as the widget (no frame, no scroll bars).
        if (!qFuzzyCompare(doc->textWidth(), qreal(width)))
            doc->setTextWidth(width);
        return static_cast<int>(std::ceil(doc->documentLayout()->documentSize().height()));
    }

    QSize sizeHint() const override { return QSize(QTextEdit::sizeHint().width(), heightForWidth(width())); }
    QSize minimumSizeHint() const override { return QSize(0, 0); }

protected:
    void wheelEvent(QWheelEvent *event) override { event->ignore(); }  // the list scrolls
};

} // namespace

MarkdownWidget::MarkdownWidget(const QString &text, const MarkdownConfig &config, const MarkdownGenerator &generator,
                               QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    setInputs(text, config, generator);
}

void MarkdownWidget::setInputs(const QString &text, const MarkdownConfig &config, const MarkdownGenerator &generator)
{
    if (_body && text == _text)
        return;
    // A streamed reply grows at its end: add the new part only.
    if (_body && !_text.isEmpty() && text.size() > _text.size() && text.startsWith(_text)) {
        auto *body = static_cast<QTextEdit *>(_body);
        QTextCursor end(body->document());
        end.movePosition(QTextCursor::End);
        end.insertText(QStringView(text).mid(_text.size()).toString());
        _text = text;
        // The layouts cache heights per width: the body's changed.
        _body->updateGeometry();
        updateGeometry();
        return;
    }
    clearState();
    _text = text;
    _config = config;
    _generator = generator;
    updateState();
}

void MarkdownWidget::clearState()
{
    if (_body)
        static_cast<QTextEdit *>(_body)->clear();
}

void MarkdownWidget::updateState()
{
    if (!_body) {
        _body = new TextBody(this);
        layout()->addWidget(_body);
    }
    static_cast<QTextEdit *>(_body)->setPlainText(_text);
    _body->setVisible(!_text.isEmpty());  // an empty text is an empty list of zero height
    _body->updateGeometry();
    updateGeometry();
}

QString MarkdownWidget::selectedText() const
{
    return _body ? static_cast<QTextEdit *>(_body)->textCursor().selectedText().replace(QChar::ParagraphSeparator, u'\n')
                 : QString();
}

int MarkdownWidget::heightForWidth(int width) const
{
    return _body && !_text.isEmpty() ? _body->heightForWidth(width) : 0;
}

QSize MarkdownWidget::sizeHint() const
{
    return _body && !_text.isEmpty() ? _body->sizeHint() : QSize(0, 0);
}
