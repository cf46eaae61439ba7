#include "markdown/view/markdownwidget.h"

#include <QLabel>
#include <QVBoxLayout>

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
    clearState();
    _text = text;
    _config = config;
    _generator = generator;
    updateState();
}

void MarkdownWidget::clearState()
{
    delete _body;
    _body = nullptr;
}

void MarkdownWidget::updateState()
{
    if (_text.isEmpty())
        return; // an empty text is an empty list of zero height
    _body = new QLabel(this);
    _body->setTextFormat(Qt::PlainText);
    _body->setWordWrap(true);
    _body->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    _body->setContextMenuPolicy(Qt::DefaultContextMenu);
    _body->setText(_text);
    QFont font = _body->font();
    font.setPointSizeF(font.pointSizeF() * 1.08);
    _body->setFont(font);
    layout()->addWidget(_body);
}

QString MarkdownWidget::selectedText() const
{
    return _body ? _body->selectedText() : QString();
}

int MarkdownWidget::heightForWidth(int width) const
{
    return _body ? _body->heightForWidth(width) : 0;
}

QSize MarkdownWidget::sizeHint() const
{
    return _body ? _body->sizeHint() : QSize(0, 0);
}
