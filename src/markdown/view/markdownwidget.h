// The view under every chat message: shows a Markdown text as formatted
// blocks, exactly as tall as its content (it sits in the chat panel's own
// scrolling list), with text selectable by mouse across all blocks, "Copy"
// and "Select all" in its context menu, links opened on click (http, https
// and mailto only; every link shows its target as a tooltip), images opened
// in a viewer, and a copy button on every code block. Code lines do not
// wrap: a code box too narrow for them scrolls sideways with a horizontal
// wheel, Shift and the wheel, its scroll bar, or a selection dragged past
// its edge.
//
// New inputs that extend the previous text (a streaming reply) rebuild only
// the blocks at the end (see MarkdownRenderer).
#pragma once

#include "markdown/config/markdownconfig.h"
#include "markdown/markdowngenerator.h"
#include "markdown/markdownrenderer.h"

#include <QFutureWatcher>
#include <QTimer>
#include <QWidget>

#include <functional>

using MarkdownConfig = Markdown::MarkdownConfig;
using MarkdownGenerator = Markdown::MarkdownGenerator;

class MarkdownWidget final : public QWidget
{
    Q_OBJECT

public:
    MarkdownWidget(const QString &text, const MarkdownConfig &config, const MarkdownGenerator &generator,
                   QWidget *parent = nullptr);
    ~MarkdownWidget() override;

    // New inputs: the blocks from the first changed one are rebuilt.
    void setInputs(const QString &text, const MarkdownConfig &config, const MarkdownGenerator &generator);
    QString text() const { return _pending.isEmpty() ? _renderer.text() : _pending; }
    // A long new text is built, and a long content laid out, in slices over
    // the next frames; true until the last slice is in.
    bool isBuilding() const { return !_pending.isEmpty() || _layingOut || _renderer.busy(); }
    // Some code lines are still shown plain: they are coloured in slices.
    bool isColouring() const { return _renderer.colouringPending(); }
    // The text of the current selection, "" when nothing is selected.
    QString selectedText() const;
    bool hasSelection() const;
    void selectAll();
    void clearSelection();
    // Copies the selection as plain text to the clipboard.
    void copy() const;

    const Markdown::MarkdownRenderer &renderer() const { return _renderer; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return QSize(0, 0); }

    // Opens a link with the system's handler; tests replace it.
    static void setLinkOpener(std::function<void(const QUrl &)> opener);

signals:
    // A link was clicked; `opened` is false for a target that is not opened.
    void linkActivated(const QString &href, bool opened);
    // A code block's copy button put its code on the clipboard.
    void codeCopied(const QString &code);
    // The content changed its height on its own (an image loaded).
    void contentHeightChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool event(QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    struct Position
    {
        int block = -1;
        int offset = 0;
        bool operator==(const Position &) const = default;
        bool operator<(const Position &o) const { return block < o.block || (block == o.block && offset < o.offset); }
    };

    Position positionAt(const QPointF &point) const;
    // The block under a point and the point in its coordinates.
    int blockUnder(const QPointF &point, QPointF *local) const;
    void ensureLayout() const;
    // Lays out for `width` for at most one turn's budget and queues the
    // rest; true when everything is laid out.
    bool layOut(int width) const;
    void onImageChanged(const QString &source);
    void buildSlices();
    void queueSlices();
    // The renderer is at a long update: go on when it can.
    bool waitForRenderer();
    void discardLater(std::vector<std::unique_ptr<Markdown::BlockDocument>> blocks);
    // Where the drawing starts to differ after an incremental update that
    // kept the first `kept` blocks and replaced the ones after (px).
    double unchangedTop(int kept, const std::vector<std::unique_ptr<Markdown::BlockDocument>> &replaced) const;
    // Code lines not coloured yet are coloured on later turns of the event
    // loop, a slice at a time.
    void scheduleColouring();
    void colourSlice();

    mutable Markdown::MarkdownRenderer _renderer;
    mutable int _layoutWidth = -1;
    Position _anchor;
    Position _focus;
    bool _selecting = false;
    QString _pressedHref;
    QString _pressedImage;
    QPointF _pressPoint;
    QString _pending;      // the whole text while it is built in slices
    QFutureWatcher<void> _parseWatcher; // a long text parsed on a worker
    mutable QTimer _sliceTimer;
    mutable bool _sliceQueued = false;
    mutable bool _layingOut = false; // laid out in part, the rest queued
    std::vector<std::unique_ptr<Markdown::BlockDocument>> _discarded; // deleted a few per turn
    qsizetype _sliceChars = 2048; // the next slice's size, from what the last one cost
    bool _colourQueued = false;
    // A code box's scroll bar being dragged: block, code box, where the
    // drag began and the scroll then.
    struct CodeDrag
    {
        int block = -1;
        int box = -1;
        double startX = 0;
        double startScroll = 0;
    };
    CodeDrag _codeDrag;
    // Scrolls the code box under a point sideways by `dx` px; true when it moved.
    bool scrollCodeAt(const QPointF &point, double dx);
};
