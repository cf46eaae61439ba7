// The prompts page without widgets: the list of prompt templates, the
// selection and the editor's two fields.
//
// The list is kept in the preferences under "prompt_templates" as a JSON
// array, so what the user saved is there on the next visit and after a
// restart. A built-in template that the user has not edited is stored by its
// name only and shown in the current language; an edited one keeps the
// user's text. Nothing stored, or a stored value that cannot be read, gives
// the four built-in templates (the latter with a log line).
//
// UI thread only; snack bars and the delete confirmation come back through
// SettingsPageUi.
#pragma once

#include "screens/settings/settingspageui.h"

#include <QList>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

struct PromptTemplate
{
    QString title;
    QString content;
    bool isDefault = false;  // built in: cannot be deleted
    // The built-in template this entry still is unchanged ("translator",
    // "coder", "writer", "custom"), or empty once its text is the user's.
    QString builtIn;

    bool operator==(const PromptTemplate &other) const = default;
};

class PromptsPageState final : public QObject
{
    Q_OBJECT

public:
    static constexpr int snackMilliseconds = 2000;

    // Loads the stored list (or the built-in one).
    explicit PromptsPageState(SettingsPageUi *ui, QObject *parent = nullptr);

    const QList<PromptTemplate> &templates() const { return _templates; }
    // -1 while a new template is being written.
    int selectedIndex() const { return _selectedIndex; }
    const QString &titleField() const { return _title; }
    const QString &contentField() const { return _content; }
    void setTitleField(const QString &text) { _title = text; }
    void setContentField(const QString &text) { _content = text; }
    // "settings.prompts.create_new" or "settings.prompts.edit".
    QString headingKey() const;

    void _selectPrompt(int index);
    void _createNewPrompt();
    void _savePrompt();
    QCoro::Task<> _deletePrompt(int index);

    // The four built-in templates in the current language.
    static QList<PromptTemplate> builtInTemplates();
    // The stored list, or the built-in one when nothing usable is stored.
    static QList<PromptTemplate> loadTemplates();

signals:
    void changed();

private:
    void redraw();
    void store() const;

    SettingsPageUi *_ui;
    QList<PromptTemplate> _templates;
    int _selectedIndex = -1;
    QString _title;
    QString _content;
};
