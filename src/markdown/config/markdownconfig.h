// Settings of the Markdown view, per tag. The chat panel passes the code
// block settings (PreConfig) with a wrapper that frames each code block.
#pragma once

#include <QColor>
#include <QString>

#include <functional>

class QWidget;

struct PreConfig
{
    double padding = 16;
    QColor fill = QColor::fromRgba(0xFFEFF1F3);
    double radius = 8;
    double marginTop = 8;
    double marginBottom = 8;
    double textSize = 16.0;
    QString language = QStringLiteral("bash");
    // Frames a code block: given the block, its code text and its language,
    // returns the widget to show instead. Empty: the block as it is.
    std::function<QWidget *(QWidget *block, const QString &code, const QString &language)> wrapper;
};

struct MarkdownConfig
{
    PreConfig pre;
};

// How text is turned into blocks: which extra syntaxes the parser tries and
// the margins around each block.
struct MarkdownGenerator
{
    bool mathSyntax = true;  // "$…$" and "$$…$$" as math
    double blockMarginTop = 8;
    double blockMarginBottom = 8;
};
