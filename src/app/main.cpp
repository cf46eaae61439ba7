// Parvello: a desktop chat client for large language models.
#include "app/myapp.h"
#include "app/startup.h"
#include "buildconfig.h"
#include "components/icons.h"
#include "services/authservice.h"
#include "utils/singleinstance.h"

#include <QApplication>
#include <QStandardPaths>

int main(int argc, char **argv)
{
    beginStartupBeforeApplication();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Parvello"));
    QApplication::setApplicationVersion(QString::fromUtf8(BuildConfig::appVersion));
    // Drawn by the program's own icon code: no image plug-in is loaded for it.
    QApplication::setWindowIcon(Icons::get(QStringLiteral("parvello"), QColor()));

    // One copy per user data folder: a second start brings the first
    // window to the front and ends.
    SingleInstance instance(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
    if (!instance.claim())
        return 0;

    // After the first frame the account service connects the backend and,
    // when nobody is signed in, records this start of the program.
    AppRuntime runtime = startApplication(&AuthService::instance());
    MyApp *window = runtime.window.get();
    QObject::connect(&instance, &SingleInstance::activationRequested, window, [window] { window->bringToFront(); });
    runtime.window->show();
    return QApplication::exec();
}
