// What the home page state asks of its widgets: dialogs, snack bars, the
// window controller, the URL launcher and the settings dialog. The widgets
// implement it; tests answer it. Dialog calls are awaitable and resolve when
// the user closes the dialog.
#pragma once

#include "models/note.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

struct FolderOption
{
    QString id;     // "0" for the notebook's root
    QString title;  // shown text
};

struct NewFolderRequest
{
    QString initialName;
    QList<FolderOption> parents;  // the root first, then the proposed folder if any
    int initialParent = 0;        // index into parents
};

struct NewFolderAnswer
{
    QString name;      // as typed
    QString parentId;  // chosen parent
};

enum class FolderPickerMode { Copy, Move };

struct FolderPickerRequest
{
    FolderPickerMode mode = FolderPickerMode::Copy;
    // The folders that may receive the note, the root pseudo-folder (id
    // "root") first, in the order collected.
    QList<Note> candidates;
};

class HomePageUi
{
public:
    virtual ~HomePageUi() = default;

    // The page is on screen (a detached page is neither redrawn nor given
    // snack bars).
    virtual bool isAttached() const = 0;

    // Snack bar titled with the translation of "common.status.error".
    virtual void showErrorSnackBar(const QString &message) = 0;
    // Plain snack bar shown for the given time.
    virtual void showSnackBar(const QString &message, int milliseconds) = 0;

    virtual void maximizeWindow() = 0;
    virtual void centerWindow() = 0;
    virtual void openUrl(const QUrl &url) = 0;
    virtual void openSettings(int pageIndex) = 0;
    virtual void copyToClipboard(const QString &text) = 0;

    virtual QCoro::Task<std::optional<NewFolderAnswer>> askNewFolder(NewFolderRequest request) = 0;
    // The rename dialog; nullopt for Cancel, else the field's text.
    virtual QCoro::Task<std::optional<QString>> askRename(QString currentTitle) = 0;
    virtual QCoro::Task<bool> confirmDelete() = 0;
    virtual QCoro::Task<bool> confirmClearAll() = 0;
    // The copy/move folder dialog. apply runs the operation for the chosen
    // target; the dialog closes when it returns true and stays open on false.
    virtual QCoro::Task<> pickFolder(FolderPickerRequest request,
                                     std::function<QCoro::Task<bool>(Note target)> apply) = 0;
};
