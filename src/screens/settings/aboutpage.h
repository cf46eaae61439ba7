// The about page: icon, name, version and legal line, five sections of
// text (the contact section with a copy button) and the update button.
// The page's logic is AboutPageState.
#pragma once

#include "screens/settings/aboutpagestate.h"

#include <QWidget>

class QLabel;
class QPushButton;
class QToolButton;

class AboutPage final : public QWidget
{
    Q_OBJECT

public:
    AboutPage(SettingsPageUi *host, QWidget *parent = nullptr);

    AboutPageState *state() const { return _state; }
    QString versionText() const;
    QPushButton *updateButton() const { return _update; }
    // The copy button of the contact section.
    QToolButton *copyButton() const { return _copy; }
    // The sections' titles and texts as shown, in order.
    QStringList sectionTexts() const;

private:
    void applyColors();

    AboutPageState *_state;
    QLabel *_icon;
    QLabel *_version;
    QPushButton *_update;
    QToolButton *_copy = nullptr;
    QList<QLabel *> _sectionLabels;
};
