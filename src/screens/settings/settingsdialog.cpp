/*
 * Builds the settings overlay: a fixed-size box, holding a sidebar of icon buttons and a page
 * area, laid over the whole parent window, whose remaining area is painted as a dimmed scrim.
 * selectPage replaces the page widget with a new one from createPage and then reapplies the
 * colours, which also marks the highlighted sidebar item. The dialog filters the parent window's
 * events to follow its size and to take focus back on reactivation, and it overrides event, focus
 * and key handling so that shortcuts, Tab and Enter act within the box. As the SettingsPageUi of
 * the pages, it shows snack bars one at a time from a queue paced by a single-shot timer, and
 * confirm awaits a ConfirmDialog's finished signal.
 */
#include "screens/settings/settingsdialog.h"

#include "components/icons.h"
#include "components/snackbar.h"
#include "controllers/themecontroller.h"
#include "controllers/translationcontroller.h"
#include "screens/home/homedialogs.h"
#include "screens/settings/aboutpage.h"
#include "screens/settings/aimodelspage.h"
#include "screens/settings/appsettingspage.h"
#include "screens/settings/promptspage.h"
#include "screens/settings/settingsstyle.h"
#include "screens/settings/userprofilepage.h"
#include "utils/apptranslations.h"
#include "utils/dependencycontainer.h"

#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <qcoro/qcorosignal.h>

namespace {

struct SidebarItem
{
    const char *icon;
    const char *tooltipKey;  // the page's own heading
};

// Indexed by sidebar position, which is also the page index given to selectPage. The array has
// exactly pageCount entries, and applyColors and retranslate index it by item.
constexpr SidebarItem sidebarItems[SettingsDialog::pageCount] = {
    {"person", "settings.userpage.title"},
    {"robot", "settings.ai_models.title"},
    {"chat", "settings.prompts.list_title"},
    {"settings", "settings.general.title"},
    {"info", "settings.about.title"},
};

} // namespace

SettingsDialog::SettingsDialog(int startIndex, QWidget *window)
    : QDialog(window)
    , _box(new QFrame(this))
    , _sidebar(new QFrame(_box))
    , _pageArea(new QWidget(_box))
    , _pageLayout(new QVBoxLayout(_pageArea))
{
    // A child widget over the whole window rather than a window of its own:
    // the rest of the window is the dimmed area that closes the box.
    setWindowFlags(Qt::Widget);
    setObjectName(QStringLiteral("settingsDialog"));
    // Qt deletes the dialog once it is closed, so showSettingsDialog does not find a closed
    // instance in the window later.
    setAttribute(Qt::WA_DeleteOnClose);
    // StrongFocus lets the dialog itself hold keyboard focus, the fallback when no sidebar item or
    // page control takes it.
    setFocusPolicy(Qt::StrongFocus);
    _box->setObjectName(QStringLiteral("settingsBox"));
    _box->setAttribute(Qt::WA_StyledBackground);
    _box->setFixedSize(boxWidth, boxHeight);
    _sidebar->setObjectName(QStringLiteral("settingsSidebar"));
    _sidebar->setAttribute(Qt::WA_StyledBackground);
    _sidebar->setFixedWidth(sidebarWidth);

    auto *row = new QHBoxLayout(_box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(_sidebar);
    row->addWidget(_pageArea, 1);
    _pageLayout->setContentsMargins(0, 0, 0, 0);

    auto *side = new QVBoxLayout(_sidebar);
    side->setContentsMargins(8, 16, 8, 16);
    side->setSpacing(6);
    auto *header = new QLabel(_sidebar);
    header->setObjectName(QStringLiteral("sidebarHeader"));
    header->setAlignment(Qt::AlignCenter);
    side->addWidget(header);
    auto *divider = new QFrame(_sidebar);
    divider->setObjectName(QStringLiteral("sidebarDivider"));
    divider->setFixedHeight(1);
    side->addSpacing(4);
    side->addWidget(divider);
    side->addSpacing(6);
    // Each button captures its own index i, and buttons are appended to _items in sidebar order,
    // so item i, sidebarItems[i] and page i line up.
    for (int i = 0; i < pageCount; ++i) {
        QToolButton *item = SettingsStyle::iconButton(_sidebar, 44);
        item->setIconSize(QSize(24, 24));
        item->setAutoRaise(false);
        item->setObjectName(QStringLiteral("sidebarItem"));
        side->addWidget(item, 0, Qt::AlignHCenter);
        connect(item, &QToolButton::clicked, this, [this, i] { selectPage(i); });
        _items.append(item);
    }
    side->addStretch(1);

    // The timer measures how long the current snack stays on screen. Its timeout shows the next
    // queued one, and clearing the queue on finish keeps queued messages from appearing after the
    // dialog has closed.
    _snackTimer.setSingleShot(true);
    connect(&_snackTimer, &QTimer::timeout, this, &SettingsDialog::showNextSnack);
    connect(this, &QDialog::finished, this, [this] { _snacks.clear(); });

    // The filter keeps the overlay sized to the window and returns focus on reactivation. The
    // geometry is set here because no resize event arrives for the window's current size.
    window->installEventFilter(this);
    setGeometry(window->rect());
    // Both controllers are optional; without them, colours and texts are set once here and do not
    // follow later changes.
    if (auto *theme = DependencyContainer::find<ThemeController>())
        connect(theme, &ThemeController::themeChanged, this, &SettingsDialog::applyColors);
    if (auto *translations = DependencyContainer::find<TranslationController>())
        connect(translations, &TranslationController::currentLocaleChanged, this, &SettingsDialog::retranslate);
    // These calls come last because they need _items filled, and selectPage also calls applyColors
    // for the first time.
    retranslate();
    selectPage(startIndex);
}

int SettingsDialog::highlightedItem() const
{
    // Indexes outside 0 to pageCount - 1, which createPage maps to app settings, highlight
    // nothing: selectPage(7) shows app settings with every item unselected. Index 3 also shows app
    // settings, but it does highlight item 3.
    return _selected >= 0 && _selected < pageCount ? _selected : -1;
}

// The index is recorded before the page is built, so that applyColors at the end highlights the
// new item. The old page leaves the layout and is hidden at once, while deleteLater destroys it
// only after control returns to the event loop.
void SettingsDialog::selectPage(int index)
{
    _selected = index;
    if (_page) {
        _pageLayout->removeWidget(_page);
        _page->hide();
        _page->deleteLater();
    }
    _page = createPage(index);
    _pageLayout->addWidget(_page);
    _page->show();
    applyColors();
}

QWidget *SettingsDialog::createUserPage(QWidget *parent)
{
    return new UserProfilePage(parent);
}

// Index 3 and any unknown index fall to the default branch. Pages 1, 2 and 4 get this dialog as
// their SettingsPageUi.
QWidget *SettingsDialog::createPage(int index)
{
    switch (index) {
    case 0:
        return createUserPage(_pageArea);
    case 1:
        return new AIModelsPage(this, _pageArea);
    case 2:
        return new PromptsPage(this, _pageArea);
    case 4:
        return new AboutPage(this, _pageArea);
    default:
        return new AppSettingsPage(_pageArea);
    }
}

void SettingsDialog::applyColors()
{
    // The selected item's background is the primary colour at 0.14 opacity, written as rgba text
    // with two decimals. The alpha is stored in 8 bits, so 0.14 becomes 36/255, which still prints
    // as 0.14.
    const ColorScheme c = ThemeController::activeColors();
    QColor tint = c.primary;
    tint.setAlphaF(0.14f);
    const QString tintText = QStringLiteral("rgba(%1, %2, %3, %4)")
                                 .arg(tint.red()).arg(tint.green()).arg(tint.blue()).arg(tint.alphaF(), 0, 'f', 2);
    // The box's whole sheet is rebuilt on each theme change and page switch, and %3 and %7 are
    // both the outline-variant colour. formSheet is appended, so the page's form fields take their
    // style from the box.
    _box->setStyleSheet(QStringLiteral("#settingsBox { background: %1; border-radius: 20px; border: 1px solid %3; }"
                                       "#settingsSidebar { background: %2; border-top-left-radius: 20px;"
                                       " border-bottom-left-radius: 20px; }"
                                       "#sidebarDivider { background: %3; }"
                                       "#sidebarItem { border: none; border-radius: 12px; background: transparent; }"
                                       "#sidebarItem:hover { background: %4; }"
                                       "#sidebarItem:focus { border: 2px solid %5; }"
                                       "#sidebarItem[selected=\"true\"] { background: %6; }"
                                       "QScrollBar:vertical { width: 10px; background: transparent; margin: 6px 2px; }"
                                       "QScrollBar::handle:vertical { background: %7; border-radius: 3px; min-height: 32px; }"
                                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
                            .arg(c.surface.name(), c.surfaceContainerLow.name(), c.outlineVariant.name(),
                                 c.surfaceContainerHighest.name(), c.outline.name(), tintText, c.outlineVariant.name())
                        + SettingsStyle::formSheet());
    // The header label is found by its object name because no member keeps it.
    if (auto *header = _sidebar->findChild<QLabel *>(QStringLiteral("sidebarHeader")))
        header->setPixmap(Icons::pixmap(QStringLiteral("settings"), c.onSurfaceVariant, 26, devicePixelRatioF()));
    for (int i = 0; i < _items.size(); ++i) {
        const bool selected = i == highlightedItem();
        _items[i]->setIcon(Icons::get(QLatin1String(sidebarItems[i].icon), selected ? c.primary : c.secondary));
        // The selected property feeds the #sidebarItem[selected="true"] rule. Style sheets do not
        // re-evaluate property selectors by themselves, so each item is unpolished and polished
        // again.
        _items[i]->setProperty("selected", selected);
        _items[i]->style()->unpolish(_items[i]);
        _items[i]->style()->polish(_items[i]);
    }
    update();
}

void SettingsDialog::retranslate()
{
    for (int i = 0; i < _items.size(); ++i) {
        // Each item's tooltip and accessible name is its page's heading, looked up anew, so a
        // locale change updates them in place.
        const QString name = AppTranslations::tr(QLatin1String(sidebarItems[i].tooltipKey));
        _items[i]->setToolTip(name);
        _items[i]->setAccessibleName(name);
    }
    setAccessibleName(AppTranslations::tr(QStringLiteral("homepage.settings")));
}

void SettingsDialog::placeBox()
{
    // Smaller windows (never below the program's minimum size, but tests
    // and odd screens) get a box that still fits.
    const int w = std::min(boxWidth, std::max(320, width() - 32));
    const int h = std::min(boxHeight, std::max(320, height() - 32));
    _box->setFixedSize(w, h);
    // Centres the box in the overlay; a box wider than the overlay gets a negative offset.
    _box->move((width() - w) / 2, (height() - h) / 2);
}

void SettingsDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // raise puts the overlay above sibling widgets of the window, including ones created after it.
    raise();
    placeBox();
    // Focus moves only when it is not already inside the dialog, so showing it again does not take
    // focus away from a page field.
    if (!isAncestorOf(QApplication::focusWidget())) {
        // The keyboard starts on the page's item, so the arrows move through
        // the sidebar at once; app settings has none highlighted.
        QWidget *start = _items.value(highlightedItem());
        // _items.value gives nullptr for -1, so app settings falls back to the dialog itself.
        if (!start)
            start = this;
        start->setFocus(Qt::ActiveWindowFocusReason);
    }
}

bool SettingsDialog::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        // Key combinations typed in the box are the box's: the main window's
        // shortcuts stay silent while it is open.
        event->accept();
        // Accepting ShortcutOverride makes Qt deliver the key as an ordinary key press to the
        // focused widget instead of triggering a shortcut.
        return true;
    case QEvent::Resize:
        // After the box is placed again, the resize still goes on to QDialog.
        placeBox();
        break;
    default:
        break;
    }
    return QDialog::event(event);
}

void SettingsDialog::keyPressEvent(QKeyEvent *event)
{
    // Return and Enter open the focused sidebar item's page, as Space does.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    auto *item = qobject_cast<QToolButton *>(QApplication::focusWidget());
    // Only this dialog's own sidebar buttons are clicked here. Any other key goes to QDialog,
    // which handles Escape as reject and Return or Enter for a default button.
    if (enter && item && _items.contains(item)) {
        item->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool SettingsDialog::eventFilter(QObject *watched, QEvent *event)
{
    // Keeps the overlay covering the whole window when the window is resized.
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    // Back from a dialog of a page (or another program): keys belong to the
    // box again, so that Escape still closes it.
    if (watched == parentWidget() && event->type() == QEvent::WindowActivate && isVisible()) {
        // Deferred to the next pass of the event loop, so the check sees the focus that the
        // activation leaves behind.
        QTimer::singleShot(0, this, [this] {
            if (!isAncestorOf(QApplication::focusWidget()))
                setFocus(Qt::ActiveWindowFocusReason);
        });
    }
    return QDialog::eventFilter(watched, event);
}

void SettingsDialog::paintEvent(QPaintEvent *)
{
    // Only the half-transparent scrim is painted here; the box draws its own background through
    // its style sheet.
    QPainter painter(this);
    QColor scrim = ThemeController::activeColors().scrim;
    scrim.setAlphaF(0.5f);
    painter.fillRect(rect(), scrim);
}

void SettingsDialog::mousePressEvent(QMouseEvent *event)
{
    // A press outside the box rejects the dialog, as Escape does; presses inside go on as usual.
    if (!_box->geometry().contains(event->position().toPoint())) {
        reject();
        return;
    }
    QDialog::mousePressEvent(event);
}

bool SettingsDialog::focusNextPrevChild(bool next)
{
    // Tab and Shift+Tab go round the box's own controls, as in a dialog window.
    QWidget *start = QApplication::focusWidget();
    if (!start || !isAncestorOf(start))
        start = this;
    // Walks the focus chain from the focused widget, or from the dialog, and takes the first
    // visible, enabled, tab-focusable descendant without a focus proxy. Coming back to the start,
    // or reaching a null link, ends the walk with false, so focus is only ever given to the
    // dialog's descendants.
    QWidget *candidate = start;
    for (;;) {
        candidate = next ? candidate->nextInFocusChain() : candidate->previousInFocusChain();
        if (!candidate || candidate == start)
            return false;
        if (candidate != this && isAncestorOf(candidate) && candidate->isVisible() && candidate->isEnabled()
            && (candidate->focusPolicy() & Qt::TabFocus) && !candidate->focusProxy()) {
            candidate->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
}

// ---------------------------------------------------------------- SettingsPageUi

void SettingsDialog::showSnackBar(const QString &message, int milliseconds)
{
    // A message shows at once only when none is on screen; otherwise it waits for the current
    // one's timer. Two calls of 2000 ms each: the first shows now, the second after 2000 ms.
    _snacks.enqueue({message, milliseconds});
    if (!_snackTimer.isActive())
        showNextSnack();
}

void SettingsDialog::showNextSnack()
{
    if (_snacks.isEmpty())
        return;
    const Snack snack = _snacks.dequeue();
    SnackBar::show(this, QString(), snack.message, SnackBar::Kind::Plain, snack.milliseconds);
    // The timer runs for the same time as the snack is shown, so the next one starts as this one
    // ends.
    _snackTimer.start(snack.milliseconds);
}

void SettingsDialog::copyToClipboard(const QString &text)
{
    QGuiApplication::clipboard()->setText(text);
}

// Any result other than Accepted, such as a rejection, resolves to false.
QCoro::Task<bool> SettingsDialog::confirm(ConfirmRequest request)
{
    auto *dialog = new ConfirmDialog(request.title, request.message, request.cancelText, request.confirmText,
                                     request.destructive, this);
    // The guard covers the dialog being destroyed while the coroutine waits; only a dialog that
    // still exists is scheduled for deletion.
    QPointer<QDialog> guard(dialog);
    dialog->open();
    const int result = co_await qCoro(dialog, &QDialog::finished);
    if (guard)
        guard->deleteLater();
    co_return result == QDialog::Accepted;
}

SettingsDialog *showSettingsDialog(QWidget *context, int startIndex)
{
    if (!context)
        return nullptr;
    QWidget *window = context->window();
    // Only a direct child of the top-level window counts, so each window holds at most one of
    // these dialogs; an open one switches page and is raised instead.
    if (auto *open = window->findChild<SettingsDialog *>(QString(), Qt::FindDirectChildrenOnly)) {
        open->selectPage(startIndex);
        open->raise();
        return open;
    }
    auto *dialog = new SettingsDialog(startIndex, window);
    // open() returns at once rather than running a local event loop as exec() would.
    dialog->open();
    return dialog;
}
