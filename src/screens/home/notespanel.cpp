/*
 * Builds the home screen's left side: a narrow rail with home and settings buttons, and a notes
 * panel with a header, a search field, a tree of notes and folders, a list of notebooks that
 * failed to open, and the search index status. NotesTreeModel mirrors NotesTreeState's notes and
 * loaded folder contents as a tree of Nodes matched by note id. On each refresh it either reports
 * row-by-row changes through sync() or resets once through rebuild(). NotesTreeDelegate paints
 * each row itself: indent, chevron, icon, title, and for search results the marked match and an
 * excerpt. NotesPanel::refresh() pushes the state into the widgets, refreshing the model before it
 * reapplies expansion and selection, because those look up the model's indexes. Event filters on
 * the search field, the tree and its viewport turn keys and clicks into calls on the tree and
 * selection states, which later call refresh() again.
 */
#include "screens/home/notespanel.h"

#include "components/icons.h"
#include "components/widgetcolors.h"
#include "controllers/themecontroller.h"
#include "controllers/translationcontroller.h"
#include "screens/home/homelayoutstate.h"
#include "screens/home/homepagestate.h"
#include "utils/apptranslations.h"
#include "utils/dependencycontainer.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QTreeView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QWidgetAction>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <unordered_map>

namespace {

// Makes a square, flat tool button with a pointing cursor; the icon takes five eighths of the side
// in integer arithmetic, so 32 gives 20, 40 gives 25 and 26 gives 16.
QToolButton *iconButton(QWidget *parent, int size = 32)
{
    auto *button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFixedSize(size, size);
    button->setIconSize(QSize(size * 5 / 8, size * 5 / 8));
    return button;
}

// Draws text on one line in rect, the characters [start, start + length)
// on a rounded highlight; elides at the right where the line is too long.
void drawMarkedText(QPainter *painter, const QRect &rect, const QString &text, qsizetype start, qsizetype length,
                    const QColor &mark)
{
    const QFontMetrics metrics(painter->font());
    // A span that is empty, starts before the text or runs past its end (size 10, start 8, length
    // 3 ends at 11) is drawn as plain elided text with no highlight.
    if (start < 0 || length <= 0 || start + length > text.size()) {
        painter->drawText(rect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                          metrics.elidedText(text, Qt::ElideRight, rect.width()));
        return;
    }
    const QString before = text.left(start);
    const QString match = text.mid(start, length);
    // The highlight's left edge is the pixel width of the text before the match, measured in the
    // painter's current font, so the caller must set the font first.
    const int x0 = rect.left() + metrics.horizontalAdvance(before);
    const int width = metrics.horizontalAdvance(match);
    if (x0 < rect.right()) {
        // The box reaches one pixel past the match on each side, is clipped at the rect's right
        // edge, and is one line tall and centred. With rect right 99, x0 90 and a 30 px match, it
        // is min(32, 10) = 10 px wide.
        const QRect box(x0 - 1, rect.center().y() - metrics.height() / 2, std::min(width + 2, rect.right() - x0 + 1),
                        metrics.height());
        // Pen and brush are changed only for the box and restored, so the text below is drawn with
        // the pen the caller set.
        painter->save();
        painter->setPen(Qt::NoPen);
        painter->setBrush(mark);
        painter->drawRoundedRect(box, 3, 3);
        painter->restore();
    }
    // The text is drawn after the box so that it lies on top of the highlight.
    painter->drawText(rect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                      metrics.elidedText(text, Qt::ElideRight, rect.width()));
}

} // namespace

// ---------------------------------------------------------------- rail

MenuRail::MenuRail(HomePageState *state, QWidget *parent)
    : QWidget(parent)
    , _state(state)
    , _home(iconButton(this, 40))
    , _settings(iconButton(this, 40))
{
    setObjectName(QStringLiteral("menuRail"));
    // The width comes from HomeLayoutState's rail width, so the rail and the home layout agree on
    // it.
    setFixedWidth(static_cast<int>(HomeLayoutState::railWidth));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(7, 12, 7, 14);
    // The home icon is set only once, here. The settings icon depends on the theme colour and is
    // set again in refresh().
    _home->setIcon(Icons::get(QStringLiteral("parvello"), QColor()));
    _home->setIconSize(QSize(30, 30));
    layout->addWidget(_home, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    layout->addWidget(_settings, 0, Qt::AlignHCenter);
    connect(_home, &QToolButton::clicked, this, [this] { _state->_clickHomepage(); });
    connect(_settings, &QToolButton::clicked, this, [this] { _state->_clickSettings(); });
    // Each controller is looked up and, only when it is registered, connected so that the rail
    // refreshes on theme and language changes. The refresh() below runs once either way.
    if (auto *theme = DependencyContainer::find<ThemeController>())
        connect(theme, &ThemeController::themeChanged, this, &MenuRail::refresh);
    if (auto *translations = DependencyContainer::find<TranslationController>())
        connect(translations, &TranslationController::currentLocaleChanged, this, &MenuRail::refresh);
    refresh();
}

// Reapplies the two things that depend on the theme or the language: the settings icon's colour
// and both tooltips. update() makes paintEvent fill with the new surface colour.
void MenuRail::refresh()
{
    const ColorScheme c = ThemeController::activeColors();
    update();
    _settings->setIcon(Icons::get(QStringLiteral("settings"), c.onSurfaceVariant));
    _home->setToolTip(AppTranslations::tr(QStringLiteral("homepage.home")));
    _settings->setToolTip(AppTranslations::tr(QStringLiteral("homepage.settings")));
}

void MenuRail::paintEvent(QPaintEvent *)
{
    // The rail fills its whole rect with the active theme's surfaceContainer colour on every
    // paint.
    QPainter(this).fillRect(rect(), ThemeController::activeColors().surfaceContainer);
}

// ---------------------------------------------------------------- model

struct NotesTreeModel::Node
{
    Note note;
    Node *parent = nullptr;
    // Must equal the node's position in its parent's children: createIndex() and indexFor() use it
    // as the row. Every insert, erase or move is followed by renumber().
    int row = 0;     // index in the parent's children
    // Each child gets its parent's depth + 1, so top-level notes have depth 0; the delegate
    // indents by it.
    int depth = -1;  // -1 for the invisible root
    std::vector<std::unique_ptr<Node>> children;

    // Notes without an id all give the empty string, so they share one key in every id lookup
    // below.
    QString id() const { return note.id().value_or(QString()); }
    void renumber()
    {
        // Rewrites every child's row from its position, in time linear in the children, after any
        // change to the list.
        for (size_t i = 0; i < children.size(); ++i)
            children[i]->row = static_cast<int>(i);
    }
};

NotesTreeModel::NotesTreeModel(NotesTreeState *tree, ChatSelectionState *selection, QObject *parent)
    : QAbstractItemModel(parent)
    , _tree(tree)
    , _selection(selection)
    , _root(std::make_unique<Node>())
{
}

// Defined in this file, after Node is complete, because destroying std::unique_ptr<Node> needs the
// full type.
NotesTreeModel::~NotesTreeModel() = default;

void NotesTreeModel::refresh()
{
    // With no notebook selected the id is empty; leaving a notebook then also counts as a change
    // and clears the tree.
    const QString notebookId = _tree->selectedNotebook() ? _tree->selectedNotebook()->id() : QString();
    if (notebookId != _notebookId) {
        // Another notebook: nothing of the old tree carries over.
        beginResetModel();
        _root = std::make_unique<Node>();
        _notebookId = notebookId;
        endResetModel();
    }
    const QList<Note> &notes = _tree->notes();
    // Only the top level is counted. Changes inside folders never choose a reset and go to sync()
    // on the next line.
    if (manySteps(_root.get(), notes)) {
        // Entering or leaving a search in a large notebook replaces
        // thousands of rows: one reset costs the view far less than a
        // signal per row (each of which it answers in time linear in the
        // rows). The view's expansion and current row are set again by the
        // panel from the state; the list starts at its top.
        beginResetModel();
        // Inside the reset, rebuild() changes nodes without emitting row signals; the view
        // re-reads everything at endResetModel().
        rebuild(_root.get(), notes);
        endResetModel();
        return;
    }
    // Emits one remove, move or insert per changed row and dataChanged for changed notes,
    // recursing into every loaded folder.
    sync(_root.get(), QModelIndex(), notes);
}

// Whether sync() would report more than a few row changes to bring node's
// children in line with notes. Runs sync's own steps on the ids alone, and
// stops counting when there are too many.
bool NotesTreeModel::manySteps(const Node *node, const QList<Note> &notes)
{
    // More than 32 simulated steps means a reset; 32 or fewer go through sync().
    constexpr int kMostSteps = 32;
    QSet<QString> wanted;
    wanted.reserve(notes.size());
    for (const Note &note : notes)
        wanted.insert(note.id().value_or(QString()));
    QStringList ids;
    ids.reserve(static_cast<qsizetype>(node->children.size()));
    int steps = 0;
    // Each current child whose id is not wanted counts as one removal; the others are copied in
    // their current order, as sync's first pass leaves them.
    for (const auto &child : node->children) {
        if (wanted.contains(child->id()))
            ids.append(child->id());
        else if (++steps > kMostSteps)
            return true;
    }
    // Replays sync's second pass on ids. For children [a, b, c] and notes [c, a, b], position 0
    // holds a, not c: one step moves c from 2 to 0, and then a and b match, so the count is 1.
    for (qsizetype i = 0; i < notes.size(); ++i) {
        const QString id = notes.at(i).id().value_or(QString());
        if (i < ids.size() && ids.at(i) == id)
            continue;
        if (++steps > kMostSteps)
            return true;
        // Searches only after position i, as sync() does, so duplicate ids count the same way in
        // both.
        const qsizetype from = ids.indexOf(id, i + 1);
        if (from >= 0)
            ids.move(from, i);
        else
            ids.insert(i, id);
    }
    return false;
}

// Makes node's children the given notes without reporting anything (inside
// a model reset); rows of notes already shown keep their nodes, and with
// them the loaded children of folders.
void NotesTreeModel::rebuild(Node *node, const QList<Note> &notes)
{
    // The old children are keyed by id. For duplicate ids, emplace keeps the first node, and the
    // later ones are destroyed with this map at the end of the function.
    std::unordered_map<QString, std::unique_ptr<Node>> old;
    for (auto &child : node->children)
        old.emplace(child->id(), std::move(child));
    node->children.clear();
    node->children.reserve(static_cast<size_t>(notes.size()));
    for (const Note &note : notes) {
        std::unique_ptr<Node> child;
        const auto found = old.find(note.id().value_or(QString()));
        // A node is taken at most once: after the move the map holds null. A second note with the
        // same id therefore gets a fresh node instead of sharing one.
        if (found != old.end() && found->second) {
            child = std::move(found->second);
        } else {
            child = std::make_unique<Node>();
            // Only a fresh node needs parent and depth. A reused node came from this same node's
            // children, so both are still right.
            child->parent = node;
            child->depth = node->depth + 1;
        }
        // Every row takes the new note, reused or not, so titles and flags are always current
        // after a rebuild.
        child->note = note;
        node->children.push_back(std::move(child));
    }
    node->renumber();
    // Recurses only into notes whose isFolder() is 1 and whose children the state has loaded. A
    // reused folder without a loaded entry keeps its old children.
    const auto &loaded = _tree->folderChildren();
    for (auto &child : node->children) {
        if (child->note.isFolder() != 1)
            continue;
        const auto entry = loaded.constFind(child->id());
        if (entry != loaded.cend())
            rebuild(child.get(), entry.value());
    }
}

void NotesTreeModel::sync(Node *node, const QModelIndex &index, const QList<Note> &notes)
{
    auto &children = node->children;
    // Rows that are no longer there.
    QSet<QString> wanted;
    wanted.reserve(notes.size());
    for (const Note &note : notes)
        wanted.insert(note.id().value_or(QString()));
    // Walks backwards so that erasing row i leaves the rows still to visit at their indexes. Each
    // removal is reported on its own, and rows are renumbered before endRemoveRows.
    for (int i = static_cast<int>(children.size()) - 1; i >= 0; --i) {
        if (!wanted.contains(children[i]->id())) {
            beginRemoveRows(index, i, i);
            children.erase(children.begin() + i);
            node->renumber();
            endRemoveRows();
        }
    }
    // Rows in the new order: moved where they moved, inserted where new,
    // changed where their note changed.
    for (int i = 0; i < notes.size(); ++i) {
        const Note &note = notes.at(i);
        const QString id = note.id().value_or(QString());
        const int size = static_cast<int>(children.size());
        // At each position the first notes.size() children end up matching the list. Position i is
        // never past the end, because every earlier position was filled in place, by a move or by
        // an insert.
        if (i < size && children[i]->id() == id) {
            // In place.
        } else {
            int from = -1;
            for (int j = i + 1; j < size; ++j) {
                if (children[j]->id() == id) {
                    from = j;
                    break;
                }
            }
            if (from >= 0) {
                // The row moves up from `from` to i, so i is the row it is placed before, as
                // beginMoveRows expects within one parent.
                beginMoveRows(index, from, from, index, i);
                std::unique_ptr<Node> moved = std::move(children[from]);
                children.erase(children.begin() + from);
                children.insert(children.begin() + i, std::move(moved));
                node->renumber();
                endMoveRows();
            } else {
                beginInsertRows(index, i, i);
                auto fresh = std::make_unique<Node>();
                fresh->note = note;
                fresh->parent = node;
                fresh->depth = node->depth + 1;
                children.insert(children.begin() + i, std::move(fresh));
                node->renumber();
                endInsertRows();
                // A new row already carries the new note, so it skips the dataChanged check below.
                continue;
            }
        }
        Node *child = children[i].get();
        // Besides operator==, title and folder flag are compared explicitly. A row is redrawn only
        // when one of these tests finds a difference.
        if (!(child->note == note) || child->note.title() != note.title() || child->note.isFolder() != note.isFolder()) {
            child->note = note;
            const QModelIndex at = createIndex(i, 0, child);
            emit dataChanged(at, at);
        }
    }
    // Extra rows at the end (duplicates in the new list) go too.
    if (children.size() > static_cast<size_t>(notes.size())) {
        beginRemoveRows(index, static_cast<int>(notes.size()), static_cast<int>(children.size()) - 1);
        children.resize(notes.size());
        endRemoveRows();
    }
    // The loaded children of every folder.
    const auto &loaded = _tree->folderChildren();
    for (auto &child : children) {
        if (child->note.isFolder() != 1)
            continue;
        const auto entry = loaded.constFind(child->id());
        if (entry != loaded.cend())
            sync(child.get(), createIndex(child->row, 0, child.get()), entry.value());
    }
}

NotesTreeModel::Node *NotesTreeModel::nodeOf(const QModelIndex &index) const
{
    // An invalid index stands for the invisible root. Any valid index carries the Node it was
    // created with in its internal pointer.
    return index.isValid() ? static_cast<Node *>(index.internalPointer()) : _root.get();
}

QModelIndex NotesTreeModel::indexFor(const Node *node) const
{
    // The root and null both map to the invalid index. Other nodes use their stored row, so a
    // stale row would give a wrong index.
    if (!node || node == _root.get())
        return {};
    return createIndex(node->row, 0, const_cast<Node *>(node));
}

QModelIndex NotesTreeModel::index(int row, int column, const QModelIndex &parent) const
{
    const Node *node = nodeOf(parent);
    // Only column 0 exists. A row outside the parent's children gives an invalid index.
    if (column != 0 || row < 0 || row >= static_cast<int>(node->children.size()))
        return {};
    return createIndex(row, 0, node->children[row].get());
}

QModelIndex NotesTreeModel::parent(const QModelIndex &child) const
{
    if (!child.isValid())
        return {};
    // The parent index is built from the node's parent pointer; top-level rows get the invalid
    // index through the root.
    return indexFor(static_cast<Node *>(child.internalPointer())->parent);
}

int NotesTreeModel::rowCount(const QModelIndex &parent) const
{
    // Only column-0 items have children.
    if (parent.column() > 0)
        return 0;
    return static_cast<int>(nodeOf(parent)->children.size());
}

int NotesTreeModel::columnCount(const QModelIndex &) const
{
    return 1;
}

bool NotesTreeModel::hasChildren(const QModelIndex &parent) const
{
    // Only loaded children count: a folder whose contents the state has not loaded reports none.
    return rowCount(parent) > 0;
}

const Note &NotesTreeModel::noteAt(const QModelIndex &index) const
{
    // An invalid index returns the root's default-constructed note.
    return nodeOf(index)->note;
}

QModelIndex NotesTreeModel::indexOf(const QString &noteId) const
{
    // Breadth first: root rows are the common case.
    QList<const Node *> pending{_root.get()};
    while (!pending.isEmpty()) {
        const Node *node = pending.takeFirst();
        for (const auto &child : node->children) {
            if (child->id() == noteId)
                return indexFor(child.get());
            if (!child->children.empty())
                pending.append(child.get());
        }
    }
    return {};
}

void NotesTreeModel::collectVisible(const Node *node, QList<QModelIndex> &out) const
{
    // Builds the rows in display order: each row, then the contents of a folder whose isFolder()
    // is 1 only when the state lists it as expanded.
    for (const auto &child : node->children) {
        out.append(indexFor(child.get()));
        if (child->note.isFolder() == 1 && _tree->expandedFolders().contains(child->id()))
            collectVisible(child.get(), out);
    }
}

int NotesTreeModel::visibleRowCount() const
{
    // Walks the whole visible tree on every call, so this costs time linear in the visible rows.
    QList<QModelIndex> rows;
    collectVisible(_root.get(), rows);
    return static_cast<int>(rows.size());
}

QModelIndex NotesTreeModel::visibleRow(int row) const
{
    QList<QModelIndex> rows;
    collectVisible(_root.get(), rows);
    // value() returns an invalid index for a row outside the list instead of failing.
    return rows.value(row);
}

QVariant NotesTreeModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return {};
    const Node *node = nodeOf(index);
    const Note &note = node->note;
    switch (role) {
    case Qt::DisplayRole: return NotesTreeState::displayTitle(ChatSelectionState::titleFromPrompt(note.title()));
    // The full title is a tooltip only when it is longer than 50 characters; shorter titles get
    // none.
    case Qt::ToolTipRole: return note.title().size() > 50 ? QVariant(note.title()) : QVariant();
    case DepthRole: return node->depth;
    case IsFolderRole: return note.isFolder() == 1;
    // A note without an id is never shown as open.
    case IsOpenRole: return note.id() && _tree->expandedFolders().contains(*note.id());
    case IsSelectedRole: return _selection->selectedNote() && _selection->selectedNote()->id() == note.id();
    case NoteIdRole: return note.id().value_or(QString());
    // The same query for every row: an empty one tells sizeHint and paint to use the normal row, a
    // non-empty one the search-result row.
    case SearchQueryRole: return _tree->searchQuery();
    case SnippetRole: {
        if (_tree->searchQuery().isEmpty())
            return {};
        const SearchText::Snippet snippet = _tree->searchSnippet(note);
        // Packed as a three-entry list [text, start, length], which paint() checks for size 3
        // before unpacking.
        return QVariantList{snippet.text, qlonglong(snippet.start), qlonglong(snippet.length)};
    }
    default: return {};
    }
}

// ---------------------------------------------------------------- delegate

QRect NotesTreeDelegate::markerRect(const QRect &row, int depth)
{
    // A markerWidth-wide strip at the row's indent. The delegate centres the chevron in it, and a
    // press inside it opens or closes a folder.
    return QRect(row.left() + NotesTreeState::indentFor(depth), row.top(), markerWidth, row.height());
}

QRect NotesTreeDelegate::titleRect(const QRect &row, int depth, bool isFolder)
{
    // The title starts after the indent and, for folders, after the marker. It is inset 2 px at
    // top and bottom and stops 6 px before the row's right edge.
    const int left = row.left() + NotesTreeState::indentFor(depth) + (isFolder ? markerWidth : 0);
    return QRect(left, row.top() + 2, row.right() - left - 6, row.height() - 4);
}

QSize NotesTreeDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const bool result = !index.data(NotesTreeModel::SearchQueryRole).toString().isEmpty();
    // Every row has the same height at any time (result rows while a query is set), which the
    // tree's uniform row heights rely on.
    return QSize(option.rect.width(), result ? resultRowHeight : rowHeight);
}

void NotesTreeDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const ColorScheme c = ThemeController::activeColors();
    const int depth = index.data(NotesTreeModel::DepthRole).toInt();
    const bool folder = index.data(NotesTreeModel::IsFolderRole).toBool();
    const bool open = index.data(NotesTreeModel::IsOpenRole).toBool();
    const bool selected = index.data(NotesTreeModel::IsSelectedRole).toBool();
    const bool hovered = option.state & QStyle::State_MouseOver;

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRect title = titleRect(option.rect, depth, folder);
    // Selection is drawn as a half-transparent box behind the title only, not the indent. primary
    // is used when the scheme has no valid primaryContainer.
    if (selected) {
        QColor highlight = c.primaryContainer.isValid() ? c.primaryContainer : c.primary;
        highlight.setAlphaF(0.5f);
        painter->setPen(Qt::NoPen);
        painter->setBrush(highlight);
        painter->drawRoundedRect(title, 6, 6);
    } else if (hovered) {
        QColor hover = c.onSurface;
        hover.setAlphaF(0.06f);
        painter->setPen(Qt::NoPen);
        painter->setBrush(hover);
        painter->drawRoundedRect(title, 6, 6);
    }

    // The pixmaps are rendered at the device's pixel ratio so they stay sharp on high-density
    // screens; without a device the ratio is 1.
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    if (folder) {
        const QRect marker = markerRect(option.rect, depth);
        const QPixmap chevron = Icons::pixmap(open ? QStringLiteral("chevron_down") : QStringLiteral("chevron_right"),
                                              c.onSurfaceVariant, 16, dpr);
        // The 16 px chevron is centred on the marker and then moved 1 px right and down.
        painter->drawPixmap(marker.center() - QPoint(8, 8) + QPoint(1, 1), chevron);
    }
    const QString iconName = folder ? (open ? QStringLiteral("folder_open") : QStringLiteral("folder"))
                                    : QStringLiteral("chat");
    const QColor iconColor = selected ? c.primary : c.onSurfaceVariant;
    const QPixmap icon = Icons::pixmap(iconName, iconColor, 16, dpr);
    // The 16 px icon sits 6 px inside the title box, roughly centred vertically.
    painter->drawPixmap(QPoint(title.left() + 6, title.center().y() - 7), icon);

    // The selected title differs by its box and colour only, in the same
    // font as the others.
    const QFont &font = option.font;
    painter->setFont(font);
    painter->setPen(selected ? c.primary : c.onSurface);
    // The keyboard's place in the tree.
    const auto drawFocus = [&] {
        // The ring is drawn only when the row is the current one and the tree itself has focus. It
        // is inset by half of the 1.5 px pen so that the stroke stays inside the box.
        if ((option.state & QStyle::State_HasFocus) && option.widget && option.widget->hasFocus()) {
            QPen pen(c.primary, 1.5);
            painter->setPen(pen);
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(QRectF(title).adjusted(0.75, 0.75, -0.75, -0.75), 6, 6);
        }
    };
    const QString query = index.data(NotesTreeModel::SearchQueryRole).toString();
    if (query.isEmpty()) {
        // The text starts 28 px into the title: 6 px margin, 16 px icon, 6 px gap.
        const QRect textRect = title.adjusted(28, 0, -6, 0);
        const QTextLayout &layout = titleLayout(index.data(Qt::DisplayRole).toString(), textRect.width(), font);
        const QFontMetrics metrics(font);
        // Placed as drawText() with Qt::AlignVCenter places one line.
        layout.draw(painter, QPointF(textRect.left(), textRect.top() + (textRect.height() - metrics.height()) / 2));
        drawFocus();
        painter->restore();
        return;
    }

    // A search result: the title with its match marked, and under it the
    // excerpt where the text matched.
    QColor mark = c.primary;
    mark.setAlphaF(0.22f);
    const QString shown = index.data(Qt::DisplayRole).toString();
    // The query is found in the shown title. drawMarkedText leaves the title unmarked when this
    // position or the query length does not give a span inside the text.
    const qsizetype inTitle = SearchText::find(shown, query);
    const QVariantList snippet = index.data(NotesTreeModel::SnippetRole).toList();
    // With no query, or a snippet that is not exactly three entries, toList() gives a list that
    // fails this test, and only the title line is drawn.
    const bool hasExcerpt = snippet.size() == 3 && !snippet.at(0).toString().isEmpty();
    // Rows keep one height (the list stays fast with thousands of results), so
    // a result matched only by its title is centred instead of leaving a gap.
    const int lineHeight = QFontMetrics(font).height();
    // With an excerpt, the title sits 5 px below the box's top. Without one, it is centred in the
    // box.
    const int titleTop = hasExcerpt ? title.top() + 5 : title.top() + (title.height() - lineHeight) / 2;
    // The line starts 28 px in, past the icon, and is 34 px narrower than the box, keeping 6 px
    // clear on the right.
    const QRect titleLine(title.left() + 28, titleTop, title.width() - 34, lineHeight);
    drawMarkedText(painter, titleLine, shown, inTitle, query.size(), mark);

    if (hasExcerpt) {
        QFont small = option.font;
        // The excerpt uses 88% of the row's font size, in the muted colour, 4 px under the title
        // line.
        small.setPointSizeF(small.pointSizeF() * 0.88);
        painter->setFont(small);
        painter->setPen(c.onSurfaceVariant);
        const QRect excerptLine(titleLine.left(), titleLine.bottom() + 4, titleLine.width(),
                                QFontMetrics(small).height());
        drawMarkedText(painter, excerptLine, snippet.at(0).toString(), snippet.at(1).toLongLong(),
                       snippet.at(2).toLongLong(), mark);
    }
    drawFocus();
    painter->restore();
}

const QTextLayout &NotesTreeDelegate::titleLayout(const QString &text, int width, const QFont &font) const
{
    // A layout depends on the width, the font and the text, so all three form the key; a change to
    // any of them shapes the text again.
    const QString key = QString::number(width) + u'|' + font.key() + u'|' + text;
    if (const QTextLayout *cached = _titles.object(key))
        return *cached;
    const auto lay = [&font](const QString &shown) {
        // One unwrapped line at the origin, with shaping cached, so that later draws reuse the
        // glyph positions.
        auto layout = std::make_unique<QTextLayout>(shown, font);
        QTextOption option(Qt::AlignLeft);
        option.setWrapMode(QTextOption::NoWrap);
        layout->setTextOption(option);
        layout->setCacheEnabled(true);
        layout->beginLayout();
        QTextLine line = layout->createLine();
        if (line.isValid())
            line.setPosition(QPointF(0, 0));
        layout->endLayout();
        return layout;
    };
    auto layout = lay(text);
    // Elided only when it does not fit (most titles do): that shapes the
    // text again, once per width.
    if (layout->lineCount() > 0 && layout->lineAt(0).naturalTextWidth() > width)
        layout = lay(QFontMetrics(font).elidedText(text, Qt::ElideRight, width));
    // Ownership of the layout passes to the cache, which owns what this reference points to.
    QTextLayout *shaped = layout.release();
    _titles.insert(key, shaped);
    return *shaped;
}

// ---------------------------------------------------------------- panel

NotesPanel::NotesPanel(HomePageState *state, QWidget *parent)
    : QWidget(parent)
    , _treeState(state->tree())
    , _selection(state->selection())
    , _title(new QLabel(this))
    , _newFolder(iconButton(this))
    , _newChat(iconButton(this))
    , _search(new QLineEdit(this))
    , _searchButton(iconButton(_search, 26))
    , _tree(new QTreeView(this))
    , _damaged(new QWidget(this))
    , _damagedLayout(new QVBoxLayout(_damaged))
    , _model(new NotesTreeModel(_treeState, _selection, this))
    , _typing(new QTimer(this))
    , _indexStatus(new QWidget(this))
    , _indexText(new QLabel(_indexStatus))
    , _indexBar(new QProgressBar(_indexStatus))
{
    setObjectName(QStringLiteral("notesPanel"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(14, 12, 8, 6);
    // The same type as the chat's title in the bar beside it (one font
    // fewer to load for the first frame).
    QFont titleFont = _title->font();
    // The title is 1.1 times the label's default size, in bold.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.1);
    titleFont.setBold(true);
    _title->setFont(titleFont);
    header->addWidget(_title, 1);
    header->addWidget(_newFolder);
    header->addWidget(_newChat);
    layout->addLayout(header);

    auto *searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(10, 4, 10, 10);
    _search->setObjectName(QStringLiteral("searchField"));
    _search->setClearButtonEnabled(false);
    // The right text margin keeps typed text clear of the 26 px search button placed inside the
    // field.
    _search->setTextMargins(0, 0, 28, 0);
    // The panel filters the field's events for Enter, Escape and resizes.
    _search->installEventFilter(this);
    searchRow->addWidget(_search);
    layout->addLayout(searchRow);

    // A 1 px separator line under the search row, coloured in applyColors().
    _line = new QWidget(this);
    _line->setObjectName(QStringLiteral("panelLine"));
    _line->setFixedHeight(1);
    layout->addWidget(_line);

    // Notebooks whose file could not be opened, named above the tree.
    _damagedLayout->setContentsMargins(14, 6, 10, 6);
    _damagedLayout->setSpacing(2);
    _damaged->hide();
    layout->addWidget(_damaged);

    _tree->setObjectName(QStringLiteral("notesTree"));
    _tree->setModel(_model);
    _tree->setItemDelegate(new NotesTreeDelegate(_tree));
    _tree->setFrameShape(QFrame::NoFrame);
    _tree->setHeaderHidden(true);
    // The delegate draws the indent and the folder markers; folders open
    // and close through the state only.
    _tree->setRootIsDecorated(false);
    _tree->setIndentation(0);
    _tree->setItemsExpandable(false);
    _tree->setExpandsOnDoubleClick(false);
    _tree->setAnimated(false);
    _tree->setMouseTracking(true);
    // The highlight comes from the selection state through IsSelectedRole. The view's current
    // index is used only for the keyboard.
    _tree->setSelectionMode(QAbstractItemView::NoSelection);
    _tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _tree->setUniformRowHeights(true);
    _tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _tree->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _tree->setContextMenuPolicy(Qt::CustomContextMenu);
    _tree->setFocusPolicy(Qt::StrongFocus);
    // Keys are handled through the tree's filter and mouse presses through the viewport's, before
    // the view sees them.
    _tree->installEventFilter(this);
    _tree->viewport()->installEventFilter(this);
    // Hover lets the delegate see State_MouseOver, and mouse tracking sends the moves that set the
    // cursor over folder markers.
    _tree->viewport()->setAttribute(Qt::WA_Hover);
    // The panel's painted background shows through the rows: the viewport
    // does not fill itself (a style sheet would put the tree and its scroll
    // bar under the slower style-sheet style).
    _tree->viewport()->setAutoFillBackground(false);
    layout->addWidget(_tree, 1);

    // Under the tree: the search index being built, or why search scans.
    auto *statusLayout = new QVBoxLayout(_indexStatus);
    statusLayout->setContentsMargins(14, 6, 14, 10);
    statusLayout->setSpacing(4);
    _indexStatus->setObjectName(QStringLiteral("indexStatus"));
    _indexText->setObjectName(QStringLiteral("indexText"));
    _indexText->setWordWrap(true);
    _indexBar->setObjectName(QStringLiteral("indexBar"));
    // The bar shows a percentage from 0 to 100; text is hidden because the label shows the number.
    _indexBar->setRange(0, 100);
    _indexBar->setTextVisible(false);
    _indexBar->setFixedHeight(4);
    statusLayout->addWidget(_indexText);
    statusLayout->addWidget(_indexBar);
    _indexStatus->hide();
    layout->addWidget(_indexStatus);

    // Results follow the typing when the index answers; a short pause first
    // so that a burst of keys runs one search, longer for texts shorter than
    // three characters, which the index answers by reading its texts.
    _typing->setSingleShot(true);
    // Each start() in the text handler restarts this single-shot timer, so only the last key of a
    // burst searches.
    connect(_typing, &QTimer::timeout, this, [this] { _treeState->searchAsYouType(); });

    connect(_newFolder, &QToolButton::clicked, this, [this] { _treeState->_showNewFolderDialog(); });
    connect(_newChat, &QToolButton::clicked, this, [this] { _treeState->_createNewNote(); });
    connect(_search, &QLineEdit::textChanged, this, [this](const QString &text) {
        // The field echoes the state's own text when refresh() sets it; that change is not passed
        // back.
        if (text == _treeState->searchText())
            return;
        _treeState->setSearchText(text);
        // Without the index each search reads every transcript, too slow to
        // follow the typing in a large notebook: Enter searches then.
        if (!_treeState->searchIndexReady()) {
            _typing->stop();
            return;
        }
        // The delay counts code points of the trimmed text: "abc" waits 30 ms, while "ab" or "  ab
        // " waits 300 ms.
        _typing->start(SearchText::codePoints(text.trimmed()) >= 3 ? 30 : 300);
    });
    connect(_searchButton, &QToolButton::clicked, this, [this] {
        // The one button starts a search, or ends the one running, matching the icon refresh()
        // gives it.
        if (_treeState->isSearching())
            _treeState->_performEndSearch();
        else
            _treeState->_performSearch();
    });
    connect(_tree, &QTreeView::customContextMenuRequested, this, [this](const QPoint &pos) {
        const QModelIndex index = _tree->indexAt(pos);
        if (index.isValid()) {
            // The row under the pointer becomes current before the menu opens, so the keyboard
            // stays on the row being acted on.
            _tree->setCurrentIndex(index);
            showContextMenu(_tree->viewport()->mapToGlobal(pos), _model->noteAt(index));
        }
    });
    // New rows may be children of open folders: show them open.
    connect(_model, &QAbstractItemModel::rowsInserted, this, [this] { syncExpansion(); });
    // Style sheets and texts change with the theme and the language, not on
    // every redraw.
    if (auto *theme = DependencyContainer::find<ThemeController>())
        connect(theme, &ThemeController::themeChanged, this, &NotesPanel::applyColors);
    if (auto *translations = DependencyContainer::find<TranslationController>())
        connect(translations, &TranslationController::currentLocaleChanged, this, &NotesPanel::retranslate);
    // Colours and texts are applied before the first refresh, which then builds the tree from the
    // state.
    applyColors();
    retranslate();
    refresh();
}

void NotesPanel::retranslate()
{
    _title->setText(AppTranslations::tr(QStringLiteral("homepage.chats")));
    // Tooltips name the keyboard shortcut too.
    const auto withKeys = [](const QString &text, const QKeySequence &keys) {
        // The shortcut is appended in the platform's native notation in parentheses, after the
        // translated text.
        return text + QStringLiteral(" (") + keys.toString(QKeySequence::NativeText) + u')';
    };
    _newFolder->setToolTip(withKeys(AppTranslations::tr(QStringLiteral("homepage.new_folder")),
                                    QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N)));
    _newChat->setToolTip(withKeys(AppTranslations::tr(QStringLiteral("homepage.new_chat")), QKeySequence(Qt::CTRL | Qt::Key_N)));
    _search->setPlaceholderText(AppTranslations::tr(QStringLiteral("homepage.searchplaceholder")));
    _search->setToolTip(withKeys(AppTranslations::tr(QStringLiteral("homepage.searchplaceholder")),
                                 QKeySequence(Qt::CTRL | Qt::Key_F)));
}

void NotesPanel::applyColors()
{
    const ColorScheme c = ThemeController::activeColors();
    // Style sheets only where their drawing is wanted (rounded borders, the
    // focus colour); the panel's own background is
    // painted, the rest are palettes.
    _search->setStyleSheet(QStringLiteral("#searchField { background: %1; border: 1px solid %2; border-radius: 8px;"
                                          " padding: 6px 8px; color: %3; }"
                                          "#searchField:focus { border: 1px solid %4; }")
                               .arg(c.surface.name(), c.outlineVariant.name(), c.onSurface.name(), c.primary.name()));
    // The bar's groove and its chunk are both rounded, and the chunk takes the primary colour.
    _indexBar->setStyleSheet(QStringLiteral("#indexBar { background: %1; border: none; border-radius: 2px; }"
                                            "#indexBar::chunk { background: %2; border-radius: 2px; }")
                                 .arg(c.outlineVariant.name(), c.primary.name()));
    WidgetColors::setFill(_line, c.outlineVariant);
    WidgetColors::setText(_indexText, c.onSurfaceVariant);
    WidgetColors::setText(_title, c.onSurface);
    // Repaints the panel so that paintEvent fills with the new background colour.
    update();
    _newFolder->setIcon(Icons::get(QStringLiteral("folder_add"), c.onSurfaceVariant));
    _newChat->setIcon(Icons::get(QStringLiteral("chat_add"), c.primary));
}

void NotesPanel::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), ThemeController::activeColors().surfaceContainerLow);
}

void NotesPanel::refreshIndexStatus()
{
    // Progress is set while the index builds. The error is shown only during a search, because
    // that is when search falls back to scanning.
    const std::optional<int> progress = _treeState->searchIndexProgress();
    const QString error = _treeState->isSearching() ? _treeState->searchIndexError() : QString();
    // Called for every step of a build: only what changed is touched, so
    // that a step that moves no percent costs no layout and no paint.
    const auto setText = [this](const QString &text, const QString &toolTip) {
        // Each text is set only when it differs, so a step that repeats the same percent causes no
        // layout and no repaint.
        if (_indexText->text() != text)
            _indexText->setText(text);
        if (_indexText->toolTip() != toolTip)
            _indexText->setToolTip(toolTip);
    };
    // While the index builds, the label shows the percent and the bar is shown; an error shows its
    // own text with the error as tooltip and hides the bar.
    if (progress) {
        setText(AppTranslations::tr(QStringLiteral("homepage.search_indexing"),
                                    QHash<QString, QString>{{QStringLiteral("percent"), QString::number(*progress)}}),
                QString());
        _indexBar->setValue(*progress);
        if (_indexBar->isHidden())
            _indexBar->show();
    } else if (!error.isEmpty()) {
        setText(AppTranslations::tr(QStringLiteral("homepage.search_index_unavailable")), error);
        if (!_indexBar->isHidden())
            _indexBar->hide();
    }
    const bool shown = progress || !error.isEmpty();
    // Visibility changes only when it differs. When neither case applies, the label keeps its last
    // text but the area is hidden.
    if (_indexStatus->isHidden() == shown)
        _indexStatus->setVisible(shown);
}

void NotesPanel::placeSearchButton()
{
    // The button sits 3 px from the field's right edge, centred vertically: a 200 × 32 field and a
    // 26 px button give (171, 3).
    _searchButton->move(_search->width() - _searchButton->width() - 3, (_search->height() - _searchButton->height()) / 2);
}

void NotesPanel::refresh()
{
    _searchButton->setIcon(Icons::get(_treeState->isSearching() ? QStringLiteral("close") : QStringLiteral("search"),
                                      ThemeController::activeColors().onSurfaceVariant));
    // setText emits textChanged, so it runs only on a real difference, and the handler's own check
    // drops the echo.
    if (_search->text() != _treeState->searchText())
        _search->setText(_treeState->searchText());
    refreshIndexStatus();
    // The model refreshes before syncExpansion() and refreshSelection(), which look up indexes in
    // the updated tree.
    _model->refresh();
    syncExpansion();
    refreshDamaged();
    _tree->viewport()->update();
    refreshSelection();
}

void NotesPanel::refreshSelection()
{
    const QString selected = _selection->selectedNote() ? _selection->selectedNote()->id().value_or(QString()) : QString();
    // Only the rows that gain or lose the highlight are drawn again.
    for (const QString &id : {std::exchange(_shownSelection, selected), selected}) {
        if (id.isEmpty())
            continue;
        const QModelIndex index = _model->indexOf(id);
        if (index.isValid())
            _tree->viewport()->update(_tree->visualRect(index));
    }
    // The selected row is also the keyboard's row, unless the user moved it.
    if (!_tree->currentIndex().isValid() && !selected.isEmpty())
        _tree->setCurrentIndex(_model->indexOf(selected));
}

void NotesPanel::syncExpansion()
{
    // Walk the loaded folders; the view opens exactly those the state has open.
    QList<QModelIndex> pending{QModelIndex()};
    while (!pending.isEmpty()) {
        const QModelIndex parent = pending.takeLast();
        for (int row = 0; row < _model->rowCount(parent); ++row) {
            const QModelIndex child = _model->index(row, 0, parent);
            if (!child.data(NotesTreeModel::IsFolderRole).toBool())
                continue;
            const bool open = child.data(NotesTreeModel::IsOpenRole).toBool();
            // setExpanded runs only on a real difference, so a refresh that changes nothing costs
            // the view no relayout.
            if (_tree->isExpanded(child) != open)
                _tree->setExpanded(child, open);
            if (open && _model->rowCount(child) > 0)
                pending.append(child);
        }
    }
}

void NotesPanel::refreshDamaged()
{
    const auto &damaged = _treeState->damagedNotebooks();
    const ColorScheme c = ThemeController::activeColors();
    // Each entry's id and error form the comparison key, so labels are rebuilt only when the list
    // of damaged notebooks or their errors change.
    QStringList names;
    for (const auto &entry : damaged)
        names.append(entry.notebook.id() + u'\n' + entry.error);
    if (_damaged->property("names").toStringList() == names)
        return;
    _damaged->setProperty("names", names);
    // The old labels are deleted before new ones are added, so the area holds exactly one label
    // per damaged notebook.
    qDeleteAll(_damaged->findChildren<QLabel *>(Qt::FindDirectChildrenOnly));
    for (const auto &entry : damaged) {
        auto *label = new QLabel(_damaged);
        label->setObjectName(QStringLiteral("damagedNotebook"));
        label->setText(AppTranslations::tr(QStringLiteral("homepage.notebook.damaged"),
                                           QHash<QString, QString>{{QStringLiteral("name"), entry.notebook.name()}}));
        label->setToolTip(entry.error);
        WidgetColors::setText(label, c.error);
        _damagedLayout->addWidget(label);
    }
    _damaged->setVisible(!damaged.isEmpty());
}

QStringList NotesPanel::damagedLabels() const
{
    // Returns the labels' texts in child order, the order they were added.
    QStringList out;
    for (QLabel *label : _damaged->findChildren<QLabel *>(Qt::FindDirectChildrenOnly))
        out.append(label->text());
    return out;
}

void NotesPanel::activate(const QModelIndex &index)
{
    if (!index.isValid())
        return;
    // noteAt returns a reference into a node that a refresh can replace, so the note is copied
    // before the state is called.
    const Note note = _model->noteAt(index);
    // Activating a folder opens or closes it through the state; activating a note selects it.
    if (note.isFolder() == 1)
        _treeState->_toggleFolderExpansion(note);
    else
        _selection->_selectNote(note);
}

bool NotesPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _search) {
        if (event->type() == QEvent::KeyPress) {
            auto *key = static_cast<QKeyEvent *>(event);
            // Enter, with or without Shift, searches; the keypad's Enter stays with the field.
            if (key->key() == Qt::Key_Return && !(key->modifiers() & Qt::KeypadModifier)) {
                // The pending as-you-type search is cancelled, so Enter runs exactly one search;
                // the key is consumed.
                _typing->stop();
                _treeState->_performSearch();
                return true;
            }
            // Escape ends the search (and clears the field).
            if (key->key() == Qt::Key_Escape && (_treeState->isSearching() || !_search->text().isEmpty())) {
                _typing->stop();
                _treeState->_performEndSearch();
                _search->clear();
                return true;
            }
        } else if (event->type() == QEvent::Resize) {
            placeSearchButton();
        }
        return false;
    }
    if (watched == _tree && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        const QModelIndex current = _tree->currentIndex();
        // With no current row, no key is handled and the view gets it.
        if (!current.isValid())
            return false;
        const Note note = _model->noteAt(current);
        const bool folder = note.isFolder() == 1;
        const bool open = current.data(NotesTreeModel::IsOpenRole).toBool();
        switch (key->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            activate(current);
            return true;
        case Qt::Key_Right:
            // Right opens a closed folder; on an open folder with loaded rows it moves to the
            // first child. In every case the key is consumed, so the view does not move as well.
            if (folder && !open)
                _treeState->_toggleFolderExpansion(note);
            else if (folder && _model->rowCount(current) > 0)
                _tree->setCurrentIndex(_model->index(0, 0, current));
            return true;
        case Qt::Key_Left:
            // Left closes an open folder; otherwise it moves to the parent. At a closed top-level
            // row it does nothing but is still consumed.
            if (folder && open)
                _treeState->_toggleFolderExpansion(note);
            else if (current.parent().isValid())
                _tree->setCurrentIndex(current.parent());
            return true;
        case Qt::Key_F2:
            _treeState->_renameNote(note);
            return true;
        case Qt::Key_Delete:
            _treeState->deleteNote(note);
            return true;
        case Qt::Key_Menu:
            showContextMenu(_tree->viewport()->mapToGlobal(_tree->visualRect(current).center()), note);
            return true;
        case Qt::Key_F10:
            // Shift+F10 opens the menu at the current row's centre; plain F10 is left to others.
            if (key->modifiers() & Qt::ShiftModifier) {
                showContextMenu(_tree->viewport()->mapToGlobal(_tree->visualRect(current).center()), note);
                return true;
            }
            break;
        default:
            break;
        }
        return false;
    }
    if (watched == _tree->viewport()) {
        if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
            auto *mouse = static_cast<QMouseEvent *>(event);
            const QModelIndex index = _tree->indexAt(mouse->position().toPoint());
            // Only left-button presses on a row are handled; any other press, or a press below the
            // rows, goes to the view.
            if (!index.isValid() || mouse->button() != Qt::LeftButton)
                return false;
            _tree->setFocus(Qt::MouseFocusReason);
            _tree->setCurrentIndex(index);
            const Note note = _model->noteAt(index);
            const int depth = index.data(NotesTreeModel::DepthRole).toInt();
            const QRect row = _tree->visualRect(index);
            const bool folder = note.isFolder() == 1;
            // A double click opens or closes a folder and does nothing else; the press before it
            // already selected a note.
            if (event->type() == QEvent::MouseButtonDblClick) {
                if (folder)
                    _treeState->_toggleFolderExpansion(note);
                return true;
            }
            // A press on a folder's marker only opens or closes it; a press inside the title
            // selects the row's note. Presses elsewhere in the row are consumed without action.
            if (folder && NotesTreeDelegate::markerRect(row, depth).contains(mouse->position().toPoint())) {
                _treeState->_toggleFolderExpansion(note);
                return true;
            }
            if (NotesTreeDelegate::titleRect(row, depth, folder).contains(mouse->position().toPoint()))
                _selection->_selectNote(note);
            return true;
        }
        if (event->type() == QEvent::MouseMove) {
            auto *mouse = static_cast<QMouseEvent *>(event);
            const QModelIndex index = _tree->indexAt(mouse->position().toPoint());
            bool onMarker = false;
            if (index.isValid() && _model->noteAt(index).isFolder() == 1)
                onMarker = NotesTreeDelegate::markerRect(_tree->visualRect(index),
                                                         index.data(NotesTreeModel::DepthRole).toInt())
                               .contains(mouse->position().toPoint());
            // The pointing cursor appears only over the marker of a folder row, the same area a
            // press toggles.
            _tree->viewport()->setCursor(onMarker ? Qt::PointingHandCursor : Qt::ArrowCursor);
        }
    }
    return QWidget::eventFilter(watched, event);
}

void NotesPanel::showContextMenu(const QPoint &globalPos, const Note &note)
{
    const ColorScheme c = ThemeController::activeColors();
    // exec() runs the menu modally inside this function, so locals captured by reference below
    // stay valid while it is open.
    QMenu menu(this);
    QAction *rename = menu.addAction(Icons::get(QStringLiteral("edit"), c.onSurfaceVariant),
                                     AppTranslations::tr(QStringLiteral("homepage.menu.rename")));
    QAction *duplicate = menu.addAction(Icons::get(QStringLiteral("duplicate"), c.onSurfaceVariant),
                                        AppTranslations::tr(QStringLiteral("homepage.menu.duplicate")));
    QAction *copy = menu.addAction(Icons::get(QStringLiteral("copy"), c.onSurfaceVariant),
                                   AppTranslations::tr(QStringLiteral("homepage.menu.copy_to_folder")));
    QAction *move = menu.addAction(Icons::get(QStringLiteral("move"), c.onSurfaceVariant),
                                   AppTranslations::tr(QStringLiteral("homepage.menu.move_to_folder")));
    // Delete is drawn in the error colour, label included, which plain menu
    // items cannot do.
    bool removeChosen = false;
    // The delete row is a push button in a widget action, which lets its label take the error
    // colour. Clicking it sets the flag and closes the menu.
    auto *remove = new QWidgetAction(&menu);
    auto *removeRow = new QPushButton(Icons::get(QStringLiteral("delete"), c.error),
                                      AppTranslations::tr(QStringLiteral("homepage.menu.delete")), &menu);
    removeRow->setFlat(true);
    removeRow->setCursor(Qt::PointingHandCursor);
    QColor hover = c.error;
    hover.setAlphaF(0.12f);
    removeRow->setStyleSheet(QStringLiteral("QPushButton { color: %1; text-align: left; border: none; padding: 6px 12px;"
                                            " background: transparent; }"
                                            "QPushButton:hover { background: %2; }")
                                 .arg(c.error.name(), hover.name(QColor::HexArgb)));
    remove->setDefaultWidget(removeRow);
    menu.addAction(remove);
    connect(removeRow, &QPushButton::clicked, &menu, [&menu, &removeChosen] {
        removeChosen = true;
        menu.close();
    });
    QAction *chosen = menu.exec(globalPos);
    // The flag maps the button's click to the delete action, whatever exec() returned.
    if (removeChosen)
        chosen = remove;
    if (!chosen)
        return;
    NotesTreeState *tree = _treeState;
    // Some operations wait 100 ms so that the menu is gone before they show
    // a dialog or change the tree.
    const auto later = [tree](auto action) { QTimer::singleShot(100, tree, action); };
    // Rename and copy run at once; duplicate, move and delete run after the delay.
    if (chosen == rename)
        tree->_renameNote(note);
    else if (chosen == duplicate)
        later([tree, note] { tree->duplicateNote(note); });
    else if (chosen == copy)
        tree->showCopyToFolder(note);
    else if (chosen == move)
        later([tree, note] { tree->showMoveToFolder(note); });
    else if (chosen == remove)
        later([tree, note] { tree->deleteNote(note); });
}
