// The about page without widgets: its five sections, the version line, the
// copy button of the contact section and the update check, which makes no
// request and always ends with the latest-version message.
#pragma once

#include "screens/settings/settingspageui.h"

#include <QList>
#include <QObject>
#include <QString>

struct AboutSection
{
    QString titleKey;
    QString contentKey;
    bool showCopyButton = false;
};

class AboutPageState final : public QObject
{
    Q_OBJECT

public:
    static constexpr int snackMilliseconds = 2000;

    explicit AboutPageState(SettingsPageUi *ui, QObject *parent = nullptr);

    static const QList<AboutSection> &sections();
    // The translated label, a space and the program's version.
    static QString versionText();

    // Puts the section's translated content on the clipboard.
    void copySection(int index);
    // The checking message now, the latest-version message after the delay.
    void checkUpdate();
    // Time between the two messages (2 s; tests shorten it).
    void setUpdateDelay(int milliseconds) { _updateDelay = milliseconds; }

private:
    SettingsPageUi *_ui;
    int _updateDelay = 2000;
};
