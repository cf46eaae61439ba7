/*
 * Builds the home page's modal dialogs in code: a new-folder form, a rename field, a yes/no
 * confirmation and a copy/move folder picker. All of them share the helpers in the anonymous
 * namespace, which turn the theme colors current at the time of the call into style sheets. Each
 * form dialog wires cancel to reject and its default button to accept, and callers read the fields
 * afterwards through accessor methods. The picker instead emits actionRequested and leaves closing
 * to its caller. Each choice or expand click throws away and rebuilds the picker's rows from the
 * request's candidates, whose first entry stands for the root.
 */
#include "screens/home/homedialogs.h"

#include "components/icons.h"
#include "controllers/themecontroller.h"
#include "utils/apptranslations.h"
#include "utils/dependencycontainer.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Filled pill button in the given colors. The disabled look always comes from the active theme,
// whatever colors are passed; the picker's action button shows it until a folder is chosen.
QString primaryButtonStyle(const QColor &background, const QColor &foreground)
{
    return QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 14px;"
                          " padding: 7px 18px; font-weight: 600; }"
                          "QPushButton:disabled { background: %3; color: %4; }")
        .arg(background.name(), foreground.name(), ThemeController::activeColors().surfaceContainerHighest.name(),
             ThemeController::activeColors().outline.name());
}

// Flat button for secondary actions such as cancel: primary-colored text, with a background only
// on hover.
QString textButtonStyle()
{
    return QStringLiteral("QPushButton { background: transparent; color: %1; border: none; border-radius: 14px;"
                          " padding: 7px 14px; font-weight: 600; }"
                          "QPushButton:hover { background: %2; }")
        .arg(ThemeController::activeColors().primary.name(), ThemeController::activeColors().surfaceContainerHigh.name());
}

// One style sheet on the dialog cascades to its labels, line edits and combo boxes. %2 is used
// twice so that label text and field text share onSurface. The colors are read once here and are
// not re-read if the theme changes while the dialog is open.
void styleDialog(QDialog *dialog)
{
    const ColorScheme c = ThemeController::activeColors();
    dialog->setStyleSheet(QStringLiteral("QDialog { background: %1; } QLabel { color: %2; }"
                                         "QLineEdit, QComboBox { padding: 6px 8px; border: 1px solid %3;"
                                         " border-radius: 6px; background: %4; color: %2; }"
                                         "QLineEdit:focus { border: 1px solid %5; }")
                              .arg(c.surfaceContainerHigh.name(), c.onSurface.name(), c.outline.name(),
                                   c.surfaceContainerHighest.name(), c.primary.name()));
}

// Scales whatever size the label's default font has by 1.35, so the title follows the platform
// font, e.g. 10 pt becomes 13.5 pt.
QLabel *dialogTitle(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.35);
    label->setFont(font);
    return label;
}

// A clickable row that reports clicks on its title and on its icon.
class FolderRow final : public QFrame
{
public:
    // onIcon may be null (the root row passes nullptr), and then every left click counts as
    // choosing. icon must be a child of this row so that its geometry is in the same coordinates
    // as the click position.
    FolderRow(QWidget *parent, std::function<void()> onChoose, std::function<void()> onIcon, QLabel *icon)
        : QFrame(parent)
        , _onChoose(std::move(onChoose))
        , _onIcon(std::move(onIcon))
        , _icon(icon)
    {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    // Hit test on the icon's rectangle grown by 4 px on each side: an icon laid out at (8,6) with
    // size 18x18 answers clicks from x 4 to 29 and y 2 to 27. Other mouse buttons are ignored
    // entirely.
    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        if (_onIcon && _icon && _icon->geometry().adjusted(-4, -4, 4, 4).contains(event->position().toPoint()))
            _onIcon();
        else if (_onChoose)
            _onChoose();
    }

private:
    std::function<void()> _onChoose;
    std::function<void()> _onIcon;
    QLabel *_icon;
};

} // namespace

// ---------------------------------------------------------------- new folder

NewFolderDialog::NewFolderDialog(const NewFolderRequest &request, QWidget *parent)
    : QDialog(parent)
    , _name(new QLineEdit(request.initialName, this))
    , _parent(new QComboBox(this))
{
    setWindowTitle(AppTranslations::tr(QStringLiteral("homepage.create_new_folder")));
    styleDialog(this);
    setMinimumWidth(420);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(10);
    layout->addWidget(dialogTitle(AppTranslations::tr(QStringLiteral("homepage.create_new_folder")), this));
    layout->addSpacing(6);
    layout->addWidget(new QLabel(AppTranslations::tr(QStringLiteral("homepage.folder_name")), this));
    // Selecting the prefilled name lets the first keystroke replace it rather than append to it.
    _name->selectAll();
    layout->addWidget(_name);
    auto *parentLabel = new QLabel(AppTranslations::tr(QStringLiteral("homepage.select_parent_folder")), this);
    QFont bold = parentLabel->font();
    bold.setBold(true);
    parentLabel->setFont(bold);
    layout->addSpacing(4);
    layout->addWidget(parentLabel);
    const QIcon folderIcon = Icons::get(QStringLiteral("folder"), ThemeController::activeColors().onSurfaceVariant);
    for (const FolderOption &option : request.parents)
        _parent->addItem(folderIcon, option.title, option.id);
    // Keeps the start index inside the list: with 3 options, 5 becomes 2 and -1 becomes 0. With no
    // options the upper bound is max(0, -1) = 0, so std::clamp still gets a valid range.
    _parent->setCurrentIndex(std::clamp(request.initialParent, 0, std::max(0, _parent->count() - 1)));
    layout->addWidget(_parent);
    layout->addSpacing(8);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(AppTranslations::tr(QStringLiteral("common.actions.cancel")), this);
    auto *create = new QPushButton(AppTranslations::tr(QStringLiteral("homepage.create")), this);
    cancel->setStyleSheet(textButtonStyle());
    create->setStyleSheet(primaryButtonStyle(ThemeController::activeColors().primary, ThemeController::activeColors().onPrimary));
    // Default button: Enter in the name field accepts the dialog.
    create->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(create);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(create, &QPushButton::clicked, this, &QDialog::accept);
    // Focus is deferred to the event loop, so it is applied once the dialog is running instead of
    // during construction.
    QTimer::singleShot(0, _name, qOverload<>(&QWidget::setFocus));
}

NewFolderAnswer NewFolderDialog::answer() const
{
    // With no parent options the combo box has no current item, and its data converts to an empty
    // string. The name is returned as typed, with no trimming or empty check.
    return {_name->text(), _parent->currentData().toString()};
}

// ---------------------------------------------------------------- rename

RenameDialog::RenameDialog(const QString &title, QWidget *parent)
    : QDialog(parent)
    , _field(new QLineEdit(title, this))
{
    setWindowTitle(AppTranslations::tr(QStringLiteral("homepage.rename.title")));
    styleDialog(this);
    setMinimumWidth(400);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(12);
    layout->addWidget(dialogTitle(AppTranslations::tr(QStringLiteral("homepage.rename.title")), this));
    _field->setPlaceholderText(AppTranslations::tr(QStringLiteral("homepage.rename.hint")));
    // As in the new-folder dialog, the whole current title is selected so typing replaces it.
    _field->selectAll();
    layout->addWidget(_field);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(AppTranslations::tr(QStringLiteral("common.actions.cancel")), this);
    auto *rename = new QPushButton(AppTranslations::tr(QStringLiteral("homepage.rename.action")), this);
    cancel->setStyleSheet(textButtonStyle());
    rename->setStyleSheet(primaryButtonStyle(ThemeController::activeColors().primary, ThemeController::activeColors().onPrimary));
    rename->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(rename);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(rename, &QPushButton::clicked, this, &QDialog::accept);
    QTimer::singleShot(0, _field, qOverload<>(&QWidget::setFocus));
}

QString RenameDialog::text() const
{
    // Returns the raw field text; it is not compared with the original title here.
    return _field->text();
}

// ---------------------------------------------------------------- confirm

ConfirmDialog::ConfirmDialog(const QString &title, const QString &message, const QString &cancelText,
                             const QString &confirmText, bool destructive, QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(title);
    styleDialog(this);
    setMinimumWidth(400);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(12);
    layout->addWidget(dialogTitle(title, this));
    auto *text = new QLabel(message, this);
    text->setWordWrap(true);
    layout->addWidget(text);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(cancelText, this);
    auto *confirm = new QPushButton(confirmText, this);
    cancel->setStyleSheet(textButtonStyle());
    const ColorScheme c = ThemeController::activeColors();
    // Destructive questions get the error-colored button; the cancel button is styled the same
    // either way.
    confirm->setStyleSheet(destructive ? primaryButtonStyle(c.error, c.onError)
                                       : primaryButtonStyle(c.primary, c.onPrimary));
    // Named so that the button can be found by name, e.g. with findChild, since the dialog keeps
    // no pointer to it.
    confirm->setObjectName(QStringLiteral("confirmButton"));
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(confirm, &QPushButton::clicked, this, &QDialog::accept);
}

// ---------------------------------------------------------------- folder picker

FolderPickerDialog::FolderPickerDialog(FolderPickerRequest request, QWidget *parent)
    : QDialog(parent)
    , _request(std::move(request))
    , _action(new QPushButton(_request.mode == FolderPickerMode::Copy ? AppTranslations::tr(QStringLiteral("homepage.picker.copy"))
                                                                     : AppTranslations::tr(QStringLiteral("homepage.picker.move")),
                              this))
{
    // The initializer of _action above already read _request. That works only because _request is
    // declared before _action in the class, so it is initialized first.
    const QString title = _request.mode == FolderPickerMode::Copy ? AppTranslations::tr(QStringLiteral("homepage.picker.copy_title"))
                                                                  : AppTranslations::tr(QStringLiteral("homepage.picker.move_title"));
    setWindowTitle(title);
    styleDialog(this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(10);
    layout->addWidget(dialogTitle(title, this));

    auto *area = new QWidget(this);
    // The fixed size keeps the dialog from growing as folders open; longer trees scroll inside.
    area->setFixedSize(420, 320);
    auto *areaLayout = new QVBoxLayout(area);
    areaLayout->setContentsMargins(0, 0, 0, 0);
    areaLayout->setSpacing(4);
    // The root row sits outside the scroll area, so it stays visible however far the tree is
    // scrolled.
    _rootRow = new QWidget(area);
    areaLayout->addWidget(_rootRow);
    auto *line = new QFrame(area);
    line->setFrameShape(QFrame::HLine);
    areaLayout->addWidget(line);
    auto *scroll = new QScrollArea(area);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Created without a parent; setWidget makes the scroll area its owner.
    _treeHost = new QWidget;
    scroll->setWidget(_treeHost);
    areaLayout->addWidget(scroll, 1);
    layout->addWidget(area);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(AppTranslations::tr(QStringLiteral("common.actions.cancel")), this);
    cancel->setStyleSheet(textButtonStyle());
    _action->setStyleSheet(primaryButtonStyle(ThemeController::activeColors().primary, ThemeController::activeColors().onPrimary));
    buttons->addWidget(cancel);
    buttons->addWidget(_action);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Nothing closes the dialog here: the caller gets the chosen note and decides when to accept.
    // Without a choice the click does nothing, and rebuild keeps the button disabled then anyway.
    connect(_action, &QPushButton::clicked, this, [this] {
        if (_chosen)
            emit actionRequested(*_chosen);
    });
    // Builds the first rows. Nothing is chosen yet, so the action starts disabled.
    rebuild();
}

void FolderPickerDialog::choose(const Note &target)
{
    // Any note may be passed, not only one of the candidates; the rebuild moves the highlight.
    _chosen = target;
    rebuild();
}

void FolderPickerDialog::toggleOpen(const QString &id)
{
    // Toggles the id in _open; its child rows appear or vanish on the rebuild.
    if (_open.contains(id))
        _open.remove(id);
    else
        _open.insert(id);
    rebuild();
}

QStringList FolderPickerDialog::visibleRows() const
{
    // Filled by rebuild and addRows in display order: the root text, then tree rows indented by
    // two spaces per level, or the empty-tree message.
    return _rows;
}

void FolderPickerDialog::rebuild()
{
    const ColorScheme c = ThemeController::activeColors();
    // Falls back to primary when the theme has no valid primaryContainer. Half alpha is kept in
    // the style sheet because the color is written with HexArgb below.
    QColor highlight = c.primaryContainer.isValid() ? c.primaryContainer : c.primary;
    highlight.setAlphaF(0.5f);
    _rows.clear();

    // Root row.
    delete _rootRow->layout();
    // The old layout was deleted first because a widget accepts a new layout only once the old one
    // is gone. Deleting a layout leaves its widgets alive, so the direct child widgets are deleted
    // here.
    qDeleteAll(_rootRow->findChildren<QWidget *>(Qt::FindDirectChildrenOnly));
    // The first candidate stands for the root whatever its parentId, and addRows skips it. Without
    // candidates a default Note is used.
    const Note root = _request.candidates.isEmpty() ? Note() : _request.candidates.first();
    const bool rootChosen = _chosen && _chosen->id() == root.id();
    auto *rootLayout = new QHBoxLayout(_rootRow);
    rootLayout->setContentsMargins(0, 0, 0, 0);
    auto *rootIcon = new QLabel(_rootRow);
    // The root row has no icon callback, so a click anywhere on it chooses the root; it cannot be
    // collapsed.
    auto *row = new FolderRow(_rootRow, [this, root] { choose(root); }, nullptr, rootIcon);
    auto *rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(8, 6, 8, 6);
    // Moved into the row so that FolderRow's hit test compares coordinates of the same widget.
    rootIcon->setParent(row);
    rootIcon->setPixmap(Icons::pixmap(QStringLiteral("folder"), c.onSurfaceVariant, 18, devicePixelRatioF()));
    auto *rootText = new QLabel(AppTranslations::tr(QStringLiteral("homepage.root_folder")), row);
    QFont bold = rootText->font();
    bold.setBold(true);
    rootText->setFont(bold);
    rowLayout->addWidget(rootIcon);
    rowLayout->addWidget(rootText, 1);
    row->setStyleSheet(rootChosen ? QStringLiteral("QFrame { background: %1; border-radius: 6px; } QLabel { color: %2; background: transparent; }")
                                        .arg(highlight.name(QColor::HexArgb), c.primary.name())
                                  : QStringLiteral("QLabel { background: transparent; }"));
    rootLayout->addWidget(row);
    // The root row's entry carries no indentation.
    _rows.append(rootText->text());

    // Folder tree.
    delete _treeHost->layout();
    // Same teardown for the tree: the layout first, then its widgets, including any empty-tree
    // label.
    qDeleteAll(_treeHost->findChildren<QWidget *>(Qt::FindDirectChildrenOnly));
    auto *treeLayout = new QVBoxLayout(_treeHost);
    treeLayout->setContentsMargins(0, 0, 0, 0);
    treeLayout->setSpacing(2);
    // "0" is the parent id of top-level folders, the same value that addRows maps "root" to.
    addRows(treeLayout, QStringLiteral("0"), 0);
    treeLayout->addStretch(1);

    // Disabled until a choice exists, which pairs with the check in the action's click handler.
    _action->setEnabled(_chosen.has_value());
}

void FolderPickerDialog::addRows(QVBoxLayout *layout, const QString &parentId, int depth)
{
    // Top-level candidates point at "0"; a request for "root" is treated the same way.
    const QString parent = parentId == u"root" ? QStringLiteral("0") : parentId;
    QList<Note> children;
    // Starts at 1 because index 0 is the root row drawn by rebuild. Children keep the candidates'
    // order.
    for (int i = 1; i < _request.candidates.size(); ++i)
        if (_request.candidates.at(i).parentId() == parent)
            children.append(_request.candidates.at(i));
    if (children.isEmpty()) {
        // Only the top level shows the no-folders message; an opened folder without subfolders
        // adds nothing.
        if (depth == 0) {
            auto *empty = new QLabel(AppTranslations::tr(QStringLiteral("homepage.picker.no_folders")), _treeHost);
            empty->setAlignment(Qt::AlignCenter);
            QFont italic = empty->font();
            italic.setItalic(true);
            empty->setFont(italic);
            empty->setStyleSheet(QStringLiteral("color: grey;"));
            empty->setMinimumHeight(80);
            layout->addWidget(empty);
            _rows.append(empty->text());
        }
        return;
    }
    const ColorScheme c = ThemeController::activeColors();
    QColor highlight = c.primaryContainer.isValid() ? c.primaryContainer : c.primary;
    highlight.setAlphaF(0.5f);
    for (const Note &child : children) {
        // A note without an id gets an empty one, which is used for both the open check and
        // toggling.
        const QString id = child.id().value_or(QString());
        const bool open = _open.contains(id);
        const bool chosen = _chosen && _chosen->id() == child.id();
        // Created without a parent and moved into the row below, so its geometry ends up in row
        // coordinates for the hit test.
        auto *icon = new QLabel;
        // Clicking the icon toggles the open state, and a click anywhere else chooses the folder;
        // both rebuild the whole dialog.
        auto *row = new FolderRow(_treeHost, [this, child] { choose(child); }, [this, id] { toggleOpen(id); }, icon);
        auto *rowLayout = new QHBoxLayout(row);
        // Indents 12 px per level: depth 0 has a left margin of 8, depth 2 has 32.
        rowLayout->setContentsMargins(8 + depth * 12, 5, 8, 5);
        icon->setParent(row);
        icon->setPixmap(Icons::pixmap(open ? QStringLiteral("folder_open") : QStringLiteral("folder"), c.onSurfaceVariant,
                                      18, devicePixelRatioF()));
        icon->setCursor(Qt::PointingHandCursor);
        auto *text = new QLabel(row);
        // The elide width shrinks with the indent, e.g. 360 at depth 0 and 336 at depth 2, so deep
        // titles end in an ellipsis instead of widening the row. _rows still records the full
        // title.
        text->setText(text->fontMetrics().elidedText(child.title(), Qt::ElideRight, 360 - depth * 12));
        rowLayout->addWidget(icon);
        rowLayout->addWidget(text, 1);
        row->setStyleSheet(chosen ? QStringLiteral("QFrame { background: %1; border-radius: 6px; } QLabel { color: %2; background: transparent; }")
                                        .arg(highlight.name(QColor::HexArgb), c.primary.name())
                                  : QStringLiteral("QLabel { background: transparent; }"));
        layout->addWidget(row);
        // A depth-1 row titled Docs is recorded as two spaces followed by Docs.
        _rows.append(QString(depth * 2, u' ') + child.title());
        // Open folders list their children right after themselves in the same flat layout, so the
        // tree is drawn depth-first.
        if (open)
            addRows(layout, id, depth + 1);
    }
}
