// The home page: the loading screen while the program starts, then the
// menu rail, the notes tree panel, the draggable divider and the chat area.
// It owns the HomePageState and answers its HomePageUi requests with real
// dialogs, snack bars and window operations.
#pragma once

#include "screens/home/homepageui.h"

#include <QElapsedTimer>
#include <QWidget>

class BackgroundService;
class ChatPanel;
class DatabaseService;
class HomeLayoutState;
class HomePageState;
class LoadingScreen;
class MenuRail;
class NotesPanel;
class PanelDivider;
class QStackedLayout;

class HomePage final : public QWidget, public HomePageUi
{
    Q_OBJECT

public:
    // The store and background service default to the process-wide ones.
    explicit HomePage(QWidget *parent = nullptr, DatabaseService *database = nullptr,
                      BackgroundService *background = nullptr);
    ~HomePage() override;

    HomePageState *state() const { return _state; }
    // The window calls this once its first frame is drawn: what the page
    // put off until then (opening the search index) starts.
    void firstFrameDrawn();
    // Made only while the start-up waits for the model list; null otherwise.
    LoadingScreen *loadingScreen() const { return _loading; }
    NotesPanel *notesPanel() const { return _notes; }
    ChatPanel *chatPanel() const { return _chat; }
    PanelDivider *divider() const { return _divider; }

    // HomePageUi
    bool isAttached() const override { return true; }
    void showErrorSnackBar(const QString &message) override;
    void showSnackBar(const QString &message, int milliseconds) override;
    void maximizeWindow() override;
    void centerWindow() override;
    void openUrl(const QUrl &url) override;
    void openSettings(int pageIndex) override;
    void copyToClipboard(const QString &text) override;
    QCoro::Task<std::optional<NewFolderAnswer>> askNewFolder(NewFolderRequest request) override;
    QCoro::Task<std::optional<QString>> askRename(QString currentTitle) override;
    QCoro::Task<bool> confirmDelete() override;
    QCoro::Task<bool> confirmClearAll() override;
    QCoro::Task<> pickFolder(FolderPickerRequest request, std::function<QCoro::Task<bool>(Note target)> apply) override;

signals:
    // The settings dialog was asked for, on this page index.
    void settingsRequested(int pageIndex);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // What a redraw brings up to date.
    enum Part {
        Loading = 1,
        Notebooks = 2,
        Tree = 4,
        SearchIndex = 8,
        Selection = 16,
        Chat = 32,
        Models = 64,
        PanelWidth = 128,
        Everything = 255,
    };
    void scheduleRefresh(int parts);
    void refresh();
    void ensureLoadingScreen();

    HomePageState *_state;
    QStackedLayout *_stack;
    BackgroundService *_background;
    LoadingScreen *_loading = nullptr;
    // Made after the state has read the start-up data (see the constructor).
    QWidget *_main = nullptr;
    MenuRail *_rail = nullptr;
    NotesPanel *_notes = nullptr;
    PanelDivider *_divider = nullptr;
    ChatPanel *_chat = nullptr;
    // Snack bars asked for before the panels exist: (error?, message, ms).
    struct EarlySnackBar
    {
        bool error;
        QString message;
        int milliseconds;
    };
    QList<EarlySnackBar> _earlySnackBars;
    static constexpr qint64 frameMs = 16;
    bool _refreshPending = false;
    int _pendingParts = 0;
    // The first thing people do in a chat program is type: once the
    // start-up chat is open, the message field has the keyboard.
    bool _focusFieldWhenReady = true;
    QElapsedTimer _lastRefresh;
    bool _firstFrameSeen = false;
    bool _firstFrameDrawn = false;
};

// The 2-pixel line between the tree panel and the chat area; dragging it
// resizes the panel.
class PanelDivider final : public QWidget
{
    Q_OBJECT

public:
    PanelDivider(HomeLayoutState *state, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    HomeLayoutState *_state;
    double _lastX = 0;
};
