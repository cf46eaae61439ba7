// The left side of the main window: the menu rail (product site, settings)
// and the notes tree panel (header with the new-folder and new-chat buttons,
// the search field, and the tree of chats and folders). Both draw from
// the home page's tree and selection states and forward every click to them.
#pragma once

#include "models/note.h"

#include <QAbstractItemModel>
#include <QCache>
#include <QFont>
#include <QTextLayout>
#include <QStyledItemDelegate>
#include <QWidget>

#include <memory>

class ChatSelectionState;
class HomePageState;
class NotesTreeState;
class QLabel;
class QLineEdit;
class QProgressBar;
class QTimer;
class QTreeView;
class QVBoxLayout;
class QToolButton;

class MenuRail final : public QWidget
{
    Q_OBJECT

public:
    MenuRail(HomePageState *state, QWidget *parent = nullptr);
    void refresh();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    HomePageState *_state;
    QToolButton *_home;
    QToolButton *_settings;
};

// The notes tree as a real tree model: the root list (or the search
// results) at the top level, each folder's loaded children under it. It
// follows the state by comparing each list with what it shows and
// reporting row inserts, removals, moves and data changes, so views keep
// their current row, expansion and scroll position; a change of notebook,
// or of more than a few rows of the top level at once (entering or leaving
// a search), resets it.
class NotesTreeModel final : public QAbstractItemModel
{
    Q_OBJECT

public:
    enum Role {
        DepthRole = Qt::UserRole + 1,
        IsFolderRole,
        IsOpenRole,
        IsSelectedRole,
        NoteIdRole,
        SearchQueryRole,  // the text the results answer; "" outside search
        SnippetRole,      // QVariantList{excerpt, match start, match length}
    };

    NotesTreeModel(NotesTreeState *tree, ChatSelectionState *selection, QObject *parent = nullptr);
    ~NotesTreeModel() override;

    // Brings the model in line with the state.
    void refresh();

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    bool hasChildren(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    const Note &noteAt(const QModelIndex &index) const;
    // The index of a note shown in the tree, invalid when none is.
    QModelIndex indexOf(const QString &noteId) const;

    // Flat access in display order over the expanded folders (tests).
    int visibleRowCount() const;
    QModelIndex visibleRow(int row) const;
    const Note &noteAt(int row) const { return noteAt(visibleRow(row)); }
    int depthAt(int row) const { return visibleRow(row).data(DepthRole).toInt(); }

private:
    struct Node;
    void sync(Node *node, const QModelIndex &index, const QList<Note> &notes);
    static bool manySteps(const Node *node, const QList<Note> &notes);
    void rebuild(Node *node, const QList<Note> &notes);
    QModelIndex indexFor(const Node *node) const;
    Node *nodeOf(const QModelIndex &index) const;
    void collectVisible(const Node *node, QList<QModelIndex> &out) const;

    NotesTreeState *_tree;
    ChatSelectionState *_selection;
    std::unique_ptr<Node> _root;
    QString _notebookId;
};

class NotesTreeDelegate final : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static constexpr int rowHeight = 34;
    static constexpr int resultRowHeight = 52;  // title and excerpt
    static constexpr int markerWidth = 24;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    // Where the expand marker of a folder row is drawn.
    static QRect markerRect(const QRect &row, int depth);
    static QRect titleRect(const QRect &row, int depth, bool isFolder);

private:
    // A title shaped once for its width and font: redrawing a row (hover,
    // selection, scrolling back) draws the glyphs as they are, and a title
    // that fits is measured and drawn from the same shaping.
    const QTextLayout &titleLayout(const QString &text, int width, const QFont &font) const;
    // Shaped titles by width, font and text.
    mutable QCache<QString, QTextLayout> _titles{400};
};

class NotesPanel final : public QWidget
{
    Q_OBJECT

public:
    NotesPanel(HomePageState *state, QWidget *parent = nullptr);

    // The rows, the search mode and the damaged notebooks.
    void refresh();
    // The highlight of the selected row.
    void refreshSelection();
    // The search index's progress or failure under the tree.
    void refreshIndexStatus();
    QTreeView *treeView() const { return _tree; }
    QLineEdit *searchField() const { return _search; }
    NotesTreeModel *model() const { return _model; }
    QWidget *damagedList() const { return _damaged; }
    // The names shown for notebooks that could not be opened.
    QStringList damagedLabels() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void retranslate();
    void applyColors();
    void placeSearchButton();
    void showContextMenu(const QPoint &globalPos, const Note &note);
    void activate(const QModelIndex &index);
    void syncExpansion();
    void refreshDamaged();

    NotesTreeState *_treeState;
    ChatSelectionState *_selection;
    QLabel *_title;
    QToolButton *_newFolder;
    QToolButton *_newChat;
    QLineEdit *_search;
    QToolButton *_searchButton;
    QWidget *_line;           // between the search field and the tree
    QTreeView *_tree;
    QWidget *_damaged;
    QVBoxLayout *_damagedLayout;
    NotesTreeModel *_model;
    QTimer *_typing;          // search as you type, after a short pause
    QWidget *_indexStatus;    // index build progress, or why search scans
    QLabel *_indexText;
    QProgressBar *_indexBar;
    QString _shownSelection;  // the id drawn highlighted
};
