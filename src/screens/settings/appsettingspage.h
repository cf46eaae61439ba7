// The app settings page: start maximised, dark mode, colour scheme and
// language, each a row with an icon, a title, a subtitle and its control.
// Changes take effect at once; the page's logic is AppSettingsPageState.
#pragma once

#include "screens/settings/appsettingspagestate.h"

#include <QWidget>

class QComboBox;
class QLabel;
class ToggleSwitch;

class AppSettingsPage final : public QWidget
{
    Q_OBJECT

public:
    explicit AppSettingsPage(QWidget *parent = nullptr);

    AppSettingsPageState *state() const { return _state; }
    ToggleSwitch *startMaximizedSwitch() const { return _startMax; }
    ToggleSwitch *darkModeSwitch() const { return _dark; }
    QComboBox *schemeBox() const { return _schemes; }
    QComboBox *languageBox() const { return _languages; }
    QString titleText() const;

private:
    void refresh();
    void applyColors();

    struct Row
    {
        QLabel *icon;
        QLabel *title;
        QLabel *subtitle;
        const char *iconName;
        const char *titleKey;
        const char *subtitleKey;
    };
    QWidget *addRow(Row &row, QWidget *control);

    AppSettingsPageState *_state;
    QLabel *_title;
    QLabel *_section;
    ToggleSwitch *_startMax;
    ToggleSwitch *_dark;
    QComboBox *_schemes;
    QComboBox *_languages;
    QList<Row> _rows;
    class QVBoxLayout *_layout;
};
