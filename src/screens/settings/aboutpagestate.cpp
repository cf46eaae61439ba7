/*
 * Holds the about page's logic apart from its widgets. It reaches the window only through the
 * SettingsPageUi pointer, for the clipboard and the snack bars. The section list is a fixed static
 * table, while versionText and copySection translate their keys on each call, so they follow the
 * current language. checkUpdate shows two snack bars in sequence, with _updateDelay between them.
 */
#include "screens/settings/aboutpagestate.h"

#include "utils/apptranslations.h"
#include "utils/commonutil.h"

#include <QTimer>

AboutPageState::AboutPageState(SettingsPageUi *ui, QObject *parent)
    : QObject(parent)
    , _ui(ui)
{
}

const QList<AboutSection> &AboutPageState::sections()
{
    static const QList<AboutSection> list{
        {QStringLiteral("settings.about.app_description.title"), QStringLiteral("settings.about.app_description.content"), false},
        {QStringLiteral("settings.about.features.title"), QStringLiteral("settings.about.features.content"), false},
        {QStringLiteral("settings.about.privacy_policy.title"), QStringLiteral("settings.about.privacy_policy.content"), false},
        {QStringLiteral("settings.about.contact_us.title"), QStringLiteral("settings.about.contact_us.content"), true},
        {QStringLiteral("settings.about.open_source.title"), QStringLiteral("settings.about.open_source.content"), false},
    };
    return list;
}

QString AboutPageState::versionText()
{
    return AppTranslations::tr(QStringLiteral("settings.about.version")) + u' ' + CommonUtil::getAppVersion();
}

void AboutPageState::copySection(int index)
{
    // Out-of-range indices and sections without a copy button return early, so a wrong index
    // coming from the view does nothing.
    if (index < 0 || index >= sections().size() || !sections().at(index).showCopyButton)
        return;
    _ui->copyToClipboard(AppTranslations::tr(sections().at(index).contentKey));
}

void AboutPageState::checkUpdate()
{
    _ui->showSnackBar(AppTranslations::tr(QStringLiteral("settings.about.checking_update")), snackMilliseconds);
    // Tied to the page: an answer still pending when the page goes is dropped.
    QTimer::singleShot(_updateDelay, this, [this] {
        _ui->showSnackBar(AppTranslations::tr(QStringLiteral("settings.about.latest_version")), snackMilliseconds);
    });
}
