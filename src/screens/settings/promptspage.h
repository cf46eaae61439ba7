// The prompts page: the list of prompt templates on the left (200 wide,
// with a new-template button), the editor of the selected or new template
// on the right. The page's logic is PromptsPageState.
#pragma once

#include "screens/settings/promptspagestate.h"

#include <QWidget>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

class PromptsPage final : public QWidget
{
    Q_OBJECT

public:
    static constexpr int listWidth = 200;

    PromptsPage(SettingsPageUi *host, QWidget *parent = nullptr);

    PromptsPageState *state() const { return _state; }
    QLineEdit *titleField() const { return _titleField; }
    QPlainTextEdit *contentField() const { return _contentField; }
    QPushButton *saveButton() const { return _save; }
    QPushButton *createButton() const { return _create; }
    QString headingText() const;
    // The list's rows, top to bottom (tests click them; each row's delete
    // button is its child named "deleteButton").
    QList<QWidget *> rows() const { return _rows; }

private:
    void refresh();
    void rebuildRows();
    void applyColors();

    PromptsPageState *_state;
    QLabel *_heading;
    QVBoxLayout *_rowLayout;
    QPushButton *_create;
    QLineEdit *_titleField;
    QPlainTextEdit *_contentField;
    QPushButton *_save;
    QList<QWidget *> _rows;
};
