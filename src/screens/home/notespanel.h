// The left side of the main window: the menu rail (product site, settings)
// and the notes tree panel (header with the new-folder and new-chat buttons,
// the search field, and the tree of chats and folders). Both draw from
// HomePageState and forward every click to it.
#pragma once

#include "models/note.h"

#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <QWidget>

class HomePageState;
class QLabel;
class QLineEdit;
class QListView;
class QProgressBar;
class QTimer;
class QToolButton;

class MenuRail final : public QWidget
{
    Q_OBJECT

public:
    MenuRail(HomePageState *state, QWidget *parent = nullptr);
    void refresh();

private:
    HomePageState *_state;
    QToolButton *_home;
    QToolButton *_settings;
};

// The visible rows of the tree, derived from the state on every refresh.
class NotesTreeModel final : public QAbstractListModel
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

    explicit NotesTreeModel(HomePageState *state, QObject *parent = nullptr);

    void refresh();
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    const Note &noteAt(int row) const;
    int depthAt(int row) const;

private:
    struct Row
    {
        Note note;
        int depth;
    };
    HomePageState *_state;
    QList<Row> _rows;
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
};

class NotesPanel final : public QWidget
{
    Q_OBJECT

public:
    NotesPanel(HomePageState *state, QWidget *parent = nullptr);

    void refresh();
    QListView *treeView() const { return _tree; }
    QLineEdit *searchField() const { return _search; }
    NotesTreeModel *model() const { return _model; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void retranslate();
    void applyColors();
    void placeSearchButton();
    void refreshIndexStatus();
    void showContextMenu(const QPoint &globalPos, const Note &note);

    HomePageState *_state;
    QLabel *_title;
    QToolButton *_newFolder;
    QToolButton *_newChat;
    QLineEdit *_search;
    QToolButton *_searchButton;
    QListView *_tree;
    NotesTreeModel *_model;
    QTimer *_typing;          // search as you type, after a short pause
    QWidget *_indexStatus;    // index build progress, or why search scans
    QLabel *_indexText;
    QProgressBar *_indexBar;
};
