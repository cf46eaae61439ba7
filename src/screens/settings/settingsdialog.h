// The settings dialog: a 760 × 720 box over the dimmed main window with a
// narrow icon sidebar on the left and the selected page on the right.
//
// The box lives inside the main window as an overlay (the dimmed area is the
// rest of the window), so that a click beside the box closes it, as Escape
// does. While it is open, Tab stays inside it and the window's own shortcuts
// do not fire. Switching pages replaces the page widget, so a page's unsaved
// input is dropped. Colours follow the theme while it is open.
//
// The dialog also answers the pages' snack bars (queued, at the bottom of the
// window), clipboard and confirmation requests.
#pragma once

#include "screens/settings/settingspageui.h"

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QQueue>
#include <QTimer>

class QFrame;
class QToolButton;
class QVBoxLayout;

class SettingsDialog final : public QDialog, public SettingsPageUi
{
    Q_OBJECT

public:
    static constexpr int boxWidth = 760;
    static constexpr int boxHeight = 720;
    static constexpr int sidebarWidth = 60;
    static constexpr int pageCount = 5;

    // Covers window (the main window); startIndex picks the first page.
    SettingsDialog(int startIndex, QWidget *window);

    // The sidebar's selected index (the start index until the user picks).
    int selectedIndex() const { return _selected; }
    // Shows the page of index: 0 user, 1 AI models, 2 prompts, 4 about,
    // anything else app settings (then no sidebar item is highlighted).
    void selectPage(int index);

    QWidget *currentPage() const { return _page; }
    QFrame *box() const { return _box; }
    QFrame *sidebar() const { return _sidebar; }
    QToolButton *sidebarItem(int index) const { return _items.value(index); }
    // The item drawn as selected, or -1.
    int highlightedItem() const;

    // Page 0: the user profile page.
    static QWidget *createUserPage(QWidget *parent);
    // The page widget shown for index.
    QWidget *createPage(int index);

    // SettingsPageUi
    void showSnackBar(const QString &message, int milliseconds) override;
    void copyToClipboard(const QString &text) override;
    QCoro::Task<bool> confirm(ConfirmRequest request) override;

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    bool focusNextPrevChild(bool next) override;
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void applyColors();
    void retranslate();
    void placeBox();
    void showNextSnack();

    QFrame *_box;
    QFrame *_sidebar;
    QWidget *_pageArea;
    QVBoxLayout *_pageLayout;
    QList<QToolButton *> _items;
    QPointer<QWidget> _page;
    int _selected = 0;

    struct Snack
    {
        QString message;
        int milliseconds;
    };
    QQueue<Snack> _snacks;
    QTimer _snackTimer;
};

// Opens the settings dialog over context's window on the page startIndex
// and returns at once (nullptr without a context). A dialog already open
// in that window switches to the page instead of opening a second one.
SettingsDialog *showSettingsDialog(QWidget *context, int startIndex);
