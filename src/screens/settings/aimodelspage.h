// The AI models page: a tab of built-in models and a tab of custom models,
// each model a card with its on/off switch; custom cards carry edit,
// duplicate and delete buttons. Also the add / edit / duplicate dialog and
// the base-URL example dialog. The page's logic is AIModelsPageState.
#pragma once

class QFrame;
class QHBoxLayout;

#include "screens/settings/aimodelspagestate.h"

#include <QDialog>
#include <QHash>
#include <QWidget>

class QAbstractButton;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTabBar;
class QVBoxLayout;
class ToggleSwitch;

class AIModelsPage final : public QWidget, public AIModelsPageUi
{
    Q_OBJECT

public:
    // host answers snack bars, the clipboard and confirmations (the dialog).
    AIModelsPage(SettingsPageUi *host, QWidget *parent = nullptr);

    AIModelsPageState *state() const { return _state; }
    QTabBar *tabBar() const { return _tabs; }
    QPushButton *addButton() const { return _add; }
    // The switch of a model's card, nullptr when the model has no card.
    ToggleSwitch *switchFor(const QString &id) const { return _switches.value(id); }
    // The card of a custom model (its buttons are found by object name:
    // "editButton", "duplicateButton", "deleteButton").
    QWidget *customCard(const QString &id) const { return _customCards.value(id); }

    // AIModelsPageUi
    void showSnackBar(const QString &message, int milliseconds) override { _host->showSnackBar(message, milliseconds); }
    void copyToClipboard(const QString &text) override { _host->copyToClipboard(text); }
    QCoro::Task<bool> confirm(ConfirmRequest request) override { return _host->confirm(std::move(request)); }
    QCoro::Task<bool> showModelDialog(ModelDialogRequest request) override;
    QCoro::Task<bool> showUrlInfo(QString exampleUrl) override;

signals:
    // A model dialog or the URL info dialog was opened (tests drive them).
    void dialogOpened(QDialog *dialog);

private:
    void refresh();
    void rebuildLists();
    void applyColors();
    // A card frame with its icon at the start of its row; the caller fills the rest of the row.
    QFrame *cardFrame(QHBoxLayout **row, const QString &icon, const QColor &iconColor, int margin, int spacing,
                      QWidget *parent);
    QWidget *builtInCard(const AIModel &model, QWidget *parent);
    QWidget *customModelCard(const AIModel &model, QWidget *parent);
    ToggleSwitch *modelSwitch(const QString &id, QWidget *parent);

    SettingsPageUi *_host;
    AIModelsPageState *_state;
    QLabel *_title;
    QTabBar *_tabs;
    QStackedWidget *_stack;
    QVBoxLayout *_builtInList;
    QVBoxLayout *_customList;
    QPushButton *_add;
    QHash<QString, ToggleSwitch *> _switches;
    QHash<QString, QWidget *> _customCards;
    QList<AIModel> _shownDefault;
    QList<AIModel> _shownCustom;
};

// The add / edit / duplicate dialog. Its fields edit the page state's form;
// the submit button checks every field at once and shows each message under
// its field; the dialog closes only when all pass.
class ModelDialog final : public QDialog
{
    Q_OBJECT

public:
    ModelDialog(AIModelsPageState *state, const ModelDialogRequest &request, QWidget *parent = nullptr);

    QLineEdit *displayNameField() const { return _displayName; }
    QComboBox *providerBox() const { return _provider; }
    QLineEdit *modelNameField() const { return _modelName; }
    QLineEdit *baseUrlField() const { return _baseUrl; }
    QLineEdit *apiKeyField() const { return _apiKey; }
    QLineEdit *temperatureField() const { return _temperature; }
    QLineEdit *maxTokensField() const { return _maxTokens; }
    QPushButton *submitButton() const { return _submit; }
    QPushButton *cancelButton() const { return _cancel; }
    QAction *urlInfoAction() const { return _urlInfo; }
    QAction *keyVisibilityAction() const { return _eye; }
    // The message under a field ("" when none): the field's QLineEdit.
    QString errorText(QLineEdit *field) const;

private:
    void submit();
    void pullForm();
    void showErrors();
    void updateEye();

    AIModelsPageState *_state;
    QLineEdit *_displayName;
    QComboBox *_provider;
    QLineEdit *_modelName;
    QLineEdit *_baseUrl;
    QLineEdit *_apiKey;
    QLineEdit *_temperature;
    QLineEdit *_maxTokens;
    QPushButton *_cancel;
    QPushButton *_submit;
    QAction *_urlInfo;
    QAction *_eye;
    QHash<QLineEdit *, QLabel *> _errors;
};

// The example base URL of the selected provider with a button that puts it
// into the model dialog's base URL field.
class UrlInfoDialog final : public QDialog
{
    Q_OBJECT

public:
    UrlInfoDialog(const QString &url, QWidget *parent = nullptr);

    QPushButton *closeButton() const { return _close; }
    QAbstractButton *copyButton() const { return _copy; }

private:
    QPushButton *_close;
    QAbstractButton *_copy;
};
