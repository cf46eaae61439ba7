/*
 * Keeps the state behind the AI models page: it loads built-in and custom models with an on/off
 * flag per model id, holds the add / edit / duplicate form and its errors, and validates, stores
 * and deletes custom models. Changes reach the page through changed() (via redraw) and
 * formChanged(). Dialogs and confirmations go through AIModelsPageUi and are awaited as
 * coroutines, each guarded by a QPointer because the state may be gone when the await ends. Custom
 * models are stored as encrypted JSON under one setting key, and each on/off flag is stored under
 * its model's id.
 */
#include "screens/settings/aimodelspagestate.h"

#include "buildconfig.h"
#include "utils/appsetting.h"
#include "utils/apptranslations.h"
#include "utils/encryptionutil.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>

#include <cmath>
#include <limits>

Q_LOGGING_CATEGORY(lcModelsPage, "parvello.settings.models")

namespace {

// Setting key under which the encrypted JSON of the whole custom model list is stored.
const QString keyCustomModels = QStringLiteral("keyCustomModels");

// A decimal number as the temperature field accepts it; nullopt otherwise.
std::optional<double> parseTemperature(const QString &text)
{
    bool ok = false;
    const double value = text.toDouble(&ok);  // C locale, white space around ignored
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

bool hasWhiteSpaceOrControl(const QString &text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) {
        // Other_Format catches invisible characters such as a zero-width space, which isSpace does
        // not report.
        return c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format;
    });
}

} // namespace

// An empty message means that field passed, so the form is fine only when all six are empty.
bool ModelFormErrors::ok() const
{
    return displayName.isEmpty() && modelName.isEmpty() && baseUrl.isEmpty() && apiKey.isEmpty()
        && temperature.isEmpty() && maxTokens.isEmpty();
}

AIModelsPageState::AIModelsPageState(AIModelsPageUi *ui, QObject *parent)
    : QObject(parent)
    , _ui(ui)
{
}

void AIModelsPageState::redraw()
{
    emit changed();
}

void AIModelsPageState::loadAllModels()
{
    _defaultModels = AIModel::getDefaultModels();
    _customModels = AIModel::getCustomModels();
    _enabled.clear();
    // A model with no stored flag counts as on.
    for (const QList<AIModel> *list : {&_defaultModels, &_customModels})
        for (const AIModel &model : *list)
            _enabled.insert(model.id(), AppSetting::getUserBoolConfig(model.id(), true));
    redraw();
}

void AIModelsPageState::setTabIndex(int index)
{
    // Only indexes 0 and 1 are taken, and choosing the current tab again causes no redraw.
    if (index == _tabIndex || index < 0 || index > 1)
        return;
    _tabIndex = index;
    redraw();
}

bool AIModelsPageState::_toggleModel(const QString &id, bool value)
{
    if (!value) {
        // Counts the flags that are on across both lists. With two models on, turning one off
        // gives on = 2 and is allowed. With one on, the call returns false and nothing is stored,
        // so the caller can set the switch back.
        const auto on = std::count(_enabled.cbegin(), _enabled.cend(), true);
        if (on <= 1)
            return false;  // the last model that is on stays on
    }
    _enabled.insert(id, value);
    redraw();
    AppSetting::setUserBoolConfig(id, value);
    _reloadModelsListInChatToolbar();
    return true;
}

QCoro::Task<> AIModelsPageState::_deleteCustomModel(AIModel model)
{
    // The same last-model-on rule applies to deletion. It counts every model that is on and does
    // not look at which model is being deleted, so the delete is dropped silently.
    const auto on = std::count(_enabled.cbegin(), _enabled.cend(), true);
    if (on <= 1)
        co_return;
    // After the co_await only self is used, since the state may have been destroyed while the
    // confirmation was open.
    QPointer<AIModelsPageState> self(this);
    ConfirmRequest request{AppTranslations::tr(QStringLiteral("settings.ai_models.delete_model")),
                           AppTranslations::tr(QStringLiteral("settings.ai_models.actions.confirm_delete")),
                           AppTranslations::tr(QStringLiteral("settings.ai_models.actions.cancel")),
                           AppTranslations::tr(QStringLiteral("settings.ai_models.actions.delete")),
                           /*destructive*/ true, /*dismissible*/ false};
    const bool yes = co_await _ui->confirm(request);
    if (!self || !yes)
        co_return;
    // Looks the model up by equality again after the await, so if no equal model remains, nothing
    // is removed or saved.
    const auto found = std::find(self->_customModels.begin(), self->_customModels.end(), model);
    if (found == self->_customModels.end())
        co_return;
    self->_customModels.erase(found);
    self->redraw();
    self->_saveCustomModels();
}

QCoro::Task<> AIModelsPageState::_duplicateCustomModel(AIModel model)
{
    // Stashes the copy's name (for example "GPT" becomes "GPT Copy") in _form. _showModelDialog
    // rebuilds _form, but it reads this name first in Duplicate mode.
    _form.displayName = model.productName() + QStringLiteral(" Copy");
    std::optional<AIModel> source = model;
    co_await _showModelDialog(source, true);
}

QCoro::Task<> AIModelsPageState::_showModelDialog(std::optional<AIModel> model, bool duplicate)
{
    // No model means Add; a model with duplicate set means Duplicate; otherwise it is Edit.
    const ModelDialogMode mode = !model ? ModelDialogMode::Add
                                        : (duplicate ? ModelDialogMode::Duplicate : ModelDialogMode::Edit);
    ModelForm form;
    form.modelName = model ? model->modelId() : QString();
    form.displayName = mode == ModelDialogMode::Duplicate ? _form.displayName
                                                          : (model ? model->productName() : QString());
    form.baseUrl = model ? model->baseUrl() : QString();
    form.apiKey = model ? model->apiKey() : QString();
    // A new model starts at "0.7" and "409600". An existing temperature of 1 shows as "1.0"
    // through temperatureText.
    form.temperature = model ? temperatureText(model->temperature()) : QStringLiteral("0.7");
    form.maxTokens = model ? QString::number(model->maxTokens()) : QStringLiteral("409600");
    _form = form;
    _formErrors = {};
    _selectedProvider = model ? model->type() : ModelType::openai;

    ModelDialogRequest request;
    request.mode = mode;
    // Edit and Duplicate share the edit title, but only Edit gets the save label, so Duplicate's
    // button reads as add.
    request.titleKey = model ? QStringLiteral("settings.ai_models.edit_model") : QStringLiteral("settings.ai_models.add_model");
    request.submitKey = mode == ModelDialogMode::Edit ? QStringLiteral("settings.ai_models.actions.save")
                                                      : QStringLiteral("settings.ai_models.add_model");
    QPointer<AIModelsPageState> self(this);
    const bool yes = co_await _ui->showModelDialog(request);
    if (!self || !yes)
        co_return;
    // The dialog only closes with yes after a passing submit; check again so
    // that a half-valid form can never become a stored model.
    if (!validate(self->_form).ok())
        co_return;

    if (mode == ModelDialogMode::Edit) {
        // Edit mode means model is set. The edited model keeps the old id, so its stored on/off
        // flag still applies. If that id is no longer in the list, nothing is replaced, but the
        // list is still saved.
        const AIModel edited = self->modelFromForm(model->id());
        const auto found = std::find_if(self->_customModels.begin(), self->_customModels.end(),
                                        [&](const AIModel &m) { return m.id() == model->id(); });
        if (found != self->_customModels.end())
            *found = edited;
        self->redraw();
        self->_saveCustomModels();
        co_return;
    }
    // Add and Duplicate both make a new model under a fresh id and mark it on in memory. Only Add
    // also writes that flag to the settings.
    const AIModel added = self->modelFromForm(self->freshId());
    self->_customModels.append(added);
    self->_enabled.insert(added.id(), true);
    self->redraw();
    self->_saveCustomModels();
    if (mode == ModelDialogMode::Add)
        AppSetting::setUserBoolConfig(added.id(), true);
}

bool AIModelsPageState::_saveCustomModels()
{
    // When encryption throws, nothing is stored, the toolbar is not notified, and false is
    // returned.
    QString stored;
    try {
        stored = EncryptionUtil::encryptAES(QString::fromUtf8(AIModel::listToJsonText(_customModels)));
    } catch (const std::exception &e) {
        // The message names the cipher step only, never the plain text.
        qCWarning(lcModelsPage).noquote() << QStringLiteral("Error saving custom models: ") + QString::fromUtf8(e.what());
        return false;
    }
    AppSetting::setUserStringConfig(keyCustomModels, stored);
    _reloadModelsListInChatToolbar();
    return true;
}

void AIModelsPageState::_reloadModelsListInChatToolbar()
{
    AIModel::notifyModelsChanged();
}

QCoro::Task<> AIModelsPageState::_showUrlInfoDialog()
{
    // Uses the provider chosen in the dialog, which may differ from the stored model's type.
    const QString url = exampleBaseUrl(_selectedProvider);
    QPointer<AIModelsPageState> self(this);
    const bool copy = co_await _ui->showUrlInfo(url);
    if (!self || !copy)
        co_return;
    // The UI answers true when the URL is to be copied. The URL then replaces the form's base URL,
    // and formChanged lets the open dialog show it.
    self->_form.baseUrl = url;
    emit self->formChanged();
}

QList<ModelType> AIModelsPageState::providerChoices() const
{
    QList<ModelType> choices = offeredProviders();
    // Appends a provider outside the offered five (for example an existing model's cloudflare or
    // openrouter type), so the box can still show the current one.
    if (!choices.contains(_selectedProvider))
        choices.append(_selectedProvider);
    return choices;
}

bool AIModelsPageState::submitModelForm()
{
    // Stores the errors, which are translation keys, so the dialog can show each under its field.
    _formErrors = validate(_form);
    return _formErrors.ok();
}

ModelFormErrors AIModelsPageState::validate(const ModelForm &form)
{
    ModelFormErrors errors;
    // A name that is blank after trimming is an error. The length limit is checked on the
    // untrimmed text.
    if (form.displayName.trimmed().isEmpty())
        errors.displayName = QStringLiteral("settings.ai_models.model_info.display_name_error");
    else if (form.displayName.size() > maxDisplayNameLength)
        errors.displayName = QStringLiteral("settings.ai_models.model_info.display_name_too_long");

    if (form.modelName.trimmed().isEmpty())
        errors.modelName = QStringLiteral("settings.ai_models.model_info.model_name_error");

    // In StrictMode, invalid characters make the URL invalid. A parseable URL still needs http or
    // https and a host: "localhost:8080" parses with scheme "localhost" and fails the scheme
    // check.
    const QUrl url(form.baseUrl, QUrl::StrictMode);
    if (form.baseUrl.isEmpty() || !url.isValid())
        errors.baseUrl = QStringLiteral("settings.ai_models.model_info.base_url_error");
    else if ((url.scheme() != u"http" && url.scheme() != u"https") || url.host().isEmpty())
        errors.baseUrl = QStringLiteral("settings.ai_models.model_info.base_url_scheme_error");

    // The key travels in an HTTP header: white space or a line break in it
    // is a paste mistake at best and a header injection at worst.
    if (form.apiKey.trimmed().isEmpty())
        errors.apiKey = QStringLiteral("settings.ai_models.model_info.api_key_error");
    else if (hasWhiteSpaceOrControl(form.apiKey))
        errors.apiKey = QStringLiteral("settings.ai_models.model_info.api_key_space_error");

    // Empty text is "required". Otherwise the value must lie in 0 to 1 inclusive: "0.7" passes,
    // while "1.5" and "abc" fail.
    if (form.temperature.isEmpty()) {
        errors.temperature = QStringLiteral("common.errors.required");
    } else {
        const auto value = parseTemperature(form.temperature);
        if (!value || *value < 0 || *value > 1)
            errors.temperature = QStringLiteral("settings.ai_models.model_info.temperature_error");
    }

    if (form.maxTokens.isEmpty()) {
        errors.maxTokens = QStringLiteral("common.errors.required");
    } else {
        // The trimmed text must be digits with an optional sign. "0", "-5" and a blank "  " give
        // max_tokens_error, and "+5" passes. "3000000000" parses but exceeds int, and a digit
        // string too long for qlonglong fails toLongLong; both give max_tokens_too_large.
        static const QRegularExpression integer(QStringLiteral(R"(^[+-]?[0-9]+$)"));
        const QString text = form.maxTokens.trimmed();
        bool ok = false;
        const qlonglong value = text.toLongLong(&ok);
        if (!integer.match(text).hasMatch() || text.startsWith(u'-') || (ok && value < 1))
            errors.maxTokens = QStringLiteral("settings.ai_models.model_info.max_tokens_error");
        else if (!ok || value > std::numeric_limits<int>::max())
            errors.maxTokens = QStringLiteral("settings.ai_models.model_info.max_tokens_too_large");
    }
    return errors;
}

QList<ModelType> AIModelsPageState::offeredProviders()
{
    return {ModelType::openai, ModelType::qwen, ModelType::claude, ModelType::gemini, ModelType::deepseek};
}

QString AIModelsPageState::providerNameKey(ModelType type)
{
    // Takes only the second dot-separated field of the type's text, not anything after a further
    // dot.
    return QStringLiteral("settings.ai_models.providers.") + modelTypeText(type).section(u'.', 1);
}

QString AIModelsPageState::exampleBaseUrl(ModelType type)
{
    switch (type) {
    case ModelType::openai:
        return QString::fromLatin1(BuildConfig::openAiBaseUrl);
    case ModelType::claude:
        return QString::fromLatin1(BuildConfig::anthropicBaseUrl);
    case ModelType::qwen:
        return QString::fromLatin1(BuildConfig::dashScopeBaseUrl);
    case ModelType::gemini:
        // The Gemini client appends "v1beta/models/..." to the base itself,
        // so the API's root is the base that works.
        return QString::fromLatin1(BuildConfig::geminiBaseUrl);
    case ModelType::cloudflare:
        return QString::fromLatin1(BuildConfig::cloudflareBaseUrl);
    case ModelType::deepseek:
        return QString::fromLatin1(BuildConfig::deepSeekBaseUrl);
    case ModelType::openrouter:
        return QString::fromLatin1(BuildConfig::openRouterBaseUrl);
    }
    // Returns an empty URL for a value outside the listed cases.
    return {};
}

QString AIModelsPageState::temperatureText(double value)
{
    // Gives the shortest digits that read back to the same value: 0.5 gives "0.5", and 1 gives
    // "1", which becomes "1.0". Infinite and NaN values get no suffix.
    QString text = QString::number(value, 'f', QLocale::FloatingPointShortest);
    if (std::isfinite(value) && !text.contains(u'.'))
        text += QStringLiteral(".0");
    return text;
}

QString AIModelsPageState::freshId() const
{
    // The clock's milliseconds; two models made within one millisecond
    // (a script, a fast double submit) still get distinct ids.
    qint64 ms = QDateTime::currentMSecsSinceEpoch();
    // If "custom_1000" is taken, the loop tries "custom_1001" and so on until it finds an id no
    // custom model uses.
    const auto taken = [this](const QString &id) {
        return std::any_of(_customModels.cbegin(), _customModels.cend(), [&id](const AIModel &m) { return m.id() == id; });
    };
    while (taken(QStringLiteral("custom_") + QString::number(ms)))
        ++ms;
    return QStringLiteral("custom_") + QString::number(ms);
}

AIModel AIModelsPageState::modelFromForm(const QString &id) const
{
    // Runs after validation, so both numbers parse here. The defaultTemperature fallback applies
    // only to text that does not parse.
    return AIModel(id, _form.displayName, _form.modelName, _form.baseUrl, QStringLiteral("Custom"), _form.apiKey,
                   parseTemperature(_form.temperature).value_or(AIModel::defaultTemperature),
                   _form.maxTokens.trimmed().toInt(), _selectedProvider);
}
