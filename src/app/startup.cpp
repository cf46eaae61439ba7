#include "app/startup.h"

#include "app/myapp.h"
#include "components/icons.h"
#include "controllers/themecontroller.h"
#include "controllers/translationcontroller.h"
#include "markdown/view/highlightplugin.h"
#include "markdown/view/mathplugin.h"
#include "utils/dependencycontainer.h"
#include "utils/encryptionutil.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QThread>

void AppRuntime::ThreadJoiner::operator()(QThread *thread) const
{
    thread->wait();
    delete thread;
}

AppRuntime::AppRuntime() = default;
AppRuntime::~AppRuntime() = default;
AppRuntime::AppRuntime(AppRuntime &&) noexcept = default;
AppRuntime &AppRuntime::operator=(AppRuntime &&) noexcept = default;

AppRuntime startApplication(StartupAccount *account)
{
    AppRuntime runtime;
    // The window's first text needs the system's font list (fontconfig
    // reads its configuration and caches) and the first frame its icons
    // (those the last start drew): they are loaded on another core while
    // this one reads the start-up data (the home page does that before it
    // makes its panels) and builds the window. The UI thread waits for one
    // only if it gets there first (the font database is shared by every
    // thread); an icon not ready yet is rendered where it is needed, as
    // without the list. OpenSSL's cipher comes last: the stored model list
    // has loaded it on the UI thread by then, unless there is none.
    const QString iconList = Icons::startListFile();
    runtime.warmUp.reset(QThread::create([iconList] {
        QFontDatabase::families();
        // Measuring a text in the window's font also finds that family's
        // styles and its fallback fonts for Latin script (fontconfig sorts
        // every installed font for that), which the font database keeps for
        // all threads. The font engine made here stays with this thread.
        QFontMetricsF(QGuiApplication::font()).horizontalAdvance(QStringLiteral("Parvello"));
        Icons::prepareFromList(iconList);
        EncryptionUtil::loadCipher();
    }));
    runtime.warmUp->setObjectName(QStringLiteral("startup warm-up"));
    runtime.warmUp->start();

    runtime.translations = std::make_unique<TranslationController>();
    runtime.translations->initTranslations();
    DependencyContainer::put(runtime.translations.get());

    runtime.theme = std::make_unique<ThemeController>();
    DependencyContainer::put(runtime.theme.get());

    Markdown::installMathTypesetter();
    Markdown::installCodeHighlighter();

    runtime.window = std::make_unique<MyApp>(runtime.theme.get(), runtime.translations.get(), account);
    runtime.window->setWindowTitle(QStringLiteral("Parvello"));
    runtime.window->setMinimumSize(minimumWindowSize);
    runtime.window->resize(minimumWindowSize);
    QObject::connect(runtime.window.get(), &MyApp::firstFrameDrawn, [iconList] { Icons::rememberForNextStart(iconList); });
    return runtime;
}
