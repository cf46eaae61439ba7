/*
 * Keeps the prompt templates in memory, reads them from and writes them back to one user setting
 * as a compact JSON array, and carries out the page's select, new, save and delete actions. Each
 * action updates _templates, _selectedIndex and the two editor strings, stores the list when it
 * changed it, and emits changed() through redraw() for listeners to repaint. Built-in entries are
 * rebuilt from translation keys each time they are read, so an unchanged one follows the current
 * language. Messages and the delete confirmation go through the SettingsPageUi given to the
 * constructor.
 */
#include "screens/settings/promptspagestate.h"

#include "utils/appsetting.h"
#include "utils/apptranslations.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPointer>

#include <stdexcept>

Q_LOGGING_CATEGORY(lcPromptsPage, "parvello.settings.prompts")

namespace {

// The one key that loadTemplates and store both use; changing it would leave lists saved under the
// old key unread.
const QString promptsKey = QStringLiteral("prompt_templates");

struct BuiltIn
{
    const char *name;
    bool isDefault;
};

// The order here is the order of the default list. Only "custom" has isDefault false, so it is the
// one built-in entry the user may delete.
constexpr BuiltIn builtIns[] = {{"translator", true}, {"coder", true}, {"writer", true}, {"custom", false}};

// Builds a built-in template from two translation keys: "coder" gives the title key
// settings.prompts.default_prompts.coder and the content key
// settings.prompts.default_prompts.coder_content. The entry keeps the name in builtIn. A name not
// in builtIns gives nullopt.
std::optional<PromptTemplate> builtInNamed(const QString &name)
{
    for (const BuiltIn &b : builtIns) {
        if (name != QLatin1String(b.name))
            continue;
        const QString prefix = QStringLiteral("settings.prompts.default_prompts.") + name;
        return PromptTemplate{AppTranslations::tr(prefix), AppTranslations::tr(prefix + QStringLiteral("_content")),
                              b.isDefault, name};
    }
    return std::nullopt;
}

// Throws on any shape it cannot use, which makes loadTemplates fall back to the whole built-in
// list. An object with a builtIn field is resolved by that name alone, and its other fields are
// ignored. A non-string builtIn value becomes an empty name and so throws. Otherwise title and
// content must be strings, and isDefault may be absent (false) or a boolean.
PromptTemplate templateFromJson(const QJsonValue &value)
{
    if (!value.isObject())
        throw std::runtime_error("an entry is not an object");
    const QJsonObject object = value.toObject();
    const QJsonValue builtIn = object.value(QStringLiteral("builtIn"));
    if (!builtIn.isUndefined()) {
        const auto found = builtInNamed(builtIn.toString());
        if (!found)
            throw std::runtime_error("unknown built-in template");
        return *found;
    }
    const QJsonValue title = object.value(QStringLiteral("title"));
    const QJsonValue content = object.value(QStringLiteral("content"));
    const QJsonValue isDefault = object.value(QStringLiteral("isDefault"));
    if (!title.isString() || !content.isString())
        throw std::runtime_error("an entry lacks its title or content text");
    if (!isDefault.isUndefined() && !isDefault.isBool())
        throw std::runtime_error("isDefault is not a boolean");
    return PromptTemplate{title.toString(), content.toString(), isDefault.toBool(false), QString()};
}

} // namespace

// The list is loaded during construction, while the selection starts at -1 with empty editor
// strings, which is the new-template state.
PromptsPageState::PromptsPageState(SettingsPageUi *ui, QObject *parent)
    : QObject(parent)
    , _ui(ui)
    , _templates(loadTemplates())
{
}

QList<PromptTemplate> PromptsPageState::builtInTemplates()
{
    QList<PromptTemplate> list;
    // The dereference holds because builtInNamed searches this same table, so every name in it
    // resolves.
    for (const BuiltIn &b : builtIns)
        list.append(*builtInNamed(QLatin1String(b.name)));
    return list;
}

// Any failure (bad JSON, a non-array or a single bad element) discards the whole stored value and
// returns the built-ins. Nothing is written back, so the unreadable value stays stored until the
// next save or delete. A stored empty array gives an empty list, not the built-ins.
QList<PromptTemplate> PromptsPageState::loadTemplates()
{
    if (!AppSetting::isConfigExist(promptsKey))
        return builtInTemplates();
    try {
        QJsonParseError error{};
        const QJsonDocument document =
            QJsonDocument::fromJson(AppSetting::getUserStringConfig(promptsKey, QString()).toUtf8(), &error);
        if (error.error != QJsonParseError::NoError)
            throw std::runtime_error(error.errorString().toStdString());
        if (!document.isArray())
            throw std::runtime_error("not a JSON array");
        QList<PromptTemplate> list;
        for (const QJsonValue &value : document.array())
            list.append(templateFromJson(value));
        return list;
    } catch (const std::exception &e) {
        qCWarning(lcPromptsPage).noquote()
            << QStringLiteral("Error loading prompt templates, using the built-in ones: ") + QString::fromUtf8(e.what());
        return builtInTemplates();
    }
}

// Rewrites the whole list each time. An unchanged built-in is stored as {"builtIn": name} only, so
// its text is not frozen in the language of the moment. Every other entry is stored with its
// title, content and isDefault.
void PromptsPageState::store() const
{
    QJsonArray array;
    for (const PromptTemplate &t : _templates) {
        if (!t.builtIn.isEmpty())
            array.append(QJsonObject{{QStringLiteral("builtIn"), t.builtIn}});
        else
            array.append(QJsonObject{{QStringLiteral("title"), t.title},
                                     {QStringLiteral("content"), t.content},
                                     {QStringLiteral("isDefault"), t.isDefault}});
    }
    AppSetting::setUserStringConfig(promptsKey, QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact)));
}

void PromptsPageState::redraw()
{
    emit changed();
}

QString PromptsPageState::headingKey() const
{
    return _selectedIndex == -1 ? QStringLiteral("settings.prompts.create_new") : QStringLiteral("settings.prompts.edit");
}

// An out-of-range index is ignored without emitting changed(). Selecting copies the entry's text
// into the editor strings, so any unsaved edits there are replaced.
void PromptsPageState::_selectPrompt(int index)
{
    if (index < 0 || index >= _templates.size())
        return;
    _selectedIndex = index;
    _title = _templates.at(index).title;
    _content = _templates.at(index).content;
    redraw();
}

// After this, the next save appends a new entry instead of overwriting one.
void PromptsPageState::_createNewPrompt()
{
    _selectedIndex = -1;
    _title.clear();
    _content.clear();
    redraw();
}

void PromptsPageState::_savePrompt()
{
    // Only empty text is refused; text made only of whitespace passes this check.
    if (_title.isEmpty() || _content.isEmpty()) {
        _ui->showSnackBar(AppTranslations::tr(QStringLiteral("settings.prompts.empty_fields_error")), snackMilliseconds);
        return;
    }
    // A new entry is appended as the user's own (isDefault false, no builtIn name) and becomes the
    // selection, so a second save edits it rather than adding a copy.
    if (_selectedIndex == -1) {
        _templates.append(PromptTemplate{_title, _content, false, QString()});
        _selectedIndex = static_cast<int>(_templates.size()) - 1;
    } else {
        PromptTemplate &t = _templates[_selectedIndex];
        // Only a real change of text detaches an entry from its built-in name, so saving unchanged
        // text keeps it following the language. isDefault is left as it was, so an edited built-in
        // still cannot be deleted.
        if (t.title != _title || t.content != _content) {
            t.title = _title;
            t.content = _content;
            t.builtIn.clear();  // the text is the user's now, in whatever language they wrote it
        }
    }
    // The list is stored and success is reported even when nothing changed.
    store();
    redraw();
    _ui->showSnackBar(AppTranslations::tr(QStringLiteral("settings.prompts.saved_success")), snackMilliseconds);
}

QCoro::Task<> PromptsPageState::_deletePrompt(int index)
{
    if (index < 0 || index >= _templates.size())
        co_return;
    // Default entries are refused before any dialog is shown.
    if (_templates.at(index).isDefault) {
        _ui->showSnackBar(AppTranslations::tr(QStringLiteral("settings.prompts.default_error")), snackMilliseconds);
        co_return;
    }
    // This copy is kept across the await, and operator== against it tells afterwards whether the
    // same entry is still at index.
    const PromptTemplate doomed = _templates.at(index);
    ConfirmRequest request{AppTranslations::tr(QStringLiteral("settings.prompts.delete_confirm_title")),
                           AppTranslations::tr(QStringLiteral("settings.prompts.delete_confirm_message"),
                                               QStringList{doomed.title}),
                           AppTranslations::tr(QStringLiteral("settings.prompts.cancel_button")),
                           AppTranslations::tr(QStringLiteral("settings.prompts.delete_button")),
                           /*destructive*/ true, /*dismissible*/ true};
    // The coroutine may resume after this object is destroyed. QPointer detects that, and
    // everything after the await goes through self.
    QPointer<PromptsPageState> self(this);
    const bool yes = co_await _ui->confirm(request);
    if (!self || !yes)
        co_return;
    // The list cannot change behind a modal dialog, but make sure the entry
    // removed is the one the user was asked about.
    if (index >= self->_templates.size() || self->_templates.at(index) != doomed)
        co_return;
    self->_templates.removeAt(index);
    // Keeps _selectedIndex on the same entry. Deleting the selected entry returns to the
    // new-template state. Deleting one above it shifts the selection down by one: with selection
    // 3, deleting entry 1 gives 2.
    if (index == self->_selectedIndex) {
        self->_selectedIndex = -1;
        self->_title.clear();
        self->_content.clear();
    } else if (index < self->_selectedIndex) {
        --self->_selectedIndex;
    }
    self->store();
    self->redraw();
    self->_ui->showSnackBar(AppTranslations::tr(QStringLiteral("settings.prompts.deleted_success")), snackMilliseconds);
}
