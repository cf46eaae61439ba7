// The view under every chat message: shows a Markdown text, sized to its
// content and selectable with the mouse. It rebuilds from scratch whenever
// it is given new inputs, which is how a streaming reply grows on screen.
//
// For now the text is shown as written (plain, wrapped, selectable); the
// formatted rendering replaces the inside of this class, not its interface.
// A new text that extends the current one (a streamed reply) is appended,
// so that only the last paragraph is laid out again.
#pragma once

#include "markdown/config/markdownconfig.h"

#include <QWidget>


class MarkdownWidget final : public QWidget
{
    Q_OBJECT

public:
    MarkdownWidget(const QString &text, const MarkdownConfig &config, const MarkdownGenerator &generator,
                   QWidget *parent = nullptr);

    // New inputs: the blocks are rebuilt (clearState, then updateState).
    void setInputs(const QString &text, const MarkdownConfig &config, const MarkdownGenerator &generator);
    QString text() const { return _text; }
    // The text of the current selection, "" when nothing is selected.
    QString selectedText() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

private:
    void updateState();
    void clearState();

    QString _text;
    MarkdownConfig _config;
    MarkdownGenerator _generator;
    QWidget *_body = nullptr;
};
