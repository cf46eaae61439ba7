#include "screens/home/homepagestate.h"

#include "buildconfig.h"
#include "services/backgroundservice.h"
#include "services/chatprocess.h"
#include "services/databaseservice.h"
#include "utils/appsetting.h"
#include "utils/apptranslations.h"

#include <QPointer>
#include <QTimer>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <stdexcept>

HomePageState::HomePageState(HomePageUi *ui, DatabaseService *database, BackgroundService *background,
                             QObject *parent)
    : QObject(parent)
    , _ui(ui)
    , _database(database ? database : &DatabaseService::instance())
    , _background(background ? background : &BackgroundService::instance())
    , _tree(new NotesTreeState(ui, _database, this))
    , _selection(new ChatSelectionState(ui, _database, _tree, this))
    , _layout(new HomeLayoutState(this))
{
    _tree->setSelection(_selection);
}

HomePageState::~HomePageState()
{
    if (_modelsListener >= 0)
        AIModel::removeModelsChangedListener(_modelsListener);
    if (_started)
        _background->stop();
    // The chat processes go with the selection state; a reply still
    // streaming into one is abandoned with the window.
}

void HomePageState::setPollIntervals(std::chrono::milliseconds attached, std::chrono::milliseconds ready)
{
    _attachedPoll = attached;
    _readyPoll = ready;
}

void HomePageState::start()
{
    if (_started)
        return;
    _started = true;
    connect(_background, &BackgroundService::checkFinished, this, [this] {
        const bool offer = !_background->isReady();
        if (offer != _offerContinue) {
            _offerContinue = offer;
            emit loadingChanged();
        }
    });
    // The service first: with a model list cached from an earlier run it is
    // ready at once, and the start-up below need not wait for it at all.
    _background->start();
    _tree->holdSearchIndex();
    _initializeApp();
}

// The search index (opening it, or building it on a worker) is not needed
// for the first frame: it waits until the start-up chat has been read, and
// one more turn of the event loop so that the chat is drawn first.
void HomePageState::releaseAfterStartupChat()
{
    if (_startupChatRead)
        return;
    const auto &note = _selection->selectedNote();
    ChatProcess *process = note && note->id() ? _selection->chatProcess(*note->id()) : nullptr;
    if (process && process->loadState() == ChatProcess::LoadState::Loading) {
        connect(process, &ChatProcess::loadFinished, this, &HomePageState::releaseAfterStartupChat,
                Qt::SingleShotConnection);
        // Another chat chosen meanwhile drops this one unread.
        connect(process, &QObject::destroyed, this, &HomePageState::releaseAfterStartupChat, Qt::SingleShotConnection);
        return;
    }
    _startupChatRead = true;
    QTimer::singleShot(0, _tree, &NotesTreeState::releaseSearchIndex);
}

void HomePageState::onFirstFrame()
{
    if (_modelsListener >= 0)
        return;
    QPointer<ChatSelectionState> selection(_selection);
    _modelsListener = AIModel::addModelsChangedListener([selection] {
        if (selection)
            selection->_loadModels();
    });
}

bool HomePageState::attached() const
{
    return _ui && _ui->isAttached();
}

QCoro::Task<> HomePageState::_initializeApp()
{
    QPointer<HomePageState> self(this);
    try {
        _tree->setNotesOrderBy(AppSetting::getUserIntConfig(QStringLiteral("notes_order_by"), 0));
        _database->initialize();
        _tree->_loadNotebooks();
        _selection->_loadModels();
        // The chat the window opens with is read before the first frame (its
        // stored model is known to the model list by now).
        _selection->loadSelectedChatNow();
        while (self && !self->attached())
            co_await QCoro::sleepFor(self->_attachedPoll);
        // Wake when the service becomes ready (or, at the latest, after one
        // poll period, which also notices "continue without download").
        while (self && !self->_background->isReady() && !self->_continueWithoutDownload) {
            BackgroundService *background = self->_background;
            const std::chrono::milliseconds poll = self->_readyPoll;
            co_await qCoro(background, &BackgroundService::readyChanged, poll);
        }
        if (self && self->attached()) {
            self->_isLoading = false;
            emit self->loadingChanged();
            self->_checkStartMaxWindow();
        }
    } catch (const std::exception &e) {
        if (self && self->attached()) {
            self->_isLoading = false;
            emit self->loadingChanged();
            self->_ui->showErrorSnackBar(AppTranslations::tr(
                QStringLiteral("homepage.errors.generic"),
                QHash<QString, QString>{{QStringLiteral("error"), QString::fromUtf8(e.what())}}));
        }
    }
    if (self)
        self->releaseAfterStartupChat();
}

void HomePageState::continueWithoutDownload()
{
    _continueWithoutDownload = true;
}

void HomePageState::_checkStartMaxWindow()
{
    if (AppSetting::getUserBoolConfig(QStringLiteral("start_max_window"), false))
        _ui->maximizeWindow();
    else
        _ui->centerWindow();
}

void HomePageState::_clickHomepage()
{
    _ui->openUrl(QUrl(QString::fromUtf8(BuildConfig::productUrl)));
}

void HomePageState::_clickSettings()
{
    _ui->openSettings(0);
}
