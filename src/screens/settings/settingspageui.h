// What the settings pages' state classes ask of their widgets: snack bars,
// the clipboard and dialogs. The settings dialog and the page widgets
// implement it; tests answer it. Dialog calls are awaitable and resolve when
// the user closes the dialog.
#pragma once

#include "models/aimodel.h"

#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>

// A question with a cancel and a confirm button (texts already translated).
struct ConfirmRequest
{
    QString title;
    QString message;
    QString cancelText;
    QString confirmText;
    bool destructive = false;  // the confirm button is drawn in the error colour
    bool dismissible = false;  // a click beside the dialog closes it (answer no)
};

class SettingsPageUi
{
public:
    virtual ~SettingsPageUi() = default;

    // A plain transient message at the bottom of the settings dialog. Messages
    // queue: each is shown for its time, then the next one.
    virtual void showSnackBar(const QString &message, int milliseconds) = 0;
    virtual void copyToClipboard(const QString &text) = 0;
    // True when the confirm button closed the dialog.
    virtual QCoro::Task<bool> confirm(ConfirmRequest request) = 0;
};

enum class ModelDialogMode { Add, Edit, Duplicate };

struct ModelDialogRequest
{
    ModelDialogMode mode = ModelDialogMode::Add;
    QString titleKey;   // translation key of the title
    QString submitKey;  // translation key of the submit button
};

class AIModelsPageState;

class AIModelsPageUi : public SettingsPageUi
{
public:
    // The add / edit / duplicate dialog over the page state's form. It edits
    // the state's form fields and submits through
    // AIModelsPageState::submitModelForm(); true when the form passed and the
    // dialog closed with the submit button, false for cancel.
    virtual QCoro::Task<bool> showModelDialog(ModelDialogRequest request) = 0;
    // The base-URL example dialog; true when its copy button closed it.
    virtual QCoro::Task<bool> showUrlInfo(QString exampleUrl) = 0;
};
