/*
 * Builds the home window. A stacked layout switches between a loading screen, made only when
 * needed, and the main row of rail, notes panel, divider and chat panel, all driven by a shared
 * HomePageState. State signals only mark parts in a bit mask through scheduleRefresh. refresh then
 * redraws those parts at most once a frame and keeps them pending while loading. The class also
 * implements the HomePageUi calls: snack bars, which are queued until the chat panel exists,
 * window placement, and dialogs run as coroutines that return the user's answer. PanelDivider
 * turns mouse drags into width changes on HomeLayoutState.
 */
#include "screens/home/homepage.h"

#include "components/dialogrunner.h"
#include "components/snackbar.h"
#include "controllers/themecontroller.h"
#include "controllers/translationcontroller.h"
#include "screens/home/chatpanel.h"
#include "screens/home/homedialogs.h"
#include "screens/home/homepagestate.h"
#include "screens/home/loadingscreen.h"
#include "screens/home/notespanel.h"
#include "screens/settings/settingsdialog.h"
#include "services/backgroundservice.h"
#include "utils/apptranslations.h"
#include "utils/dependencycontainer.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QLineEdit>
#include <QShortcut>
#include <QStackedLayout>
#include <QTimer>
#include <QElapsedTimer>
#include <qcoro/qcorosignal.h>

HomePage::HomePage(QWidget *parent, DatabaseService *database, BackgroundService *background)
    : QWidget(parent)
    , _state(new HomePageState(this, database, background, this))
    , _stack(new QStackedLayout(this))
    , _background(background ? background : &BackgroundService::instance())
{
    setObjectName(QStringLiteral("homePage"));
    // The state reads the notebooks, the tree, the models and the last chat
    // before anything is drawn, so that the first frame shows them (with a
    // model list stored by an earlier run the loading screen is never made).
    // It does so before the panels are made: their first text needs the
    // system's font list, which the start-up's helper thread is still
    // loading meanwhile (startup.cpp), and the panels draw the state as
    // they find it. The search index waits for the first frame as well.
    _state->tree()->holdSearchIndex();
    _state->start();

    _main = new QWidget(this);
    _rail = new MenuRail(_state, _main);
    _notes = new NotesPanel(_state, _main);
    _divider = new PanelDivider(_state->layout(), _main);
    _chat = new ChatPanel(_state->selection(), _main);
    // In the stack before its layout exists: adding shows it, and a layout
    // would be laid out then at a size the window does not have yet.
    _stack->addWidget(_main);
    auto *row = new QHBoxLayout(_main);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(_rail);
    row->addWidget(_notes);
    row->addWidget(_divider);
    row->addWidget(_chat, 1);

    // Each concern redraws the widgets that show it, at most once a frame.
    NotesTreeState *tree = _state->tree();
    ChatSelectionState *selection = _state->selection();
    HomeLayoutState *layout = _state->layout();
    connect(_state, &HomePageState::loadingChanged, this, [this] { scheduleRefresh(Loading); });
    connect(tree, &NotesTreeState::notebooksChanged, this, [this] { scheduleRefresh(Notebooks); });
    connect(tree, &NotesTreeState::treeChanged, this, [this] { scheduleRefresh(Tree); });
    connect(tree, &NotesTreeState::searchIndexChanged, this, [this] { scheduleRefresh(SearchIndex); });
    connect(selection, &ChatSelectionState::selectionChanged, this, [this] { scheduleRefresh(Selection); });
    connect(selection, &ChatSelectionState::selectedChatUpdated, this, [this] { scheduleRefresh(Chat); });
    connect(selection, &ChatSelectionState::modelsChanged, this, [this] { scheduleRefresh(Models); });
    connect(layout, &HomeLayoutState::leftPanelWidthChanged, this, [this] { scheduleRefresh(PanelWidth); });
    // The divider's color depends only on the dragging flag, so it is repainted directly instead
    // of going through refresh.
    connect(layout, &HomeLayoutState::draggingDividerChanged, _divider, qOverload<>(&QWidget::update));
    // Theme and locale controllers are optional; when either is not registered, its changes are
    // not followed.
    if (auto *theme = DependencyContainer::find<ThemeController>())
        connect(theme, &ThemeController::themeChanged, this, [this] { scheduleRefresh(Everything); });
    if (auto *translations = DependencyContainer::find<TranslationController>())
        connect(translations, &TranslationController::currentLocaleChanged, this, [this] { scheduleRefresh(Everything); });

    // Window shortcuts.
    const auto shortcut = [this](const QKeySequence &keys, auto action) {
        // Each shortcut is owned by the page and works anywhere in its window. The wrapper drops
        // the key press while the loading screen shows.
        auto *s = new QShortcut(keys, this);
        s->setContext(Qt::WindowShortcut);
        connect(s, &QShortcut::activated, this, [this, action] {
            if (!_state->isLoading())
                action();
        });
    };
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_N), [this] { _state->tree()->_createNewNote(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N), [this] { _state->tree()->_showNewFolderDialog(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_F), [this] {
        // Selecting all lets a new query replace the old one.
        _notes->searchField()->setFocus(Qt::ShortcutFocusReason);
        _notes->searchField()->selectAll();
    });
    // Ctrl+, opens the settings as the rail's button does.
    auto *settingsShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma), this);
    connect(settingsShortcut, &QShortcut::activated, this, [this] {
        if (!_state->isLoading())
            _state->_clickSettings();
    });

    // Marks every part and draws at once, so the panels show the state before the first frame. The
    // timer that this starts later finds nothing pending.
    scheduleRefresh(Everything);
    refresh();
    // Snack bars that the state asked for during start(), before _chat existed, are shown now.
    // exchange leaves the queue empty, and later calls go straight through.
    for (const EarlySnackBar &bar : std::exchange(_earlySnackBars, {})) {
        if (bar.error)
            showErrorSnackBar(bar.message);
        else
            showSnackBar(bar.message, bar.milliseconds);
    }
}

HomePage::~HomePage() = default;

void HomePage::scheduleRefresh(int parts)
{
    // Changes are drawn at most once per frame: a burst of changes (a
    // notebook switch reloads the tree and selects a chat) costs one redraw
    // of the widgets concerned.
    _pendingParts |= parts;
    if (_refreshPending)
        return;
    _refreshPending = true;
    // With no earlier refresh the wait is zero. Otherwise the timer waits out the rest of frameMs:
    // 5 ms after the last refresh it waits frameMs minus 5, and a gap of frameMs or more gives 0.
    const qint64 sinceLast = _lastRefresh.isValid() ? _lastRefresh.elapsed() : frameMs;
    QTimer::singleShot(static_cast<int>(std::max<qint64>(0, frameMs - sinceLast)), this, &HomePage::refresh);
}

void HomePage::refresh()
{
    // Cleared first so that changes made while drawing schedule a new pass.
    _refreshPending = false;
    // A timer for changes that a direct refresh has drawn already.
    if (_pendingParts == 0)
        return;
    _lastRefresh.start();
    // Taken and zeroed before drawing, so parts marked during the redraw wait for the next pass.
    const int parts = std::exchange(_pendingParts, 0);
    if (parts & Loading) {
        if (_state->isLoading())
            ensureLoadingScreen();
        // _loading stays null until loading is first seen, so the offer is only updated once the
        // screen exists.
        if (_loading)
            _loading->setOfferContinue(_state->offersContinueWithoutDownload());
        // Once loading ends, the loading screen stays in the stack but is no longer shown.
        QWidget *shown = _state->isLoading() ? static_cast<QWidget *>(_loading) : _main;
        _stack->setCurrentWidget(shown);
    }
    if (_state->isLoading()) {
        // Whatever changed underneath is drawn when the window shows.
        _pendingParts = parts & ~Loading;
        return;
    }
    if (parts & PanelWidth) {
        // Re-applies the width limit before using it. For a 1200 px window the available width is
        // 1144, so the panel may be at most 544, and never less than 280.
        _state->layout()->layoutForWindowWidth(width());
        // Fractions from dragging are cut off when the width is fixed.
        _notes->setFixedWidth(static_cast<int>(_state->layout()->leftPanelWidth()));
        _divider->update();
    }
    if (parts & (Notebooks | Tree))
        _notes->refresh();
    if (parts & SearchIndex)
        _notes->refreshIndexStatus();
    if (parts & Selection)
        _notes->refreshSelection();
    // A new selection or an update of the chat rebuilds the whole chat panel; a models change
    // alone only refreshes the model list.
    if (parts & (Selection | Chat))
        _chat->refresh();
    else if (parts & Models)
        _chat->refreshModels();
    // Focus is handed to the message field once, on the first refresh that finds the field
    // enabled.
    if (_focusFieldWhenReady && _chat->messageField()->isEnabled()) {
        _focusFieldWhenReady = false;
        _chat->messageField()->setFocus(Qt::OtherFocusReason);
    }
}

void HomePage::ensureLoadingScreen()
{
    if (_loading)
        return;
    // Parented to the page and inserted at index 0 of the stack, ahead of the main widget.
    _loading = new LoadingScreen(this);
    _stack->insertWidget(0, _loading);
    _loading->setStatusText(_background->statusText());
    // Seeded once and then kept current; the connection ends when the loading screen is destroyed.
    connect(_background, &BackgroundService::statusTextChanged, _loading, &LoadingScreen::setStatusText);
    connect(_loading, &LoadingScreen::continueRequested, this, [this] { _state->continueWithoutDownload(); });
}

void HomePage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Each resize re-applies the width limit directly, without waiting for a refresh, so the panel
    // width is corrected within the same resize.
    _state->layout()->layoutForWindowWidth(width());
    _notes->setFixedWidth(static_cast<int>(_state->layout()->leftPanelWidth()));
}

void HomePage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (_firstFrameSeen)
        return;
    // onFirstFrame is posted to the event loop instead of being called here, so it runs after the
    // show event has been handled.
    _firstFrameSeen = true;
    QTimer::singleShot(0, this, [this] { _state->onFirstFrame(); });
}

void HomePage::firstFrameDrawn()
{
    // Acts only on its first call, releasing the search index hold taken in the constructor.
    if (std::exchange(_firstFrameDrawn, true))
        return;
    _state->tree()->releaseSearchIndex();
}

// ---------------------------------------------------------------- HomePageUi

void HomePage::showErrorSnackBar(const QString &message)
{
    if (!_chat) {
        // Before the chat panel exists, messages are queued and replayed at the end of the
        // constructor. An error stores 0 as a duration that the replay does not use.
        _earlySnackBars.append({true, message, 0});
        return;
    }
    // At the bottom centre of the chat area, not across the panel divider
    // (the whole window while the loading screen shows).
    SnackBar::show(_chat, AppTranslations::tr(QStringLiteral("common.status.error")), message, SnackBar::Kind::Error);
}

void HomePage::showSnackBar(const QString &message, int milliseconds)
{
    if (!_chat) {
        _earlySnackBars.append({false, message, milliseconds});
        return;
    }
    // Plain bars have no title.
    SnackBar::show(_chat, QString(), message, SnackBar::Kind::Plain, milliseconds);
}

void HomePage::maximizeWindow()
{
    window()->showMaximized();
}

void HomePage::centerWindow()
{
    QWidget *w = window();
    // Falls back to the primary screen when the window has none yet, and does nothing when there
    // is no screen at all.
    QScreen *screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // Centers the frame, window decorations included. On a 1920x1040 area at the origin the center
    // is (959, 519), so a 1200x800 frame moves to (359, 119).
    w->move(area.center() - QPoint(w->frameGeometry().width() / 2, w->frameGeometry().height() / 2));
}

void HomePage::openUrl(const QUrl &url)
{
    QDesktopServices::openUrl(url);
}

void HomePage::openSettings(int pageIndex)
{
    // The settings dialog is shown first; only then are listeners told which page was asked for.
    showSettingsDialog(this, pageIndex);
    emit settingsRequested(pageIndex);
}

void HomePage::copyToClipboard(const QString &text)
{
    QGuiApplication::clipboard()->setText(text);
}

QCoro::Task<std::optional<NewFolderAnswer>> HomePage::askNewFolder(NewFolderRequest request)
{
    auto *dialog = new NewFolderDialog(request, this);
    std::optional<NewFolderAnswer> result;
    // The lambda writes into result, a local in the coroutine frame that stays alive while
    // runDialog is awaited. Only Accepted fills it, so cancelling or closing the window gives
    // nullopt. The dialog is the context object, so the connection goes away with it.
    connect(dialog, &QDialog::finished, dialog, [dialog, &result](int code) {
        if (code == QDialog::Accepted)
            result = dialog->answer();
    });
    co_await runDialog(dialog);
    co_return result;
}

QCoro::Task<std::optional<QString>> HomePage::askRename(QString currentTitle)
{
    auto *dialog = new RenameDialog(currentTitle, this);
    std::optional<QString> result;
    connect(dialog, &QDialog::finished, dialog, [dialog, &result](int code) {
        if (code == QDialog::Accepted)
            result = dialog->text();
    });
    co_await runDialog(dialog);
    co_return result;
}

QCoro::Task<bool> HomePage::confirmDelete()
{
    auto *dialog = new ConfirmDialog(AppTranslations::tr(QStringLiteral("homepage.menu.delete_title")),
                                     AppTranslations::tr(QStringLiteral("homepage.menu.delete_confirm")),
                                     AppTranslations::tr(QStringLiteral("common.actions.cancel")),
                                     AppTranslations::tr(QStringLiteral("common.actions.delete")), true, this);
    // Uses the red destructive button; the result is true only when the dialog was accepted.
    co_return co_await runDialog(dialog) == QDialog::Accepted;
}

QCoro::Task<bool> HomePage::confirmClearAll()
{
    auto *dialog = new ConfirmDialog(AppTranslations::tr(QStringLiteral("homepage.clear_all_messages")),
                                     AppTranslations::tr(QStringLiteral("homepage.confirm_clear_all_messages")),
                                     AppTranslations::tr(QStringLiteral("common.actions.cancel")),
                                     AppTranslations::tr(QStringLiteral("common.actions.clean")), true, this);
    co_return co_await runDialog(dialog) == QDialog::Accepted;
}

QCoro::Task<> HomePage::pickFolder(FolderPickerRequest request, std::function<QCoro::Task<bool>(Note target)> apply)
{
    auto *dialog = new FolderPickerDialog(std::move(request), this);
    // apply may take a while, and the dialog can be gone by the time it finishes. The QPointer is
    // null then, so accept is skipped.
    QPointer<FolderPickerDialog> guard(dialog);
    connect(dialog, &FolderPickerDialog::actionRequested, dialog, [guard, apply](const Note &target) -> void {
        // The dialog closes only when the operation succeeded.
        [](QPointer<FolderPickerDialog> dialog, std::function<QCoro::Task<bool>(Note)> apply, Note target) -> QCoro::Task<> {
            const bool done = co_await apply(target);
            if (done && dialog)
                dialog->accept();
        }(guard, apply, target);
    });
    co_await runDialog(dialog);
}

// ---------------------------------------------------------------- divider

PanelDivider::PanelDivider(HomeLayoutState *state, QWidget *parent)
    : QWidget(parent)
    , _state(state)
{
    // Exactly dividerWidth wide, matching what HomeLayoutState subtracts for the divider.
    setFixedWidth(static_cast<int>(HomeLayoutState::dividerWidth));
    setCursor(Qt::SplitHCursor);
}

void PanelDivider::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const ColorScheme c = ThemeController::activeColors();
    // Primary while dragging, outlineVariant otherwise.
    painter.fillRect(rect(), _state->isDraggingDivider() ? c.primary : c.outlineVariant);
}

void PanelDivider::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // Uses global coordinates because the divider moves as the panel widens, so positions relative
    // to it would shift under the cursor during the drag.
    _lastX = event->globalPosition().x();
    _state->setDraggingDivider(true);
}

void PanelDivider::mouseMoveEvent(QMouseEvent *event)
{
    if (!_state->isDraggingDivider())
        return;
    const double x = event->globalPosition().x();
    // Only the movement since the last event is applied, e.g. going from 410 to 425 adds 15.
    // HomeLayoutState clamps the result.
    _state->dragDivider(x - _lastX);
    _lastX = x;
}

void PanelDivider::mouseReleaseEvent(QMouseEvent *)
{
    // A release of any button ends the drag.
    _state->setDraggingDivider(false);
}
