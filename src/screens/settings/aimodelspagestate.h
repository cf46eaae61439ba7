// The AI models page without widgets: the built-in and custom model lists,
// the on/off map that the chat's model selector follows, and the six text
// fields and provider choice of the add / edit / duplicate dialog with
// their checks.
//
// Storage belongs to the model catalogue: custom models are written,
// encrypted, under "keyCustomModels" exactly as AIModel::getCustomModels
// reads them back; each model's on/off flag is a boolean preference keyed by
// its id (absent = on). Every change to the usable models notifies the
// catalogue's models-changed listeners, so the chat reloads its selector.
//
// UI thread only. Dialogs come back through AIModelsPageUi; coroutines check
// that the state still exists after every co_await.
#pragma once

#include "models/aimodel.h"
#include "screens/settings/settingspageui.h"

#include <QHash>
#include <QObject>
#include <qcoro/qcorotask.h>

#include <optional>

// The model dialog's text fields, as typed.
struct ModelForm
{
    QString modelName;
    QString displayName;
    QString baseUrl;
    QString apiKey;
    QString temperature = QStringLiteral("0.7");
    QString maxTokens = QStringLiteral("409600");
};

// The message key under each field after a submit; empty where it passed.
struct ModelFormErrors
{
    QString displayName;
    QString modelName;
    QString baseUrl;
    QString apiKey;
    QString temperature;
    QString maxTokens;

    bool ok() const;
};

class AIModelsPageState final : public QObject
{
    Q_OBJECT

public:
    // Longest display name accepted (it has to fit the chat's model selector).
    static constexpr int maxDisplayNameLength = 100;

    explicit AIModelsPageState(AIModelsPageUi *ui, QObject *parent = nullptr);

    // Reads both lists and the on/off flags, then asks for a redraw.
    void loadAllModels();

    const QList<AIModel> &defaultModels() const { return _defaultModels; }
    const QList<AIModel> &customModels() const { return _customModels; }
    const QHash<QString, bool> &enabledMap() const { return _enabled; }
    // The switch of a model: its map entry, on when there is none.
    bool isEnabled(const QString &id) const { return _enabled.value(id, true); }

    // 0 built-in models (the start), 1 custom models.
    int tabIndex() const { return _tabIndex; }
    void setTabIndex(int index);

    // A switch change. Switching off the last model that is on is refused
    // (returns false, nothing changes); otherwise the flag is stored and the
    // listeners are notified.
    bool _toggleModel(const QString &id, bool value);
    // Asks, then removes a custom model; does nothing while at most one
    // model is on.
    QCoro::Task<> _deleteCustomModel(AIModel model);
    QCoro::Task<> _duplicateCustomModel(AIModel model);
    // Add (no model), edit (a model) or duplicate (a model and the flag).
    QCoro::Task<> _showModelDialog(std::optional<AIModel> model, bool duplicate);
    // Encrypts and stores the custom list, then notifies. False when the list
    // could not be encrypted (nothing is written then).
    bool _saveCustomModels();
    void _reloadModelsListInChatToolbar();
    // The example base URL of the selected provider; its copy button puts
    // the URL into the base URL field.
    QCoro::Task<> _showUrlInfoDialog();

    // --- the model dialog's form ---
    const ModelForm &form() const { return _form; }
    void setForm(const ModelForm &form) { _form = form; }
    ModelType selectedProvider() const { return _selectedProvider; }
    void setSelectedProvider(ModelType type) { _selectedProvider = type; }
    // The drop-down's entries: the five offered providers, and the selected
    // one after them when it is not among them (a stored Cloudflare or
    // OpenRouter model keeps its provider).
    QList<ModelType> providerChoices() const;
    // The messages of the last submit.
    const ModelFormErrors &formErrors() const { return _formErrors; }
    // Checks every field at once; true when all pass.
    bool submitModelForm();

    static ModelFormErrors validate(const ModelForm &form);
    static QList<ModelType> offeredProviders();
    // Translation key of a provider's name ("settings.ai_models.providers.openai", ...).
    static QString providerNameKey(ModelType type);
    static QString exampleBaseUrl(ModelType type);
    // Shortest decimal text that reads back as the same value, always with
    // a fractional part: 0.7 gives "0.7", 1 gives "1.0".
    static QString temperatureText(double value);

signals:
    // The lists or the switches changed.
    void changed();
    // The state replaced field texts while the dialog is open (the example URL).
    void formChanged();

private:
    void redraw();
    QString freshId() const;
    AIModel modelFromForm(const QString &id) const;

    AIModelsPageUi *_ui;
    QList<AIModel> _defaultModels;
    QList<AIModel> _customModels;
    QHash<QString, bool> _enabled;
    int _tabIndex = 0;
    ModelForm _form;
    ModelFormErrors _formErrors;
    ModelType _selectedProvider = ModelType::openai;
};
