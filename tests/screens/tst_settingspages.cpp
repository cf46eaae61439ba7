// The settings pages' state classes, headless, on real preferences files:
// the AI models page (switches, add / edit / duplicate / delete, the form's
// checks, the stored encrypted list), the prompts page, the app settings
// page with the real theme and translation controllers, and the about page.
// Dialogs, snack bars and the clipboard are answered by a scripted UI.
#include "controllers/themecontroller.h"
#include "controllers/translationcontroller.h"
#include "models/aimodel.h"
#include "screens/settings/aboutpagestate.h"
#include "screens/settings/aimodelspagestate.h"
#include "screens/settings/appsettingspagestate.h"
#include "screens/settings/promptspagestate.h"
#include "testsupport.h"
#include "utils/appsetting.h"
#include "utils/apptranslations.h"
#include "utils/commonutil.h"
#include "utils/dependencycontainer.h"
#include "utils/encryptionutil.h"

#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <functional>

// Drives the settings page state objects directly, with no windows, and gives each test a fresh
// preferences file, an emptied dependency container and new translation and theme controllers
// registered in it. FakeUi answers every call the states make into the user interface: it records
// snack bars, confirmations, dialog requests and copied text, gives a preset answer to
// confirmations, and for the model dialog runs a scripted lambda that edits the state's form and
// submits it. Model tests then check the state's lists against the decrypted keyCustomModels value
// and the per-model bool flags. Prompt, app settings and about tests check the page state together
// with the stored keys it writes. Declaring ModelType as a metatype lets it be a QFETCH data
// column.
Q_DECLARE_METATYPE(ModelType)

namespace {

// Preference key for the whole custom model list, kept as one encrypted JSON string; the helpers
// below and the raw file check read it without going through the page.
const QString keyCustomModels = QStringLiteral("keyCustomModels");

// Records every call a page state makes into the UI and answers from its public fields. init()
// assigns a fresh instance, so no recording or scripted answer carries over from one test to the
// next.
class FakeUi final : public AIModelsPageUi
{
public:
    // Each snack bar text in the order shown; the duration argument is dropped because no test
    // checks it.
    QStringList snacks;
    // Holds only the last copied text; empty means nothing was copied yet.
    QString clipboard;
    // Every confirmation request, appended before the answer is given, so a refused request is
    // still counted.
    QList<ConfirmRequest> confirms;
    // The answer to every confirm() call; the default true lets deletions go ahead unless a test
    // sets it to false.
    bool confirmAnswer = true;
    QList<ModelDialogRequest> modelDialogs;
    QList<ModelForm> formsAtOpen;  // the form as the dialog found it
    // The provider selected in the state when each model dialog opened, one entry per request, in
    // step with formsAtOpen.
    QList<ModelType> providersAtOpen;
    // Plays the user in the model dialog: types into the state's form and
    // submits; the answer is what the dialog would return.
    std::function<bool(AIModelsPageState *)> modelDialog;
    // Must point at the state under test before any model dialog opens, because showModelDialog
    // reads the form and provider through it without checking for null.
    AIModelsPageState *modelsState = nullptr;
    // The example URL passed to each URL info dialog.
    QList<QString> urlInfos;
    // The URL info dialog's answer: true stands for choosing to copy the example, false for
    // closing the dialog.
    bool urlInfoCopy = false;

    void showSnackBar(const QString &message, int) override { snacks.append(message); }
    void copyToClipboard(const QString &text) override { clipboard = text; }
    // Completes at once; the awaiting state receives confirmAnswer without any event loop turn.
    QCoro::Task<bool> confirm(ConfirmRequest request) override
    {
        confirms.append(request);
        co_return confirmAnswer;
    }
    // Takes snapshots of the form and provider before running the script, so tests can see what
    // the dialog opened with even after the script has overwritten them; with no script set it
    // answers false, as a cancel would.
    QCoro::Task<bool> showModelDialog(ModelDialogRequest request) override
    {
        modelDialogs.append(request);
        formsAtOpen.append(modelsState->form());
        providersAtOpen.append(modelsState->selectedProvider());
        co_return modelDialog ? modelDialog(modelsState) : false;
    }
    QCoro::Task<bool> showUrlInfo(QString exampleUrl) override
    {
        urlInfos.append(exampleUrl);
        co_return urlInfoCopy;
    }
};

// Builds a complete model whose model id and API key are derived from id: id "x" gives model
// "model-x" and key "sk-x", with temperature 0.4, 2048 max tokens, publisher Custom and the given
// type.
AIModel customModel(const QString &id, const QString &name, ModelType type = ModelType::openai)
{
    return AIModel(id, name, QStringLiteral("model-") + id, QStringLiteral("https://llm.example.com/v1"),
                   QStringLiteral("Custom"), QStringLiteral("sk-") + id, 0.4, 2048, type);
}

// Encodes a list the same way the stored value is read back: JSON text, then AES encryption,
// stored under keyCustomModels. This lets a test seed the page before it loads.
void storeCustomModels(const QList<AIModel> &models)
{
    AppSetting::setUserStringConfig(keyCustomModels,
                                    EncryptionUtil::encryptAES(QString::fromUtf8(AIModel::listToJsonText(models))));
}

// What the catalogue reads back from the stored value.
QList<AIModel> storedCustomModels()
{
    return AIModel::listFromJsonText(
        EncryptionUtil::decryptAES(AppSetting::getUserStringConfig(keyCustomModels, QString())).toUtf8());
}

// Switches every built-in model off, so that only custom models count.
void switchBuiltInsOff()
{
    // Writes an explicit false flag for each built-in; the flag's preference key is the model id
    // itself, the same key that isEnabled and the switch tests read.
    for (const AIModel &m : AIModel::getDefaultModels())
        AppSetting::setUserBoolConfig(m.id(), false);
}

// A form that passes validate() in every field. formChecks changes one field at a time from this
// base, so each data row tests a single check and leaves every other message empty.
ModelForm validForm()
{
    ModelForm form;
    form.displayName = QStringLiteral("My Local Model");
    form.modelName = QStringLiteral("llama-3");
    form.baseUrl = QStringLiteral("http://127.0.0.1:8080/v1");
    form.apiKey = QStringLiteral("sk-local");
    return form;
}

// A model dialog answer: types form (and provider) and submits.
std::function<bool(AIModelsPageState *)> typeAndSubmit(const ModelForm &form,
                                                       std::optional<ModelType> provider = std::nullopt)
{
    // Captures form and provider by value so the lambda stays valid after the caller returns. It
    // returns what submitModelForm reports, so a form that fails validation makes the dialog
    // answer false.
    return [form, provider](AIModelsPageState *state) {
        state->setForm(form);
        if (provider)
            state->setSelectedProvider(*provider);
        return state->submitModelForm();
    };
}

} // namespace

// Each private slot is one Qt Test case. init() runs before every one of them, so no test depends
// on what an earlier test stored.
class TestSettingsPages final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    // AI models page
    void loadsListsAndSwitches();
    void lastEnabledModelStaysOn();
    void switchingStoresAndNotifies();
    void addStoresAtEndEncrypted();
    void duplicateAddsCopyWithNewId();
    void editKeepsIdPositionAndFlag();
    void deleteAsksThenRemoves();
    void keepsProviderOutsideTheFive_data();
    void keepsProviderOutsideTheFive();
    void cancelChangesNothing();
    void failingFormNeverStores();
    void formChecks_data();
    void formChecks();
    void temperatureText_data();
    void temperatureText();
    void urlInfoFillsBaseUrl();
    void damagedStoredListGivesEmptyTab();
    void keyNeverInPlainText();

    // Prompts page
    void promptsStartWithBuiltIns();
    void promptSaveRules_data();
    void promptSaveRules();
    void promptsAddEditAndPersist();
    void promptDeleteKeepsSelection();
    void promptDeleteRefusalsAndCancel();
    void damagedPromptsFallBack_data();
    void damagedPromptsFallBack();
    void untouchedBuiltInsFollowLanguage();

    // App settings page
    void schemeAndLanguageLists();
    void appearanceChangesApplyAndPersist();
    void languageChangeRenamesLanguages();

    // About page
    void aboutTextsAndCopy();
    void updateCheckQueuesMessages();

private:
    // One fake shared by every page state a test builds; it is replaced in init().
    FakeUi _ui;
    // Owned here and registered by raw pointer in the dependency container. The app settings tests
    // show the page state acting on these registered instances.
    std::unique_ptr<TranslationController> _translations;
    std::unique_ptr<ThemeController> _theme;
    // Path of this test's preferences file, read back raw to check which bytes reached the disk.
    QString _prefsFile;
};

void TestSettingsPages::initTestCase()
{
    // Runs once before all tests; per-test resets happen in init().
    ParvelloTest::isolate();
}

void TestSettingsPages::init()
{
    // Starts every test from an empty preferences file and keeps its path for the raw file check.
    _prefsFile = ParvelloTest::resetPreferences();
    _ui = FakeUi();
    // Clears the container before the old controllers are destroyed on the next lines, so no
    // registered pointer outlives its object.
    DependencyContainer::clear();
    _theme.reset();
    _translations = std::make_unique<TranslationController>();
    // Fixes the system locale to en_US before the translations load, so the English strings
    // compared below are chosen whatever the machine's locale is.
    _translations->setSystemLocaleForTesting(QLocale(QLocale::English, QLocale::UnitedStates));
    _translations->initTranslations();
    // Built after the translations are initialised; both are registered only once they are fully
    // set up.
    _theme = std::make_unique<ThemeController>();
    DependencyContainer::put(_translations.get());
    DependencyContainer::put(_theme.get());
}

// ---------------------------------------------------------------- AI models

void TestSettingsPages::loadsListsAndSwitches()
{
    const AIModel a = customModel(QStringLiteral("custom_1700000000001"), QStringLiteral("A"));
    storeCustomModels({a});
    const QString firstBuiltIn = AIModel::getDefaultModels().first().id();
    AppSetting::setUserBoolConfig(firstBuiltIn, false);
    AIModelsPageState state(&_ui);
    _ui.modelsState = &state;
    // loadAllModels is expected to emit changed exactly once, however many lists and flags it
    // fills.
    QSignalSpy changed(&state, &AIModelsPageState::changed);
    state.loadAllModels();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(state.defaultModels(), AIModel::getDefaultModels());
    QCOMPARE(state.customModels(), QList<AIModel>{a});
    // One entry per built-in plus the single custom model; the switched-off built-in still has an
    // entry, holding false.
    QCOMPARE(state.enabledMap().size(), state.defaultModels().size() + 1);
    QVERIFY(!state.isEnabled(firstBuiltIn));
    QVERIFY(state.isEnabled(a.id()));
    QVERIFY(state.isEnabled(QStringLiteral("not-listed")));  // no entry counts as on
    // Loading always starts on tab 0, the built-in list.
    QCOMPARE(state.tabIndex(), 0);
}

void TestSettingsPages::lastEnabledModelStaysOn()
{
    // With every built-in off and b stored off, a is the only model left enabled.
    switchBuiltInsOff();
    const AIModel a = customModel(QStringLiteral("custom_1700000000001"), QStringLiteral("A"));
    const AIModel b = customModel(QStringLiteral("custom_1700000000002"), QStringLiteral("B"));
    storeCustomModels({a, b});
    AppSetting::setUserBoolConfig(b.id(), false);
    AIModelsPageState state(&_ui);
    _ui.modelsState = &state;
    state.loadAllModels();

    int notified = 0;
    // Counts models-changed notifications to prove that the refused switch and the refused deletes
    // send none.
    const int listener = AIModel::addModelsChangedListener([&notified] { ++notified; });
    // The raw stored text is kept to prove the list is not rewritten at all, not even with equal
    // content.
    const QString before = AppSetting::getUserStringConfig(keyCustomModels, QString());
    // Switching off the last enabled model is refused: the call returns false, the state still
    // reports the model on, and no flag key is created for it.
    QVERIFY(!state._toggleModel(a.id(), false));
    QVERIFY(state.isEnabled(a.id()));
    QVERIFY(!AppSetting::isConfigExist(a.id()));
    // Deleting any custom model now asks nothing and deletes nothing, the
    // switched-off one included.
    state._deleteCustomModel(b);
    state._deleteCustomModel(a);
    QVERIFY(_ui.confirms.isEmpty());
    QCOMPARE(state.customModels().size(), 2);
    QCOMPARE(AppSetting::getUserStringConfig(keyCustomModels, QString()), before);
    QCOMPARE(notified, 0);
    AIModel::removeModelsChangedListener(listener);
}

void TestSettingsPages::switchingStoresAndNotifies()
{
    AIModelsPageState state(&_ui);
    _ui.modelsState = &state;
    state.loadAllModels();
    // Any built-in will do; with nothing stored, every built-in starts enabled, so switching it
    // off can succeed.
    const QString id = state.defaultModels().at(2).id();
    QStringList seen;
    const int listener = AIModel::addModelsChangedListener([&seen] {
        // A listener reloading the enabled models sees the new value at once.
        for (const AIModel &m : AIModel::getAllEnabledModels())
            seen.append(m.id());
    });
    // A successful switch returns true and stores the flag before notifying; the listener's
    // non-empty list that lacks the id shows it read the new value.
    QVERIFY(state._toggleModel(id, false));
    QCOMPARE(AppSetting::getUserBoolConfig(id, true), false);
    QVERIFY(!seen.isEmpty());
    QVERIFY(!seen.contains(id));
    seen.clear();
    // Switching back on notifies again, and the id is back among the enabled models.
    QVERIFY(state._toggleModel(id, true));
    QVERIFY(seen.contains(id));
    AIModel::removeModelsChangedListener(listener);
}

void TestSettingsPages::addStoresAtEndEncrypted()
{
    const AIModel a = customModel(QStringLiteral("custom_1700000000001"), QStringLiteral("A"));
    storeCustomModels({a});
    AIModelsPageState state(&_ui);
    _ui.modelsState = &state;
    state.loadAllModels();
    // Tab 1 is chosen so the final check can show that adding a model does not move the tab.
    state.setTabIndex(1);
    ModelForm form = validForm();
    form.displayName = QStringLiteral("  Spaced name  ");  // stored as typed
    form.temperature = QStringLiteral("0.25");
    // 2000000 is above the form's initial 409600 and still passes, because the only upper bound
    // checked is the int range.
    form.maxTokens = QStringLiteral("2000000");
    // The script also picks deepseek while the dialog opened with OpenAI, so the stored type
    // proves the dialog's choice is used.
    _ui.modelDialog = typeAndSubmit(form, ModelType::deepseek);
    int notified = 0;
    const int listener = AIModel::addModelsChangedListener([&notified] { ++notified; });

    // std::nullopt as the model means add mode; the bool argument is false in every call in this
    // file.
    state._showModelDialog(std::nullopt, false);
    // Removed at once, so the later dialogs below are not counted.
    AIModel::removeModelsChangedListener(listener);

    QCOMPARE(_ui.modelDialogs.size(), 1);
    QCOMPARE(_ui.modelDialogs.first().mode, ModelDialogMode::Add);
    QCOMPARE(_ui.modelDialogs.first().titleKey, QStringLiteral("settings.ai_models.add_model"));
    QCOMPARE(_ui.modelDialogs.first().submitKey, QStringLiteral("settings.ai_models.add_model"));
    // An empty form with the initial numbers and OpenAI.
    const ModelForm opened = _ui.formsAtOpen.first();
    QVERIFY(opened.displayName.isEmpty() && opened.modelName.isEmpty() && opened.baseUrl.isEmpty()
            && opened.apiKey.isEmpty());
    QCOMPARE(opened.temperature, QStringLiteral("0.7"));
    QCOMPARE(opened.maxTokens, QStringLiteral("409600"));
    QCOMPARE(_ui.providersAtOpen.first(), ModelType::openai);

    const QList<AIModel> stored = storedCustomModels();
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored.first(), a);
    const AIModel added = stored.last();
    // The new id is "custom_" followed by exactly 13 digits.
    QVERIFY2(QRegularExpression(QStringLiteral("^custom_[0-9]{13}$")).match(added.id()).hasMatch(), qPrintable(added.id()));
    QCOMPARE(added.productName(), QStringLiteral("  Spaced name  "));
    QCOMPARE(added.modelId(), QStringLiteral("llama-3"));
    QCOMPARE(added.baseUrl(), QStringLiteral("http://127.0.0.1:8080/v1"));
    QCOMPARE(added.apiKey(), QStringLiteral("sk-local"));
    // Fields the form does not have get fixed values: publisher Custom, feature 0 and sort 0.
    QCOMPARE(added.publisher(), QStringLiteral("Custom"));
    QCOMPARE(added.temperature(), 0.25);
    QCOMPARE(added.maxTokens(), 2000000);
    QCOMPARE(added.type(), ModelType::deepseek);
    QCOMPARE(added.feature(), 0);
    QCOMPARE(added.sort(), 0);
    // An added model, unlike a duplicate, gets an explicit true flag.
    QVERIFY(AppSetting::isConfigExist(added.id()));
    QCOMPARE(AppSetting::getUserBoolConfig(added.id(), false), true);
    QCOMPARE(state.customModels(), stored);
    QVERIFY(state.isEnabled(added.id()));
    QCOMPARE(AIModel::getCustomModels(), stored);  // what the catalogue reads
    QVERIFY(notified >= 1);
    QCOMPARE(state.tabIndex(), 1);

    // A second model made within the same millisecond still gets its own id.
    state._showModelDialog(std::nullopt, false);
    state._showModelDialog(std::nullopt, false);
    QStringList ids;
    for (const AIModel &m : storedCustomModels())
        ids.append(m.id());
    // Two more submits with the same script: four entries are stored, and the set of ids also has
    // four members, so no id repeats.
    QCOMPARE(ids.size(), 4);
    QCOMPARE(QSet<QString>(ids.cbegin(), ids.cend()).size(), 4);
}

void TestSettingsPages::duplicateAddsCopyWithNewId()
{
    const AIModel source(QStringLiteral("custom_1700000000001"), QStringLiteral("Writer"), QStringLiteral("gpt-x"),
                         QStringLiteral("https://api.example.com/v1"), QStringLiteral("Custom"), QStringLiteral("sk-src"),
                         1.0, 777, ModelType::claude);
    storeCustomModels({source});
    AIModelsPageState state(&_ui);
    _ui.modelsState = &state;
    state.loadAllModels();
    // Submits the preloaded form untouched, so the stored copy shows exactly what the duplicate
    // dialog was filled with.
    _ui.modelDialog = [](AIModelsPageState *s) { return s->submitModelForm(); };

    state._duplicateCustomModel(source);

    QCOMPARE(_ui.modelDialogs.first().mode, ModelDialogMode::Duplicate);
    // Duplicate mode uses the edit title but the add button text.
    QCOMPARE(_ui.modelDialogs.first().titleKey, QStringLiteral("settings.ai_models.edit_model"));
    QCOMPARE(_ui.modelDialogs.first().submitKey, QStringLiteral("settings.ai_models.add_model"));
    const ModelForm opened = _ui.formsAtOpen.first();
    // The copy's display name is the source's name with " Copy" appended.
    QCOMPARE(opened.displayName, QStringLiteral("Writer Copy"));
    QCOMPARE(opened.modelName, QStringLiteral("gpt-x"));
    QCOMPARE(opened.baseUrl, QStringLiteral("https://api.example.com/v1"));
    QCOMPARE(opened.apiKey, QStringLiteral("sk-src"));
    // A whole-number temperature is shown with one decimal, as temperatureText does.
    QCOMPARE(opened.temperature, QStringLiteral("1.0"));
    QCOMPARE(opened.maxTokens, QStringLiteral("777"));
    QCOMPARE(_ui.providersAtOpen.first(), ModelType::claude);

    const QList<AIModel> stored = storedCustomModels();
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored.first(), source);
    QVERIFY(stored.last().id() != source.id());
    QVERIFY(stored.last().id().startsWith(QStringLiteral("custom_")));
    QCOMPARE(stored.last().productName(), QStringLiteral("Writer Copy"));
    QCOMPARE(stored.last().type(), ModelType::claude);
    // A duplicate has no stored flag; it reads as on.
    QVERIFY(!AppSetting::isConfigExist(stored.last().id()));
    QVERIFY(state.isEnabled(stored.last().id()));
}

void TestSettingsPages::editKeepsIdPositionAndFlag()
{
    const AIModel a = customModel(QStringLiteral("custom_1700000000001"), QStringLiteral("A"));
    const AIModel b = customModel(QStringLiteral("custom_1700000000002"), QStringLiteral("B"));
    const AIModel c = customModel(QStringLiteral("custom_1700000000003"), QStringLiteral("C"));
    storeCustomModels({a, b, c});
    // b is switched off before editing, to check that saving the edit leaves its flag alone.
    AppSetting::setUserBoolConfig(b.id(), false);
    AIModelsPageState state(&_ui);
    _ui.modelsState = &state;
    state.loadAllModels();
    // Starts from the form the dialog opened with, so only the name and max tokens differ from b.
    _ui.modelDialog = [](AIModelsPageState *s) {
        ModelForm form = s->form();
        form.displayName = QStringLiteral("B renamed");
        form.maxTokens = QStringLiteral("99");
        s->setForm(form);
        return s->submitModelForm();
    };
    state._showModelDialog(b, false);
    QCOMPARE(_ui.modelDialogs.first().mode, ModelDialogMode::Edit);
    QCOMPARE(_ui.modelDialogs.first().titleKey, QStringLiteral("settings.ai_models.edit_model"));
    QCOMPARE(_ui.modelDialogs.first().submitKey, QStringLiteral("settings.ai_models.actions.save"));
    // customModel's temperature 0.4 is loaded into the form as the text "0.4".
    QCOMPARE(_ui.formsAtOpen.first().temperature, QStringLiteral("0.4"));

    const QList<AIModel> stored = storedCustomModels();
    QCOMPARE(stored.size(), 3);
    QCOMPARE(stored.at(0), a);
    QCOMPARE(stored.at(2), c);
    // The edited entry keeps its id and its slot between a and c, and the API key comes through
    // from the preloaded form.
    QCOMPARE(stored.at(1).id(), b.id());
    QCOMPARE(stored.at(1).productName(), QStringLiteral("B renamed"));
    QCOMPARE(stored.at(1).maxTokens(), 99);
    QCOMPARE(stored.at(1).apiKey(), b.apiKey());
    QCOMPARE(AppSetting::getUserBoolConfig(b.id(), true), false);  // flag untouched
    QVERIFY(!state.isEnabled(b.id()));
}

void TestSettingsPages::deleteAsksThenRemoves()
{
    const AIModel a = customModel(QStringLiteral("custom_1700000000001"), QStringLiteral("A"));
    const AIModel b = customModel(QStringLiteral("custom_1700000000002"), QStringLiteral("B"));
    storeCustomModels({a, b});
    AIModelsPageState state(&_ui);
    _ui.modelsState = &state;
    state.loadAllModels();

    // First a refusal: one request is recorded and the list stays at two.
    _ui.confirmAnswer = false;
    state._deleteCustomModel(a);
    QCOMPARE(_ui.confirms.size(), 1);
    QCOMPARE(state.customModels().size(), 2);
    const ConfirmRequest asked = _ui.confirms.first();
    // English texts because init() fixed the locale to en_US; the message is the translation of
    // its key.
    QCOMPARE(asked.title, QStringLiteral("Delete Model"));
    QCOMPARE(asked.message, AppTranslations::tr(QStringLiteral("settings.ai_models.actions.confirm_delete")));
    QCOMPARE(asked.cancelText, QStringLiteral("Cancel"));
    QCOMPARE(asked.confirmText, QStringLiteral("Delete"));
    // Destructive and not dismissible, unlike the prompt deletion below, which is dismissible.
    QVERIFY(asked.destructive);
    QVERIFY(!asked.dismissible);

    _ui.confirmAnswer = true;
    int notified = 0;
    const int listener = AIModel::addModelsChangedListener([&notified] { ++notified; });
    state._deleteCustomModel(a);
    AIModel::removeModelsChangedListener(listener);
    QCOMPARE(state.customModels(), QList<AIModel>{b});
    QCOMPARE(storedCustomModels(), QList<AIModel>{b});
    // Exactly one notification for the single deletion.
    QCOMPARE(notified, 1);
    QVERIFY(state.enabledMap().contains(a.id()));  // left as it is
}

void TestSettingsPages::keepsProviderOutsideTheFive_data()
{
    // Two types outside the five offered for new models.
    QTest::addColumn<ModelType>("type");
    QTest::newRow("cloudflare") << ModelType::cloudflare;
    QTest::newRow("openrouter") << ModelType::openrouter;
}

void TestSettingsPages::keepsProviderOutsideTheFive()
{
    QFETCH(ModelType, type);
    const AIModel m = customModel(QStringLiteral("custom_1700000000001"), QStringLiteral("M"), type);
    storeCustomModels({m});
    AIModelsPageState state(&_ui);
    _ui.modelsState = &state;
    state.loadAllModels();
    QList<ModelType> choices;
    // Choices are read while the dialog is open, because they depend on the model being edited.
    _ui.modelDialog = [&choices](AIModelsPageState *s) {
        choices = s->providerChoices();
        return s->submitModelForm();
    };
    state._showModelDialog(m, false);
    // Editing a model whose type is not among the five offers the five with that type appended, so
    // submitting unchanged keeps the type and the stored list stays equal.
    QCOMPARE(choices, (QList<ModelType>{ModelType::openai, ModelType::qwen, ModelType::claude, ModelType::gemini,
                                        ModelType::deepseek, type}));
    QCOMPARE(storedCustomModels(), QList<AIModel>{m});
    // A new model is offered the five only.
    _ui.modelDialog = [&choices](AIModelsPageState *s) {
        choices = s->providerChoices();
        return false;
    };
    state._showModelDialog(std::nullopt, false);
    // A new model, with no type to keep, is offered exactly offeredProviders().
    QCOMPARE(choices, AIModelsPageState::offeredProviders());
}

void TestSettingsPages::cancelChangesNothing()
{
    AIModelsPageState state(&_ui);
    _ui.modelsState = &state;
    state.loadAllModels();
    _ui.modelDialog = [](AIModelsPageState *s) {
        s->setForm(validForm());
        return false;
    };
    state._showModelDialog(std::nullopt, false);
    // Cancelling creates no key at all, not even an empty list.
    QVERIFY(!AppSetting::isConfigExist(keyCustomModels));
    QVERIFY(state.customModels().isEmpty());
    QCOMPARE(state.form().displayName, QStringLiteral("My Local Model"));  // kept until the next opening
}

void TestSettingsPages::failingFormNeverStores()
{
    AIModelsPageState state(&_ui);
    _ui.modelsState = &state;
    state.loadAllModels();
    ModelForm form = validForm();
    // Thirty digits overflow int, so validation fails with the too-large message, not the plain
    // format error.
    form.maxTokens = QStringLiteral("123456789012345678901234567890");
    // A dialog that closes with yes although the form failed (it never
    // should) still stores nothing.
    _ui.modelDialog = [form](AIModelsPageState *s) {
        s->setForm(form);
        s->submitModelForm();
        return true;
    };
    state._showModelDialog(std::nullopt, false);
    QVERIFY(!AppSetting::isConfigExist(keyCustomModels));
    // The error stays in the state, where the dialog would show it.
    QCOMPARE(state.formErrors().maxTokens, QStringLiteral("settings.ai_models.model_info.max_tokens_too_large"));
}

void TestSettingsPages::formChecks_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("error");  // "" passes

    const QString tempError = QStringLiteral("settings.ai_models.model_info.temperature_error");
    const QString tokensError = QStringLiteral("settings.ai_models.model_info.max_tokens_error");
    const QString required = QStringLiteral("common.errors.required");
    // Temperature must parse as a number from 0 to 1 inclusive; a word, nan and a comma decimal
    // fail, and empty is reported as required rather than as out of range.
    QTest::newRow("temperature 0") << "temperature" << "0" << "";
    QTest::newRow("temperature 1") << "temperature" << "1" << "";
    QTest::newRow("temperature 0.55") << "temperature" << "0.55" << "";
    QTest::newRow("temperature 1.01") << "temperature" << "1.01" << tempError;
    QTest::newRow("temperature -0.1") << "temperature" << "-0.1" << tempError;
    QTest::newRow("temperature word") << "temperature" << "warm" << tempError;
    QTest::newRow("temperature nan") << "temperature" << "nan" << tempError;
    QTest::newRow("temperature comma") << "temperature" << "0,5" << tempError;
    QTest::newRow("temperature empty") << "temperature" << "" << required;
    // maxTokens must be a whole positive int: 2147483647 passes and one more is too large, while a
    // negative of any length gets the plain error, not the too-large one.
    QTest::newRow("tokens 1") << "maxTokens" << "1" << "";
    QTest::newRow("tokens two million") << "maxTokens" << "2000000" << "";
    QTest::newRow("tokens int max") << "maxTokens" << "2147483647" << "";
    QTest::newRow("tokens 0") << "maxTokens" << "0" << tokensError;
    QTest::newRow("tokens -5") << "maxTokens" << "-5" << tokensError;
    QTest::newRow("tokens 1.5") << "maxTokens" << "1.5" << tokensError;
    QTest::newRow("tokens word") << "maxTokens" << "many" << tokensError;
    QTest::newRow("tokens empty") << "maxTokens" << "" << required;
    QTest::newRow("tokens past int") << "maxTokens" << "2147483648"
                                     << "settings.ai_models.model_info.max_tokens_too_large";
    QTest::newRow("tokens 30 digits") << "maxTokens" << "123456789012345678901234567890"
                                      << "settings.ai_models.model_info.max_tokens_too_large";
    QTest::newRow("tokens -30 digits") << "maxTokens" << "-123456789012345678901234567890" << tokensError;
    const QString urlError = QStringLiteral("settings.ai_models.model_info.base_url_error");
    const QString schemeError = QStringLiteral("settings.ai_models.model_info.base_url_scheme_error");
    // The base URL must use http or https; text with no scheme gets the scheme error, while an
    // empty or space-containing URL gets the general error.
    QTest::newRow("url https") << "baseUrl" << "https://api.example.com/v1" << "";
    QTest::newRow("url local http") << "baseUrl" << "http://127.0.0.1:8080" << "";
    QTest::newRow("url empty") << "baseUrl" << "" << urlError;
    QTest::newRow("url with spaces") << "baseUrl" << "https://api example.com" << urlError;
    QTest::newRow("url ftp") << "baseUrl" << "ftp://files.example.com" << schemeError;
    QTest::newRow("url file") << "baseUrl" << "file:///etc/passwd" << schemeError;
    QTest::newRow("url no scheme") << "baseUrl" << "api.example.com/v1" << schemeError;
    QTest::newRow("url javascript") << "baseUrl" << "javascript:alert(1)" << schemeError;
    const QString keyError = QStringLiteral("settings.ai_models.model_info.api_key_error");
    const QString keySpace = QStringLiteral("settings.ai_models.model_info.api_key_space_error");
    // An empty or blank key counts as missing; any other key with white space anywhere, whether a
    // leading space, a newline, CR LF or a tab inside, gets the space error.
    QTest::newRow("key empty") << "apiKey" << "" << keyError;
    QTest::newRow("key blank") << "apiKey" << "   " << keyError;
    QTest::newRow("key leading space") << "apiKey" << " sk-abc" << keySpace;
    QTest::newRow("key trailing newline") << "apiKey" << "sk-abc\n" << keySpace;
    QTest::newRow("key header injection") << "apiKey" << "sk-abc\r\nX-Evil: 1" << keySpace;
    QTest::newRow("key tab inside") << "apiKey" << "sk\tabc" << keySpace;
    // The display name needs non-blank text; 100 characters pass and 10000 are too long, so the
    // length limit lies between the two.
    QTest::newRow("display name empty") << "displayName" << ""
                                        << "settings.ai_models.model_info.display_name_error";
    QTest::newRow("display name blank") << "displayName" << "  "
                                        << "settings.ai_models.model_info.display_name_error";
    QTest::newRow("display name 100") << "displayName" << QString(100, u'n') << "";
    QTest::newRow("display name 10000") << "displayName" << QString(10000, u'n')
                                        << "settings.ai_models.model_info.display_name_too_long";
    QTest::newRow("model name empty") << "modelName" << "" << "settings.ai_models.model_info.model_name_error";
}

void TestSettingsPages::formChecks()
{
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(QString, error);
    ModelForm form = validForm();
    // The base form must pass first, so any error can only come from the field this row changes.
    QVERIFY(AIModelsPageState::validate(form).ok());
    // Maps each row's field name to the member to overwrite, so one table drives every field.
    const QHash<QString, QString *> fields{{QStringLiteral("temperature"), &form.temperature},
                                           {QStringLiteral("maxTokens"), &form.maxTokens},
                                           {QStringLiteral("baseUrl"), &form.baseUrl},
                                           {QStringLiteral("apiKey"), &form.apiKey},
                                           {QStringLiteral("displayName"), &form.displayName},
                                           {QStringLiteral("modelName"), &form.modelName}};
    *fields.value(field) = value;
    const ModelFormErrors errors = AIModelsPageState::validate(form);
    const QHash<QString, QString> got{{QStringLiteral("temperature"), errors.temperature},
                                      {QStringLiteral("maxTokens"), errors.maxTokens},
                                      {QStringLiteral("baseUrl"), errors.baseUrl},
                                      {QStringLiteral("apiKey"), errors.apiKey},
                                      {QStringLiteral("displayName"), errors.displayName},
                                      {QStringLiteral("modelName"), errors.modelName}};
    QCOMPARE(got.value(field), error);
    // Only the field that changed carries a message.
    for (auto it = got.cbegin(); it != got.cend(); ++it)
        if (it.key() != field)
            QVERIFY2(it.value().isEmpty(), qPrintable(it.key()));
    // ok() is true exactly when no field carries a message.
    QCOMPARE(errors.ok(), error.isEmpty());
    // Every error key must have a translation that differs from the key itself.
    QVERIFY2(error.isEmpty() || AppTranslations::tr(error) != error, "every message has a text");
}

void TestSettingsPages::temperatureText_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    // Whole values keep one decimal; other values use the shortest text that reads back to the
    // same double, with no exponent even for 0.00001, and 0.1 + 0.2 gives 0.30000000000000004.
    QTest::newRow("0.7") << 0.7 << "0.7";
    QTest::newRow("1") << 1.0 << "1.0";
    QTest::newRow("0") << 0.0 << "0.0";
    QTest::newRow("0.55") << 0.55 << "0.55";
    QTest::newRow("0.1+0.2") << 0.1 + 0.2 << "0.30000000000000004";
    QTest::newRow("tiny") << 0.00001 << "0.00001";
}

void TestSettingsPages::temperatureText()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(AIModelsPageState::temperatureText(value), text);
    // The text must parse back to the very same double, so no rounding is allowed.
    QCOMPARE(text.toDouble(), value);
}

void TestSettingsPages::urlInfoFillsBaseUrl()
{
    // No loadAllModels call: the URL info dialog needs only the form and the provider.
    AIModelsPageState state(&_ui);
    _ui.modelsState = &state;
    // The spy is live before setForm and setSelectedProvider yet reads 0 at the first check, so
    // neither of them emits formChanged; only taking the example URL does.
    QSignalSpy formChanged(&state, &AIModelsPageState::formChanged);
    ModelForm form = validForm();
    form.baseUrl = QStringLiteral("https://mine.example.com");
    state.setForm(form);
    // Changing the provider leaves the base URL as it is.
    state.setSelectedProvider(ModelType::gemini);
    QCOMPARE(state.form().baseUrl, QStringLiteral("https://mine.example.com"));

    _ui.urlInfoCopy = false;  // closed with the close button
    state._showUrlInfoDialog();
    // The dialog shows the example for the selected provider, gemini here.
    QCOMPARE(_ui.urlInfos, QStringList{AIModelsPageState::exampleBaseUrl(ModelType::gemini)});
    QCOMPARE(state.form().baseUrl, QStringLiteral("https://mine.example.com"));
    QCOMPARE(formChanged.count(), 0);

    _ui.urlInfoCopy = true;
    state._showUrlInfoDialog();
    QCOMPARE(state.form().baseUrl, AIModelsPageState::exampleBaseUrl(ModelType::gemini));
    // Taking the example emits formChanged once and replaces the typed base URL.
    QCOMPARE(formChanged.count(), 1);
    QVERIFY(AIModelsPageState::validate(state.form()).ok());

    // Every example is a secure URL that passes the form's check.
    for (ModelType type : allModelTypes()) {
        const QString url = AIModelsPageState::exampleBaseUrl(type);
        QVERIFY2(url.startsWith(QStringLiteral("https://")), qPrintable(url));
        form.baseUrl = url;
        QVERIFY(AIModelsPageState::validate(form).ok());
    }
}

void TestSettingsPages::damagedStoredListGivesEmptyTab()
{
    // Text that is not output of the encryption makes loading fail.
    AppSetting::setUserStringConfig(keyCustomModels, QStringLiteral("this is not an encrypted list"));
    AIModelsPageState state(&_ui);
    _ui.modelsState = &state;
    {
        // The capture is scoped to the load, so the message must come from loading.
        ParvelloTest::LogCapture log;
        state.loadAllModels();
        QVERIFY(log.contains(QStringLiteral("Error loading custom models")));
    }
    QVERIFY(state.customModels().isEmpty());
    // The failure is only logged: no snack bar is shown, and the built-ins still load in full.
    QVERIFY(_ui.snacks.isEmpty());
    QCOMPARE(state.defaultModels().size(), AIModel::getDefaultModels().size());
    // Adding a model then writes a whole, readable list.
    _ui.modelDialog = typeAndSubmit(validForm());
    state._showModelDialog(std::nullopt, false);
    QCOMPARE(storedCustomModels().size(), 1);
    QCOMPARE(storedCustomModels().first().productName(), QStringLiteral("My Local Model"));
}

void TestSettingsPages::keyNeverInPlainText()
{
    const QString secret = QStringLiteral("sk-very-secret-0123456789");
    AIModelsPageState state(&_ui);
    _ui.modelsState = &state;
    // The capture spans load, add, switch-off, edit and delete, so no step may log the key.
    ParvelloTest::LogCapture log;
    state.loadAllModels();
    ModelForm form = validForm();
    form.apiKey = secret;
    _ui.modelDialog = typeAndSubmit(form);
    state._showModelDialog(std::nullopt, false);
    const AIModel added = state.customModels().last();
    // The switch-off succeeds because the built-ins are still enabled.
    state._toggleModel(added.id(), false);
    // The script still types the same form, so the edit saves it again.
    state._showModelDialog(added, false);
    // Deletion goes ahead because confirmAnswer defaults to true.
    state._deleteCustomModel(added);
    for (const QString &line : log.lines())
        QVERIFY2(!line.contains(secret), qPrintable(line));
    QFile file(_prefsFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray onDisk = file.readAll();
    // The key name must appear in the file, so the list really was written there, yet the secret
    // text must not.
    QVERIFY(onDisk.contains("keyCustomModels"));
    QVERIFY(!onDisk.contains(secret.toUtf8()));
}

// ---------------------------------------------------------------- prompts

void TestSettingsPages::promptsStartWithBuiltIns()
{
    // The constructor alone loads the stored templates, falling back to the four built-ins when
    // nothing is stored.
    PromptsPageState state(&_ui);
    QCOMPARE(state.templates().size(), 4);
    const QStringList titles{QStringLiteral("Translator"), QStringLiteral("Coding Assistant"),
                             QStringLiteral("Writing Assistant"), QStringLiteral("Custom Prompt")};
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(state.templates().at(i).title, titles.at(i));
        QVERIFY(!state.templates().at(i).content.isEmpty());
        // The first three are marked default; the fourth, Custom Prompt, is not, which is why it
        // can be deleted later.
        QCOMPARE(state.templates().at(i).isDefault, i < 3);
    }
    // Nothing is selected, so the editor is empty and the heading is in create mode.
    QCOMPARE(state.selectedIndex(), -1);
    QVERIFY(state.titleField().isEmpty() && state.contentField().isEmpty());
    QCOMPARE(state.headingKey(), QStringLiteral("settings.prompts.create_new"));
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("prompt_templates")));  // nothing written by looking
}

void TestSettingsPages::promptSaveRules_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("content");
    QTest::addColumn<bool>("saved");
    QTest::newRow("both filled") << "Poet" << "Write verse." << true;
    // Only empty fields are refused; a space title and a newline content are saved as they are.
    QTest::newRow("white space counts") << " " << "\n" << true;
    QTest::newRow("title empty") << "" << "Write verse." << false;
    QTest::newRow("content empty") << "Poet" << "" << false;
    QTest::newRow("both empty") << "" << "" << false;
}

void TestSettingsPages::promptSaveRules()
{
    QFETCH(QString, title);
    QFETCH(QString, content);
    QFETCH(bool, saved);
    PromptsPageState state(&_ui);
    state.setTitleField(title);
    state.setContentField(content);
    state._savePrompt();
    // A saved prompt is appended at index 4 and selected; a refused one leaves the list and the
    // selection alone and writes nothing.
    QCOMPARE(state.templates().size(), saved ? 5 : 4);
    // Exactly one snack bar either way, naming the outcome.
    QCOMPARE(_ui.snacks, QStringList{saved ? QStringLiteral("Prompt saved")
                                           : QStringLiteral("Please fill in both the title and the prompt")});
    QCOMPARE(state.selectedIndex(), saved ? 4 : -1);
    QCOMPARE(AppSetting::isConfigExist(QStringLiteral("prompt_templates")), saved);
}

void TestSettingsPages::promptsAddEditAndPersist()
{
    {
        PromptsPageState state(&_ui);
        QSignalSpy changed(&state, &PromptsPageState::changed);
        state.setTitleField(QStringLiteral("Poet"));
        state.setContentField(QStringLiteral("Answer in rhyme."));
        state._savePrompt();
        QCOMPARE(state.selectedIndex(), 4);
        // A new template is stored with isDefault false and its last member default-initialised.
        QCOMPARE(state.templates().last(), (PromptTemplate{QStringLiteral("Poet"), QStringLiteral("Answer in rhyme."), false, {}}));
        QCOMPARE(state.headingKey(), QStringLiteral("settings.prompts.edit"));
        QVERIFY(changed.count() >= 1);

        // A built-in template can be edited and stays built in.
        state._selectPrompt(1);
        QCOMPARE(state.titleField(), QStringLiteral("Coding Assistant"));
        state.setTitleField(QStringLiteral("Reviewer"));
        state._savePrompt();
        QCOMPARE(state.templates().at(1).title, QStringLiteral("Reviewer"));
        QVERIFY(state.templates().at(1).isDefault);
        QCOMPARE(state.selectedIndex(), 1);

        // Only the editor and the selection are cleared; the list stays.
        state._createNewPrompt();
        QCOMPARE(state.selectedIndex(), -1);
        QVERIFY(state.titleField().isEmpty() && state.contentField().isEmpty());
        QCOMPARE(state.headingKey(), QStringLiteral("settings.prompts.create_new"));
    }
    // The next visit (and the next start: it is the same store) shows them.
    PromptsPageState again(&_ui);
    QCOMPARE(again.templates().size(), 5);
    QCOMPARE(again.templates().at(1).title, QStringLiteral("Reviewer"));
    QVERIFY(again.templates().at(1).isDefault);
    QCOMPARE(again.templates().at(4).title, QStringLiteral("Poet"));
    // A new page never restores the selection.
    QCOMPARE(again.selectedIndex(), -1);
}

void TestSettingsPages::promptDeleteKeepsSelection()
{
    PromptsPageState state(&_ui);
    // Each round clears the editor first, so the save appends instead of overwriting the previous
    // template; after two rounds Sixth is at index 5 and selected.
    for (const QString &name : {QStringLiteral("Fifth"), QStringLiteral("Sixth")}) {
        state._createNewPrompt();
        state.setTitleField(name);
        state.setContentField(name + QStringLiteral(" text"));
        state._savePrompt();
    }
    QCOMPARE(state.selectedIndex(), 5);
    _ui.snacks.clear();
    // Deleting one above the selection keeps the same template selected.
    state._deletePrompt(4);
    QCOMPARE(_ui.confirms.size(), 1);
    QCOMPARE(_ui.confirms.first().title, QStringLiteral("Delete Prompt"));
    QVERIFY(_ui.confirms.first().message.contains(QStringLiteral("\"Fifth\"")));
    QVERIFY(_ui.confirms.first().dismissible);
    // The selection shifts from 5 to 4 along with its template, and the editor still shows Sixth.
    QCOMPARE(state.selectedIndex(), 4);
    QCOMPARE(state.titleField(), QStringLiteral("Sixth"));
    QCOMPARE(state.templates().at(4).title, QStringLiteral("Sixth"));
    QCOMPARE(_ui.snacks, QStringList{QStringLiteral("Prompt deleted")});
    // Deleting the built-in but deletable custom template (below nothing selected above it).
    state._deletePrompt(3);
    // Custom Prompt at index 3 was not marked default, so it is deleted and the selection moves
    // from 4 to 3.
    QCOMPARE(state.selectedIndex(), 3);
    QCOMPARE(state.titleField(), QStringLiteral("Sixth"));
    // Deleting the selected one empties the editor.
    state._deletePrompt(3);
    QCOMPARE(state.selectedIndex(), -1);
    QVERIFY(state.titleField().isEmpty() && state.contentField().isEmpty());
    QCOMPARE(state.headingKey(), QStringLiteral("settings.prompts.create_new"));
    // The three built-ins remain, and the stored list matches the state's, so each deletion was
    // written to the store.
    QCOMPARE(state.templates().size(), 3);
    QCOMPARE(PromptsPageState::loadTemplates(), state.templates());
}

void TestSettingsPages::promptDeleteRefusalsAndCancel()
{
    PromptsPageState state(&_ui);
    // Index 0 is marked default, so it is refused with a snack bar before any confirmation is
    // asked.
    state._deletePrompt(0);
    QVERIFY(_ui.confirms.isEmpty());
    QCOMPARE(_ui.snacks, QStringList{QStringLiteral("Built-in prompts can't be deleted")});
    _ui.confirmAnswer = false;
    // Custom Prompt can be deleted, but the refused confirmation keeps all four.
    state._deletePrompt(3);
    QCOMPARE(_ui.confirms.size(), 1);
    QCOMPARE(state.templates().size(), 4);
    state._deletePrompt(17);  // out of range: nothing
    QCOMPARE(_ui.confirms.size(), 1);
    // Neither a refusal nor a cancel writes the templates key.
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("prompt_templates")));
}

void TestSettingsPages::damagedPromptsFallBack_data()
{
    QTest::addColumn<QString>("stored");
    // Each value fails a different check: bad syntax, a top level that is not an array, an entry
    // missing content or not an object, wrong field types, and an unrecognised builtIn entry.
    QTest::newRow("not JSON") << "[{\"title\": ";
    QTest::newRow("an object") << "{\"title\": \"x\"}";
    QTest::newRow("entry without content") << "[{\"title\": \"x\"}]";
    QTest::newRow("entry not an object") << "[42]";
    QTest::newRow("title a number") << "[{\"title\": 5, \"content\": \"c\"}]";
    QTest::newRow("unknown built-in") << "[{\"builtIn\": \"poet\"}]";
    QTest::newRow("isDefault a text") << "[{\"title\": \"t\", \"content\": \"c\", \"isDefault\": \"yes\"}]";
}

void TestSettingsPages::damagedPromptsFallBack()
{
    QFETCH(QString, stored);
    AppSetting::setUserStringConfig(QStringLiteral("prompt_templates"), stored);
    ParvelloTest::LogCapture log;
    PromptsPageState state(&_ui);
    // Any of these values makes the whole stored list fall back to the built-ins.
    QCOMPARE(state.templates(), PromptsPageState::builtInTemplates());
    QVERIFY(log.contains(QStringLiteral("Error loading prompt templates")));
    QVERIFY(_ui.snacks.isEmpty());
}

void TestSettingsPages::untouchedBuiltInsFollowLanguage()
{
    {
        // Scoped so the saved list is read back by a new page after the language changes.
        PromptsPageState state(&_ui);
        state.setTitleField(QStringLiteral("Mine"));
        state.setContentField(QStringLiteral("My text"));
        state._savePrompt();
        // Only the content of index 2 is edited; its title stays Writing Assistant.
        state._selectPrompt(2);
        state.setContentField(QStringLiteral("Edited writer text"));
        state._savePrompt();
    }
    // The locale changes after saving, so the stored list is read back under German.
    _translations->changeLocale(QStringLiteral("de_DE"));
    PromptsPageState german(&_ui);
    QCOMPARE(german.templates().size(), 5);
    // The untouched translator title comes from the current translation, not from the English text
    // it had when the list was saved.
    QCOMPARE(german.templates().at(0).title,
             AppTranslations::tr(QStringLiteral("settings.prompts.default_prompts.translator")));
    QVERIFY(german.templates().at(0).title != QStringLiteral("Translator"));
    QCOMPARE(german.templates().at(2).title, QStringLiteral("Writing Assistant"));  // edited: the user's text
    QCOMPARE(german.templates().at(2).content, QStringLiteral("Edited writer text"));
    QCOMPARE(german.templates().at(4).title, QStringLiteral("Mine"));
}

// ---------------------------------------------------------------- app settings

void TestSettingsPages::schemeAndLanguageLists()
{
    const QStringList schemes = AppSettingsPageState::schemes();
    QCOMPARE(schemes.size(), 55);
    QCOMPARE(schemes.first(), QStringLiteral("material"));
    QCOMPARE(schemes.last(), QStringLiteral("sepia"));
    QVERIFY(!schemes.contains(QStringLiteral("custom")));

    // Built without a UI; its lists come from the registered controllers.
    AppSettingsPageState state;
    QStringList codes;
    for (const LanguageEntry &l : state.languages())
        codes.append(l.code);
    // A fixed order of language codes, whatever the current locale is.
    QCOMPARE(codes, (QStringList{"en_US", "zh_CN", "zh_TW", "de_DE", "ja_JP", "es_ES", "fr_FR", "pt_BR", "it_IT", "ko_KR"}));
    QCOMPARE(state.languages().at(2).flag, state.languages().at(1).flag);  // Taiwan shows China's flag
    // Flags are regional indicator pairs; en_US gets the pair for U and S.
    QCOMPARE(state.languages().at(0).flag, QString::fromUtf16(u"\U0001F1FA\U0001F1F8"));
    // Names are shown in the current language, English here.
    QCOMPARE(state.languages().at(3).name, QStringLiteral("German"));
    QCOMPARE(state.currentLocale(), QStringLiteral("en_US"));
}

void TestSettingsPages::appearanceChangesApplyAndPersist()
{
    AppSettingsPageState state;
    QSignalSpy changed(&state, &AppSettingsPageState::changed);
    // Fresh preferences: not maximised and in light mode.
    QVERIFY(!state.startMaximized());
    state.setStartMaximized(true);
    QVERIFY(state.startMaximized());
    // Written at once under start_max_window.
    QCOMPARE(AppSetting::getUserBoolConfig(QStringLiteral("start_max_window"), false), true);

    QVERIFY(!state.isDarkMode());
    // The light surface colour is kept to prove the palette changes, not just a flag.
    const QColor lightSurface = _theme->colors().surface;
    state.setDarkMode(true);
    QVERIFY(_theme->isDarkMode());
    QVERIFY(_theme->colors().surface != lightSurface);
    state.setScheme(QStringLiteral("sakura"));
    QCOMPARE(_theme->currentScheme(), QStringLiteral("sakura"));
    QCOMPARE(state.currentScheme(), QStringLiteral("sakura"));
    // At least one changed signal for each of the three setter calls.
    QVERIFY(changed.count() >= 3);

    // A restart reads the same choices.
    ThemeController restarted;
    QVERIFY(restarted.isDarkMode());
    QCOMPARE(restarted.currentScheme(), QStringLiteral("sakura"));
    state.setDarkMode(true);  // no change asked: stays dark
    QVERIFY(_theme->isDarkMode());
    state.setDarkMode(false);
    // Turning dark mode off is stored too, since a new controller reads light.
    QVERIFY(!ThemeController().isDarkMode());
}

void TestSettingsPages::languageChangeRenamesLanguages()
{
    AppSettingsPageState state;
    // Acts on the registered translation controller and stores the code under app_language.
    state.changeLocale(QStringLiteral("ko_KR"));
    QCOMPARE(state.currentLocale(), QStringLiteral("ko_KR"));
    QCOMPARE(_translations->currentLocale(), QStringLiteral("ko_KR"));
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("app_language"), QString()), QStringLiteral("ko_KR"));
    // The Korean entry's name is the Korean translation of its own locale key.
    QCOMPARE(state.languages().at(9).name,
             _translations->translations().value(QStringLiteral("ko_KR")).value(
                 QStringLiteral("settings.general.language.locales.ko_KR")));
    // German's name is no longer the English word.
    QVERIFY(state.languages().at(3).name != QStringLiteral("German"));
    // A new page (the next visit) builds the names in Korean too.
    AppSettingsPageState next;
    QCOMPARE(next.languages().at(3).name, state.languages().at(3).name);
}

// ---------------------------------------------------------------- about

void TestSettingsPages::aboutTextsAndCopy()
{
    AboutPageState state(&_ui);
    QCOMPARE(AboutPageState::versionText(), QStringLiteral("Version ") + CommonUtil::getAppVersion());
    // Five sections, each with a translated title and content.
    QCOMPARE(AboutPageState::sections().size(), 5);
    for (const AboutSection &s : AboutPageState::sections()) {
        QVERIFY(AppTranslations::tr(s.titleKey) != s.titleKey);
        QVERIFY(AppTranslations::tr(s.contentKey) != s.contentKey);
    }
    state.copySection(0);  // no copy button there
    QVERIFY(_ui.clipboard.isEmpty());
    state.copySection(3);
    // Section 3 copies its translated content, English here.
    QCOMPARE(_ui.clipboard, AppTranslations::tr(QStringLiteral("settings.about.contact_us.content")));
    QVERIFY(_ui.clipboard.startsWith(QStringLiteral("Questions")));
    // After the language changes, the copy follows the new locale without a new page state, so the
    // text is looked up on each copy.
    _translations->changeLocale(QStringLiteral("fr_FR"));
    state.copySection(3);
    QCOMPARE(_ui.clipboard, _translations->translations().value(QStringLiteral("fr_FR")).value(
                                QStringLiteral("settings.about.contact_us.content")));
    // Only the version number is compared after the switch, because the prefix before it is
    // translated.
    QVERIFY(AboutPageState::versionText().endsWith(u' ' + CommonUtil::getAppVersion()));
}

void TestSettingsPages::updateCheckQueuesMessages()
{
    AboutPageState state(&_ui);
    // A short delay, so both delayed results arrive within QTRY_COMPARE's default timeout.
    state.setUpdateDelay(80);
    state.checkUpdate();
    // Two checks in a row: each one shows its checking message at once.
    state.checkUpdate();
    const QString checking = QStringLiteral("Checking for updates…");
    const QString latest = QStringLiteral("You're using the latest version.");
    QCOMPARE(_ui.snacks, (QStringList{checking, checking}));
    // Spins the event loop until both delayed results arrive; each check adds one latest-version
    // message after the two checking ones.
    QTRY_COMPARE(_ui.snacks.size(), 4);
    QCOMPARE(_ui.snacks, (QStringList{checking, checking, latest, latest}));
}

// Uses a core application with no GUI, so the tests need no display.
QTEST_GUILESS_MAIN(TestSettingsPages)
#include "tst_settingspages.moc"
