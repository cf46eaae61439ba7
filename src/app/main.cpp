// Parvello: a desktop chat client for large language models.
#include "app/myapp.h"
#include "app/startup.h"
#include "buildconfig.h"
#include "services/authservice.h"
#include "utils/singleinstance.h"

#include <QApplication>
#include <QIcon>
#include <QStandardPaths>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Parvello"));
    QApplication::setApplicationVersion(QString::fromUtf8(BuildConfig::appVersion));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/assets/icons/parvello.svg")));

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
