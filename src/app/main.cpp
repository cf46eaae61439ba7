// Parvello: a desktop chat client for large language models.
#include "app/myapp.h"
#include "app/startup.h"
#include "buildconfig.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Parvello"));
    QApplication::setApplicationVersion(QString::fromUtf8(BuildConfig::appVersion));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/assets/icons/parvello.svg")));

    // No account service is wired in yet: the window starts without the
    // post-first-frame account step.
    AppRuntime runtime = startApplication(nullptr);
    runtime.window->show();
    return QApplication::exec();
}
