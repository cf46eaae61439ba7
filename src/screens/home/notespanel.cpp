#include "screens/home/notespanel.h"

#include "components/icons.h"
#include "controllers/themecontroller.h"
#include "controllers/translationcontroller.h"
#include "screens/home/homepagestate.h"
#include "utils/apptranslations.h"
#include "utils/dependencycontainer.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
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

namespace {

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
    if (start < 0 || length <= 0 || start + length > text.size()) {
        painter->drawText(rect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                          metrics.elidedText(text, Qt::ElideRight, rect.width()));
        return;
    }
    const QString before = text.left(start);
    const QString match = text.mid(start, length);
    const int x0 = rect.left() + metrics.horizontalAdvance(before);
    const int width = metrics.horizontalAdvance(match);
    if (x0 < rect.right()) {
        const QRect box(x0 - 1, rect.center().y() - metrics.height() / 2, std::min(width + 2, rect.right() - x0 + 1),
                        metrics.height());
        painter->save();
        painter->setPen(Qt::NoPen);
        painter->setBrush(mark);
        painter->drawRoundedRect(box, 3, 3);
        painter->restore();
    }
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
    setAttribute(Qt::WA_StyledBackground);
    setFixedWidth(static_cast<int>(HomePageState::railWidth));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(7, 12, 7, 14);
    _home->setIcon(QIcon(QStringLiteral(":/assets/icons/parvello.svg")));
    _home->setIconSize(QSize(30, 30));
    layout->addWidget(_home, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    layout->addWidget(_settings, 0, Qt::AlignHCenter);
    connect(_home, &QToolButton::clicked, this, [this] { _state->_clickHomepage(); });
    connect(_settings, &QToolButton::clicked, this, [this] { _state->_clickSettings(); });
    if (auto *theme = DependencyContainer::find<ThemeController>())
        connect(theme, &ThemeController::themeChanged, this, &MenuRail::refresh);
    if (auto *translations = DependencyContainer::find<TranslationController>())
        connect(translations, &TranslationController::currentLocaleChanged, this, &MenuRail::refresh);
    refresh();
}

void MenuRail::refresh()
{
    const ColorScheme c = ThemeController::activeColors();
    setStyleSheet(QStringLiteral("#menuRail { background: %1; }").arg(c.surfaceContainer.name()));
    _settings->setIcon(Icons::get(QStringLiteral("settings"), c.onSurfaceVariant));
    _home->setToolTip(AppTranslations::tr(QStringLiteral("homepage.home")));
    _settings->setToolTip(AppTranslations::tr(QStringLiteral("homepage.settings")));
}

// ---------------------------------------------------------------- model

NotesTreeModel::NotesTreeModel(HomePageState *state, QObject *parent)
    : QAbstractListModel(parent)
    , _state(state)
{
}

void NotesTreeModel::refresh()
{
    QList<Row> rows;
    // Depth-first walk over the root list and the open folders' cached children.
    struct Pending
    {
        const QList<Note> *list;
        int next;
        int depth;
    };
    QList<Pending> stack{{&_state->notes(), 0, 0}};
    while (!stack.isEmpty()) {
        Pending &top = stack.last();
        if (top.next >= top.list->size()) {
            stack.removeLast();
            continue;
        }
        const Note &note = top.list->at(top.next++);
        const int depth = top.depth;
        rows.append({note, depth});
        if (note.isFolder() == 1 && note.id() && _state->expandedFolders().contains(*note.id())) {
            const auto children = _state->folderChildren().constFind(*note.id());
            if (children != _state->folderChildren().cend())
                stack.append({&children.value(), 0, depth + 1});
        }
    }
    beginResetModel();
    _rows = std::move(rows);
    endResetModel();
}

int NotesTreeModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

const Note &NotesTreeModel::noteAt(int row) const
{
    return _rows.at(row).note;
}

int NotesTreeModel::depthAt(int row) const
{
    return _rows.at(row).depth;
}

QVariant NotesTreeModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= _rows.size())
        return {};
    const Row &row = _rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole: return HomePageState::displayTitle(row.note.title());
    case Qt::ToolTipRole: return row.note.title().size() > 50 ? QVariant(row.note.title()) : QVariant();
    case DepthRole: return row.depth;
    case IsFolderRole: return row.note.isFolder() == 1;
    case IsOpenRole: return row.note.id() && _state->expandedFolders().contains(*row.note.id());
    case IsSelectedRole: return _state->selectedNote() && _state->selectedNote()->id() == row.note.id();
    case NoteIdRole: return row.note.id().value_or(QString());
    case SearchQueryRole: return _state->searchQuery();
    case SnippetRole: {
        if (_state->searchQuery().isEmpty())
            return {};
        const SearchText::Snippet snippet = _state->searchSnippet(row.note);
        return QVariantList{snippet.text, qlonglong(snippet.start), qlonglong(snippet.length)};
    }
    default: return {};
    }
}

// ---------------------------------------------------------------- delegate

QRect NotesTreeDelegate::markerRect(const QRect &row, int depth)
{
    return QRect(row.left() + HomePageState::indentFor(depth), row.top(), markerWidth, row.height());
}

QRect NotesTreeDelegate::titleRect(const QRect &row, int depth, bool isFolder)
{
    const int left = row.left() + HomePageState::indentFor(depth) + (isFolder ? markerWidth : 0);
    return QRect(left, row.top() + 2, row.right() - left - 6, row.height() - 4);
}

QSize NotesTreeDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const bool result = !index.data(NotesTreeModel::SearchQueryRole).toString().isEmpty();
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

    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    if (folder) {
        const QRect marker = markerRect(option.rect, depth);
        const QPixmap chevron = Icons::pixmap(open ? QStringLiteral("chevron_down") : QStringLiteral("chevron_right"),
                                              c.onSurfaceVariant, 16, dpr);
        painter->drawPixmap(marker.center() - QPoint(8, 8) + QPoint(1, 1), chevron);
    }
    const QString iconName = folder ? (open ? QStringLiteral("folder_open") : QStringLiteral("folder"))
                                    : QStringLiteral("chat");
    const QColor iconColor = selected ? c.primary : c.onSurfaceVariant;
    const QPixmap icon = Icons::pixmap(iconName, iconColor, 16, dpr);
    painter->drawPixmap(QPoint(title.left() + 6, title.center().y() - 7), icon);

    QFont font = option.font;
    if (selected)
        font.setWeight(QFont::DemiBold);
    painter->setFont(font);
    painter->setPen(selected ? c.primary : c.onSurface);
    const QString query = index.data(NotesTreeModel::SearchQueryRole).toString();
    if (query.isEmpty()) {
        const QRect textRect = title.adjusted(28, 0, -6, 0);
        const QString text = QFontMetrics(font).elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                                                           textRect.width());
        painter->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text);
        painter->restore();
        return;
    }

    // A search result: the title with its match marked, and under it the
    // excerpt where the text matched.
    QColor mark = c.primary;
    mark.setAlphaF(0.22f);
    const QString shown = index.data(Qt::DisplayRole).toString();
    const qsizetype inTitle = SearchText::find(shown, query);
    const QRect titleLine(title.left() + 28, title.top() + 5, title.width() - 34, QFontMetrics(font).height());
    drawMarkedText(painter, titleLine, shown, inTitle, query.size(), mark);

    const QVariantList snippet = index.data(NotesTreeModel::SnippetRole).toList();
    if (snippet.size() == 3 && !snippet.at(0).toString().isEmpty()) {
        QFont small = option.font;
        small.setPointSizeF(small.pointSizeF() * 0.88);
        painter->setFont(small);
        painter->setPen(c.onSurfaceVariant);
        const QRect excerptLine(titleLine.left(), titleLine.bottom() + 4, titleLine.width(),
                                QFontMetrics(small).height());
        drawMarkedText(painter, excerptLine, snippet.at(0).toString(), snippet.at(1).toLongLong(),
                       snippet.at(2).toLongLong(), mark);
    }
    painter->restore();
}

// ---------------------------------------------------------------- panel

NotesPanel::NotesPanel(HomePageState *state, QWidget *parent)
    : QWidget(parent)
    , _state(state)
    , _title(new QLabel(this))
    , _newFolder(iconButton(this))
    , _newChat(iconButton(this))
    , _search(new QLineEdit(this))
    , _searchButton(iconButton(_search, 26))
    , _tree(new QListView(this))
    , _model(new NotesTreeModel(state, this))
    , _typing(new QTimer(this))
    , _indexStatus(new QWidget(this))
    , _indexText(new QLabel(_indexStatus))
    , _indexBar(new QProgressBar(_indexStatus))
{
    setObjectName(QStringLiteral("notesPanel"));
    setAttribute(Qt::WA_StyledBackground);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(14, 12, 8, 6);
    QFont titleFont = _title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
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
    _search->setTextMargins(0, 0, 28, 0);
    _search->installEventFilter(this);
    searchRow->addWidget(_search);
    layout->addLayout(searchRow);

    auto *line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setObjectName(QStringLiteral("panelLine"));
    line->setFixedHeight(1);
    layout->addWidget(line);

    _tree->setModel(_model);
    _tree->setItemDelegate(new NotesTreeDelegate(_tree));
    _tree->setFrameShape(QFrame::NoFrame);
    _tree->setMouseTracking(true);
    _tree->setSelectionMode(QAbstractItemView::NoSelection);
    _tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _tree->setUniformItemSizes(true);
    _tree->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _tree->setContextMenuPolicy(Qt::CustomContextMenu);
    _tree->viewport()->installEventFilter(this);
    _tree->viewport()->setAttribute(Qt::WA_Hover);
    layout->addWidget(_tree, 1);

    // Under the tree: the search index being built, or why search scans.
    auto *statusLayout = new QVBoxLayout(_indexStatus);
    statusLayout->setContentsMargins(14, 6, 14, 10);
    statusLayout->setSpacing(4);
    _indexStatus->setObjectName(QStringLiteral("indexStatus"));
    _indexText->setObjectName(QStringLiteral("indexText"));
    _indexText->setWordWrap(true);
    _indexBar->setObjectName(QStringLiteral("indexBar"));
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
    connect(_typing, &QTimer::timeout, this, [this] { _state->searchAsYouType(); });

    connect(_newFolder, &QToolButton::clicked, this, [this] { _state->_showNewFolderDialog(); });
    connect(_newChat, &QToolButton::clicked, this, [this] { _state->_createNewNote(); });
    connect(_search, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (text == _state->searchText())
            return;
        _state->setSearchText(text);
        // Without the index each search reads every transcript, too slow to
        // follow the typing in a large notebook: Enter searches then.
        if (!_state->searchIndexReady()) {
            _typing->stop();
            return;
        }
        _typing->start(SearchText::codePoints(text.trimmed()) >= 3 ? 30 : 300);
    });
    connect(_searchButton, &QToolButton::clicked, this, [this] {
        if (_state->isSearching())
            _state->_performEndSearch();
        else
            _state->_performSearch();
    });
    connect(_tree, &QListView::customContextMenuRequested, this, [this](const QPoint &pos) {
        const QModelIndex index = _tree->indexAt(pos);
        if (index.isValid())
            showContextMenu(_tree->viewport()->mapToGlobal(pos), _model->noteAt(index.row()));
    });
    // Style sheets and texts change with the theme and the language, not on
    // every redraw.
    if (auto *theme = DependencyContainer::find<ThemeController>())
        connect(theme, &ThemeController::themeChanged, this, &NotesPanel::applyColors);
    if (auto *translations = DependencyContainer::find<TranslationController>())
        connect(translations, &TranslationController::currentLocaleChanged, this, &NotesPanel::retranslate);
    applyColors();
    retranslate();
    refresh();
}

void NotesPanel::retranslate()
{
    _title->setText(AppTranslations::tr(QStringLiteral("homepage.chats")));
    _newFolder->setToolTip(AppTranslations::tr(QStringLiteral("homepage.new_folder")));
    _newChat->setToolTip(AppTranslations::tr(QStringLiteral("homepage.new_chat")));
    _search->setPlaceholderText(AppTranslations::tr(QStringLiteral("homepage.searchplaceholder")));
}

void NotesPanel::applyColors()
{
    const ColorScheme c = ThemeController::activeColors();
    setStyleSheet(QStringLiteral("#notesPanel { background: %1; }"
                                 "#searchField { background: %2; border: 1px solid %3; border-radius: 8px;"
                                 " padding: 6px 8px; color: %4; }"
                                 "#searchField:focus { border: 1px solid %5; }"
                                 "#panelLine { background: %3; border: none; }"
                                 "#indexText { color: %6; }"
                                 "#indexBar { background: %3; border: none; border-radius: 2px; }"
                                 "#indexBar::chunk { background: %5; border-radius: 2px; }"
                                 "QListView { background: transparent; }")
                      .arg(c.surfaceContainerLow.name(), c.surface.name(), c.outlineVariant.name(),
                           c.onSurface.name(), c.primary.name(), c.onSurfaceVariant.name()));
    _title->setStyleSheet(QStringLiteral("color: %1;").arg(c.onSurface.name()));
    _newFolder->setIcon(Icons::get(QStringLiteral("folder_add"), c.onSurfaceVariant));
    _newChat->setIcon(Icons::get(QStringLiteral("chat_add"), c.primary));
}

void NotesPanel::refreshIndexStatus()
{
    const std::optional<int> progress = _state->searchIndexProgress();
    const QString error = _state->isSearching() ? _state->searchIndexError() : QString();
    if (progress) {
        _indexText->setText(AppTranslations::tr(QStringLiteral("homepage.search_indexing"),
                                                QHash<QString, QString>{{QStringLiteral("percent"),
                                                                         QString::number(*progress)}}));
        _indexText->setToolTip(QString());
        _indexBar->setValue(*progress);
        _indexBar->show();
    } else if (!error.isEmpty()) {
        _indexText->setText(AppTranslations::tr(QStringLiteral("homepage.search_index_unavailable")));
        _indexText->setToolTip(error);
        _indexBar->hide();
    }
    _indexStatus->setVisible(progress || !error.isEmpty());
}

void NotesPanel::placeSearchButton()
{
    _searchButton->move(_search->width() - _searchButton->width() - 3, (_search->height() - _searchButton->height()) / 2);
}

void NotesPanel::refresh()
{
    _searchButton->setIcon(Icons::get(_state->isSearching() ? QStringLiteral("close") : QStringLiteral("search"),
                                      ThemeController::activeColors().onSurfaceVariant));
    if (_search->text() != _state->searchText())
        _search->setText(_state->searchText());
    refreshIndexStatus();
    const int scroll = _tree->verticalScrollBar() ? _tree->verticalScrollBar()->value() : 0;
    _model->refresh();
    if (_tree->verticalScrollBar())
        _tree->verticalScrollBar()->setValue(scroll);
}

bool NotesPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _search) {
        if (event->type() == QEvent::KeyPress) {
            auto *key = static_cast<QKeyEvent *>(event);
            // Enter, with or without Shift, searches; the keypad's Enter stays with the field.
            if (key->key() == Qt::Key_Return && !(key->modifiers() & Qt::KeypadModifier)) {
                _typing->stop();
                _state->_performSearch();
                return true;
            }
            // Escape ends the search (and clears the field).
            if (key->key() == Qt::Key_Escape && (_state->isSearching() || !_search->text().isEmpty())) {
                _typing->stop();
                _state->_performEndSearch();
                _search->clear();
                return true;
            }
        } else if (event->type() == QEvent::Resize) {
            placeSearchButton();
        }
        return false;
    }
    if (watched == _tree->viewport()) {
        if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
            auto *mouse = static_cast<QMouseEvent *>(event);
            const QModelIndex index = _tree->indexAt(mouse->position().toPoint());
            if (!index.isValid() || mouse->button() != Qt::LeftButton)
                return false;
            const Note note = _model->noteAt(index.row());
            const int depth = _model->depthAt(index.row());
            const QRect row = _tree->visualRect(index);
            const bool folder = note.isFolder() == 1;
            if (event->type() == QEvent::MouseButtonDblClick) {
                if (folder)
                    _state->_toggleFolderExpansion(note);
                return true;
            }
            if (folder && NotesTreeDelegate::markerRect(row, depth).contains(mouse->position().toPoint())) {
                _state->_toggleFolderExpansion(note);
                return true;
            }
            if (NotesTreeDelegate::titleRect(row, depth, folder).contains(mouse->position().toPoint()))
                _state->_selectNote(note);
            return true;
        }
        if (event->type() == QEvent::MouseMove) {
            auto *mouse = static_cast<QMouseEvent *>(event);
            const QModelIndex index = _tree->indexAt(mouse->position().toPoint());
            bool onMarker = false;
            if (index.isValid() && _model->noteAt(index.row()).isFolder() == 1)
                onMarker = NotesTreeDelegate::markerRect(_tree->visualRect(index), _model->depthAt(index.row()))
                               .contains(mouse->position().toPoint());
            _tree->viewport()->setCursor(onMarker ? Qt::PointingHandCursor : Qt::ArrowCursor);
        }
    }
    return QWidget::eventFilter(watched, event);
}

void NotesPanel::showContextMenu(const QPoint &globalPos, const Note &note)
{
    const ColorScheme c = ThemeController::activeColors();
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
    if (removeChosen)
        chosen = remove;
    if (!chosen)
        return;
    HomePageState *state = _state;
    // Some operations wait 100 ms so that the menu is gone before they show
    // a dialog or change the tree.
    const auto later = [state](auto action) { QTimer::singleShot(100, state, action); };
    if (chosen == rename)
        state->_renameNote(note);
    else if (chosen == duplicate)
        later([state, note] { state->duplicateNote(note); });
    else if (chosen == copy)
        state->showCopyToFolder(note);
    else if (chosen == move)
        later([state, note] { state->showMoveToFolder(note); });
    else if (chosen == remove)
        later([state, note] { state->deleteNote(note); });
}
