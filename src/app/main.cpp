// Parvello: a desktop chat client for large language models.
#include "app/myapp.h"
#include "app/startup.h"
#include "buildconfig.h"
#include "services/authservice.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Parvello"));
    QApplication::setApplicationVersion(QString::fromUtf8(BuildConfig::appVersion));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/assets/icons/parvello.svg")));

    // After the first frame the account service connects the backend and,
    // when nobody is signed in, records this start of the program.
    AppRuntime runtime = startApplication(&AuthService::instance());
    runtime.window->show();
    return QApplication::exec();
}
