// The state of the main window, without widgets, split by concern:
//  - tree():      the notebooks and the notes tree, search and the note
//                 operations (NotesTreeState);
//  - selection(): the selected note, the models and the live chat
//                 processes, and the chat panel's operations
//                 (ChatSelectionState);
//  - layout():    the tree panel's width and the divider (HomeLayoutState).
// Each has its own narrow signals, so a change in one concern redraws only
// the widgets that show it. This class holds what belongs to the page as a
// whole: the start-up sequence, the loading screen and the menu rail.
//
// The widgets draw from these states and forward input to them; dialogs and
// snack bars come back through HomePageUi. UI thread only; coroutines
// re-check that the state still exists after every co_await.
#pragma once

#include "screens/home/chatselectionstate.h"
#include "screens/home/homelayoutstate.h"
#include "screens/home/homepageui.h"
#include "screens/home/notestreestate.h"

#include <QObject>
#include <qcoro/qcorotask.h>

#include <chrono>

class DatabaseService;
class BackgroundService;

class HomePageState final : public QObject
{
    Q_OBJECT

public:
    // The store and the background service default to the process-wide ones.
    explicit HomePageState(HomePageUi *ui, DatabaseService *database = nullptr,
                           BackgroundService *background = nullptr, QObject *parent = nullptr);
    ~HomePageState() override;

    NotesTreeState *tree() const { return _tree; }
    ChatSelectionState *selection() const { return _selection; }
    HomeLayoutState *layout() const { return _layout; }

    // Creation: starts the start-up sequence and the background service.
    void start();
    // After the first frame: listen to model catalogue changes.
    void onFirstFrame();

    // Polling periods of the start-up waits (tests shorten them).
    void setPollIntervals(std::chrono::milliseconds attached, std::chrono::milliseconds ready);

    bool isLoading() const { return _isLoading; }
    // A first download of the model list failed and none is cached: the
    // loading screen may offer to go on with the catalogue's fallback list.
    bool offersContinueWithoutDownload() const { return _offerContinue; }
    // Ends the wait for the background service; it keeps trying as before.
    void continueWithoutDownload();

    // --- start-up ---
    QCoro::Task<> _initializeApp();
    void _checkStartMaxWindow();

    // --- menu rail ---
    void _clickHomepage();
    void _clickSettings();

signals:
    // The loading screen shows or leaves, or its offer to go on changed.
    void loadingChanged();

private:
    bool attached() const;
    void releaseAfterStartupChat();

    HomePageUi *_ui;
    DatabaseService *_database;
    BackgroundService *_background;
    NotesTreeState *_tree;
    ChatSelectionState *_selection;
    HomeLayoutState *_layout;

    bool _isLoading = true;
    int _modelsListener = -1;
    bool _offerContinue = false;
    bool _continueWithoutDownload = false;
    bool _started = false;
    bool _startupChatRead = false;
    std::chrono::milliseconds _attachedPoll{100};
    std::chrono::milliseconds _readyPoll{1000};
};
